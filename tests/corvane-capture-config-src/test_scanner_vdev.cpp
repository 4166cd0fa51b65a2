#include <algorithm>
#include <unistd.h>
#include <utility>

#include <libusb.h>

#include "deviceprobe.h"
#include "usbfunctions.h"
#include "vdevfixture.h"

namespace {

using Caps = std::bitset<32>;

struct Expect
{
    const char *what;
    vt::DeviceSpec spec;
    bool listed;
    int mode;
    const char *serial;
    const char *version;
    const char *modeText;
    unsigned long caps;
};

vt::DeviceSpec at(vt::DeviceSpec s, const char *port, const char *version = nullptr)
{
    s.port = port;
    s.video = false; // the tool never looks at video; fewer nodes to make
    if (version)
        s.firmwareVersion = version;
    return s;
}

vt::DeviceSpec noSerial(vt::DeviceSpec s)
{
    s.serial.reset();
    return s;
}

class ScannerTest : public VirtualDeviceTest
{
};

// Catches a probe table entry with the wrong probe or after-action, the
// capability rules (bit 1 off for 0x3661, bit 3 for 0x3621, bit 4 only after
// version 2), the repair mode texts, the no-serial default and foreign
// devices that are probed.
TEST_F(ScannerTest, ProbeTableOnDeviceIdentities)
{
    const std::vector<Expect> table = {
        {"tovrin3 v3", at(vt::tovrin3Spec(), "1", "3.2.1"), true, 0, "A1B2C3D4", "3.2.1", "",
         0b10101},
        {"wressa3 v2", at(vt::productSpec(0x2B77, 0x3621), "2", "2.9.0"), true, 0, "A1B2C3D4",
         "2.9.0", "", 0b01111},
        {"pellam3 4k v3", at(vt::productSpec(0x2B77, 0x3641), "3", "3.0"), true, 0, "A1B2C3D4",
         "3.0", "", 0b10111},
        {"pellam3 vendor 5555", at(vt::productSpec(0x5555, 0x3601), "4", "1.0"), true, 0,
         "A1B2C3D4", "1.0", "", 0b00111},
        {"soft repair 0", at(vt::repairSpec(0x3660), "5"), true, 1, "A1B2C3D4", "",
         "Soft Repair Mode", 0},
        {"soft repair F", at(vt::repairSpec(0x366F), "6"), true, 3, "A1B2C3D4", "",
         "Soft Repair Mode", 0},
        {"boot loader", at(vt::bootLoaderSpec(), "7"), true, 2, "FFFFFFFF", "", "Hard Repair Mode",
         0},
        {"no serial", at(noSerial(vt::tovrin3Spec()), "8", "3.2.1"), true, 0, "FFFFFFFF", "3.2.1",
         "", 0b10101},
        {"foreign", at(vt::foreignSpec(), "9"), false, 0, "", "", "", 0},
        {"unknown product id", at(vt::productSpec(0x2B77, 0x3662), "10"), false, 0, "", "", "", 0},
    };
    std::vector<int> handles;
    for (const Expect &e : table)
        handles.push_back(plug(e.spec));

    const std::vector<DeviceDescription> found = scan();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Expect &e = table[i];
        // Bus and address name one device on the stand-in's one bus and in
        // the kernel rig, where each device has a dummy_hcd bus of its own.
        const vt::DeviceSpec plugged = m_bed->spec(handles[i]);
        const auto it = std::find_if(found.begin(), found.end(), [&](const DeviceDescription &d) {
            return d.busNumber == plugged.bus && d.deviceAddress == m_bed->devnum(handles[i]);
        });
        ASSERT_EQ(it != found.end(), e.listed) << e.what;
        if (!e.listed) {
            // A device without a probe gets no request at all.
            EXPECT_TRUE(m_bed->vendorRequests(handles[i]).empty()) << e.what;
            continue;
        }
        EXPECT_EQ(it->vendorId, e.spec.vid) << e.what;
        EXPECT_EQ(it->productId, e.spec.pid) << e.what;
        EXPECT_EQ(it->mode, e.mode) << e.what;
        // In the kernel rig configfs fixes the strings: 3 is the serial, and
        // it is there (empty) on a device without one. So a device without a
        // serial reads an empty one, the version read back is the serial,
        // and the capability bit that follows the version is not this
        // table's.
        const bool kernel = vt::Testbed::kernelMode();
        const std::string serial = kernel && !plugged.serial ? "" : e.serial;
        EXPECT_EQ(it->serialNumber, QString::fromStdString(serial)) << e.what;
        const std::string version =
            kernel && *e.version ? plugged.firmwareVersion : std::string(e.version);
        EXPECT_EQ(it->firmwareVersion, QString::fromStdString(version)) << e.what;
        EXPECT_EQ(it->modeText, QString::fromLatin1(e.modeText)) << e.what;
        EXPECT_EQ(it->productName, QString::fromStdString(e.spec.product)) << e.what;
        if (!kernel) {
            EXPECT_EQ(it->capabilities, Caps(e.caps)) << e.what;
        }
        EXPECT_EQ(it->busNumber, plugged.bus) << e.what;
        EXPECT_EQ(it->deviceAddress, m_bed->devnum(handles[i])) << e.what;
        EXPECT_EQ(it->interfaceNumber, 0) << e.what;
        EXPECT_FALSE(it->device) << e.what;
        // Repair identities are never pinged; a regular one is, once.
        const auto pings = requestsOf(m_bed->vendorRequests(handles[i]), 200);
        EXPECT_EQ(pings.size(), e.mode == 0 ? 1u : 0u) << e.what;
    }
    EXPECT_EQ(found.size(), 8u);
}

// Catches a found set keyed on something that makes two identical devices
// on different ports one device.
TEST_F(ScannerTest, IdenticalDevicesOnTwoPortsBothListed)
{
    plug(at(vt::tovrin3Spec(), "1"));
    plug(at(vt::tovrin3Spec(), "2"));
    const std::vector<DeviceDescription> found = scan();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(std::make_pair(found[0].busNumber, found[0].portPath),
              std::make_pair(found[1].busNumber, found[1].portPath));
    EXPECT_EQ(found[0].serialNumber, found[1].serialNumber);
}

// Catches a scan without the second chance, or one that keeps retrying: a
// regular device whose ping fails is pinged once per pass, two passes.
TEST_F(ScannerTest, FailedPingGetsExactlyOneRepeatPass)
{
    vt::DeviceSpec spec = at(vt::tovrin3Spec(), "1");
    spec.faults.stallRequest = 200;
    const int handle = plug(spec);
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(requestsOf(m_bed->vendorRequests(handle), 200).size(), 2u);

    // With another device answering, there is no repeat pass.
    plug(at(vt::tovrin3Spec(), "2"));
    EXPECT_EQ(scan().size(), 1u);
    EXPECT_EQ(requestsOf(m_bed->vendorRequests(handle), 200).size(), 3u);
}

// Catches an access error that is swallowed or stops the scan, a refused
// device that silently drops out of the list, and a message that does not say
// which device it is or what helps. The node refuses root as well, so this
// runs on every machine.
TEST_F(ScannerTest, AccessDeniedIsReported)
{
    vt::DeviceSpec denied = at(vt::tovrin3Spec(), "1");
    denied.accessDenied = true;
    denied.serial = "D3N13D00";
    plug(denied);
    plug(at(vt::tovrin3Spec(), "2"));
    QStringList errors;
    const std::vector<DeviceDescription> found = scan(&errors);
    ASSERT_EQ(found.size(), 2u);
    const auto refused = std::find_if(found.begin(), found.end(),
                                      [](const DeviceDescription &d) { return d.accessDenied; });
    ASSERT_NE(refused, found.end());
    EXPECT_EQ(refused->portPath, (std::vector<uint8_t>{1}));
    EXPECT_EQ(refused->productName, QString::fromStdString(denied.product));
    EXPECT_EQ(refused->serialNumber, QStringLiteral("D3N13D00"));
    EXPECT_EQ(refused->capabilities.none(), true);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(
        QStringLiteral("Access Denied: Administrative privilegies are required to access "
                       "the device\n\n")))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Tovrin3 KVM, serial D3N13D00 on USB bus 3, "
                                                  "port 1")))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("70-velmo.rules")));
}

// Catches init_device matching on the address only, or not at all after a
// re-enumeration: -1 finds the device in its socket, a rewritten identity
// does not match, and the interface is claimed.
TEST_F(ScannerTest, InitDeviceFindsSocketAndClaims)
{
    const int handle = plug(at(vt::tovrin3Spec(), "1.4"));
    plug(at(vt::tovrin3Spec(), "2"));
    DeviceDescription desc;
    for (const DeviceDescription &d : scan()) {
        if (d.portPath.size() == 2)
            desc = d;
    }
    ASSERT_EQ(desc.portPath, (std::vector<uint8_t>{1, 4}));
    EXPECT_TRUE(desc.parent);

    desc.deviceAddress = -1;
    usb::DeviceHandle h = usb::init_device(desc);
    ASSERT_TRUE(h);
    unsigned char byte = 0;
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xC0, 200, 0, 0, &byte, 1, 1000), 1);
    // Claimed: sysfs shows usbfs bound to interface 0 until the owner lets go.
    const std::string driverLink =
        m_bed->root() + m_bed->sysPath(handle) + "/" + m_bed->sysName(handle) + ":1.0/driver";
    char target[256] = {};
    ASSERT_GT(readlink(driverLink.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_TRUE(std::string(target).find("/drivers/usbfs") != std::string::npos) << target;
    usb::deinit_device(h);
    EXPECT_FALSE(h);
    EXPECT_LT(readlink(driverLink.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(requestsOf(m_bed->vendorRequests(handle), 200).size(), 2u);

    int rc = 0;
    DeviceDescription wrongAddress = desc;
    wrongAddress.deviceAddress = int16_t(m_bed->devnum(handle) + 1);
    EXPECT_FALSE(usb::init_device(wrongAddress, &rc));
    EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
    DeviceDescription otherId = desc;
    otherId.productId = 0x366F;
    EXPECT_FALSE(usb::init_device(otherId));
    usb::deinit_device(nullptr, desc); // a null handle is ignored
}

// Catches a handle that outlives its owner on any path: after a request, a
// refused claim and a failed transfer, no descriptor of the tool stays open on
// the node and interface 0 has no driver bound any more.
TEST_F(ScannerTest, InitDeviceHandleAlwaysReturned)
{
    const int handle = plug(at(vt::tovrin3Spec(), "1"));
    DeviceDescription desc = scan().at(0);
    {
        usb::DeviceHandle h = usb::init_device(desc);
        ASSERT_TRUE(h);
        EXPECT_EQ(m_bed->clients(handle), 1);
    }
    EXPECT_TRUE(vt::Testbed::waitFor([&] { return m_bed->clients(handle) == 0; }));
    {
        // A second owner while the first holds the claim: refused, nothing kept.
        usb::DeviceHandle first = usb::init_device(desc);
        ASSERT_TRUE(first);
        int rc = 0;
        EXPECT_FALSE(usb::init_device(desc, &rc));
        EXPECT_EQ(rc, LIBUSB_ERROR_BUSY);
        EXPECT_TRUE(vt::Testbed::waitFor([&] { return m_bed->clients(handle) == 1; }));
    }
    EXPECT_TRUE(vt::Testbed::waitFor([&] { return m_bed->clients(handle) == 0; }));
}

} // namespace

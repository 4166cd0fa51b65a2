/*
 * Plugs virtual devices into a per-test testbed and collects what DeviceScanner reports about
 * them. Tests plug first, then call scan() or scanOne(), which start libusb on demand through
 * startUsb(); later scans in the same test reuse it. requestsOf() stands apart and only filters a
 * request list.
 */
#include "vdevfixture.h"

#include <QSignalSpy>

#include "devicescanner.h"

void VirtualDeviceTest::SetUp()
{
    m_bed = std::make_unique<vt::Testbed>();
}

void VirtualDeviceTest::TearDown()
{
    // libusb lets go of the device files before they disappear.
    m_usb.reset();
    m_bed.reset();
}

int VirtualDeviceTest::plug(const vt::DeviceSpec &spec)
{
    const int handle = m_bed->plug(spec);
    EXPECT_GE(handle, 0);
    return handle;
}

void VirtualDeviceTest::startUsb()
{
    if (!m_usb)
        m_usb = std::make_unique<usb::Subsystem>();
    ASSERT_TRUE(m_usb->isInitialized());
}

std::vector<DeviceDescription> VirtualDeviceTest::scan(QStringList *errors)
{
    startUsb();
    DeviceScanner scanner;
    // A spy records only signals emitted after its construction, so all three exist before the
    // scan is requested.
    QSignalSpy found(&scanner, &DeviceScanner::newDevice);
    QSignalSpy failed(&scanner, &DeviceScanner::error);
    QSignalSpy complete(&scanner, &DeviceScanner::complete);
    emit scanner.scan();
    // Runs an event loop for up to 20 s; a timeout is a non-fatal failure, so devices found by
    // then are still returned.
    EXPECT_TRUE(complete.wait(20000));
    EXPECT_EQ(complete.size(), 1);
    std::vector<DeviceDescription> out;
    for (const QList<QVariant> &args : found)
        out.push_back(args.at(0).value<DeviceDescription>());
    if (errors) {
        for (const QList<QVariant> &args : failed)
            errors->append(args.at(0).toString());
    }
    return out;
}

DeviceDescription VirtualDeviceTest::scanOne(uint16_t vid, uint16_t pid)
{
    for (const DeviceDescription &d : scan()) {
        // With two devices of the same ids, the one reported first is returned.
        if (d.vendorId == vid && d.productId == pid)
            return d;
    }
    ADD_FAILURE() << "device " << std::hex << vid << ":" << pid << " not found";
    return DeviceDescription();
}

std::vector<vt::VendorRequestRecord> requestsOf(const std::vector<vt::VendorRequestRecord> &all,
                                                int bRequest)
{
    std::vector<vt::VendorRequestRecord> out;
    for (const vt::VendorRequestRecord &r : all) {
        if (r.setup.bRequest == bRequest)
            out.push_back(r);
    }
    return out;
}

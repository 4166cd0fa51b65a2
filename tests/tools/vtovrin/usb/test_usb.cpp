// The virtual device's sysfs and usbfs, through the real libusb.
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vt_control.h"
#include "vt_libusb_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string("<missing>");
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int transfer(libusb_device_handle *h, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
             Bytes &data)
{
    return libusb_control_transfer(h, type, req, value, index, data.data(), uint16_t(data.size()),
                                   1000);
}

class UsbTest : public LibusbFixture
{
};

struct VendorCase
{
    const char *what;
    uint8_t type, request;
    uint16_t value, index;
    Bytes out;    // sent for OUT, sized buffer (zeros) for IN
    int result;   // expected libusb result
    Bytes answer; // expected IN bytes
};

// One device, requests in order: writes must be kept and read back, and every
// request the firmware does not know must stall.
TEST_F(UsbTest, VendorRequestsAnswerAsTheFirmwareDoes)
{
    const std::vector<VendorCase> cases = {
        {"ping", 0xC0, 200, 0, 0, Bytes(1), 1, {1}},
        {"flags default", 0xC0, 226, 0, 0, Bytes(1), 1, {0x06}},
        {"flags write", 0x40, 227, 0, 0, {0x16}, 1, {}},
        {"flags kept", 0xC0, 226, 0, 0, Bytes(1), 1, {0x16}},
        {"user mode 0", 0xC0, 179, 0, 0, Bytes(5), 5, {0x80, 0x07, 0x38, 0x04, 0x00}},
        {"user mode 2 write", 0x40, 179, 0, 2, {0x00, 0x05, 0xD0, 0x02, 0x00}, 5, {}},
        {"user mode 2 kept", 0xC0, 179, 0, 2, Bytes(5), 5, {0x00, 0x05, 0xD0, 0x02, 0x00}},
        {"user mode 3", 0xC0, 179, 0, 3, Bytes(5), LIBUSB_ERROR_PIPE, {}},
        {"RAM on regular firmware", 0x40, 160, 0, 0, {1, 2, 3, 4}, LIBUSB_ERROR_PIPE, {}},
        {"unknown request", 0xC0, 201, 0, 0, Bytes(1), LIBUSB_ERROR_PIPE, {}},
        {"FPGA status outside a session", 0xC0, 196, 0, 0, Bytes(1), LIBUSB_ERROR_PIPE, {}},
    };
    int handle = m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    for (const VendorCase &c : cases) {
        Bytes data = c.out;
        int r = transfer(h, c.type, c.request, c.value, c.index, data);
        EXPECT_EQ(r, c.result) << c.what;
        if (r > 0 && (c.type & 0x80)) {
            EXPECT_EQ(Bytes(data.begin(), data.begin() + r), c.answer) << c.what;
        }
    }
    EXPECT_EQ(m_tb->vendorRequests(handle).size(), cases.size());
    EXPECT_EQ(m_tb->settingsFlags(handle), 0x16);
    libusb_close(h);
}

// An input status that does not follow the signal (no signal still showing a mode).
TEST_F(UsbTest, InputStatusFollowsTheSignal)
{
    int handle = m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    Bytes status(29);
    m_tb->setSignal(handle, 1280, 720);
    ASSERT_EQ(transfer(h, 0xC0, 178, 0, 0, status), 29);
    EXPECT_EQ(status[24] | status[25] << 8, 1280);
    EXPECT_EQ(status[26] | status[27] << 8, 720);
    EXPECT_STREQ(reinterpret_cast<char *>(&status[12]), "HDMI");
    m_tb->setSignal(handle, 0, 0);
    ASSERT_EQ(transfer(h, 0xC0, 178, 0, 0, status), 29);
    EXPECT_EQ(status, Bytes(29, 0));
    libusb_close(h);
}

// A status request that answers ready at once (the tool's wait loop never
// exercised), busy counted in reads instead of time, or a flashed image that
// is not what was sent. Times are set far out and then cut, so no answer
// depends on how fast this test runs.
TEST_F(UsbTest, FlashStatusIsBusyForTheEraseAndProgramTime)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.eraseMs = 3600000;
    spec.faults.programUs = 60000000;
    int handle = m_tb->plug(spec);
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    auto statusSequence = [&](uint8_t request) {
        std::string seq;
        for (int i = 0; i < 3; ++i) {
            Bytes b(1);
            EXPECT_EQ(transfer(h, 0xC0, request, 0, 0, b), 1);
            seq += b[0] ? 'R' : 'B';
        }
        return seq;
    };
    auto setTimes = [&](int eraseMs, int programUs, int hold) {
        vt::DeviceFaults f = m_tb->faults(handle);
        f.eraseMs = eraseMs;
        f.programUs = programUs;
        f.holdAfterBlocks = hold;
        m_tb->setFaults(handle, f);
    };
    Bytes none;
    ASSERT_EQ(transfer(h, 0x40, 197, 0, 0, none), 0);
    EXPECT_EQ(statusSequence(200), "BBB"); // an hour of erase is not over in reads
    setTimes(0, 60000000, -1);
    EXPECT_EQ(statusSequence(200), "RRR");
    Bytes block = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
    ASSERT_EQ(transfer(h, 0x40, 198, 0, 0, block), 8);
    EXPECT_EQ(statusSequence(200), "BBB"); // programming the block
    setTimes(0, 0, 1);
    EXPECT_EQ(statusSequence(200), "BBB"); // held after one block
    setTimes(0, 0, -1);
    EXPECT_EQ(statusSequence(200), "RRR");
    ASSERT_EQ(transfer(h, 0x40, 199, 0, 0, none), 0);
    vt::FlashRecord f = m_tb->flashed(handle);
    EXPECT_EQ(f.fx3, block);
    EXPECT_TRUE(f.fx3Complete);

    vt::DeviceFaults faults = m_tb->faults(handle);
    faults.statusNeverReady = true;
    faults.stallRequest = 226;
    m_tb->setFaults(handle, faults);
    ASSERT_EQ(transfer(h, 0x40, 193, 0, 0, none), 0);
    EXPECT_EQ(statusSequence(196), "BBB");
    Bytes flags(1);
    EXPECT_EQ(transfer(h, 0xC0, 226, 0, 0, flags), LIBUSB_ERROR_PIPE);
    libusb_close(h);
}

// A bus without time: control transfers that complete in no time make every
// bound in the tool unreachable. Ten transfers at 20 ms each take at least
// 200 ms (a lower bound only; nothing here asserts speed).
TEST_F(UsbTest, ControlTransfersTakeTheBusLatency)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.latencyUs = 20000;
    m_tb->plug(spec);
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    const auto start = vt::Clock::now();
    for (int i = 0; i < 10; ++i) {
        Bytes b(1);
        ASSERT_EQ(transfer(h, 0xC0, 226, 0, 0, b), 1);
    }
    EXPECT_GE(vt::Clock::now() - start, std::chrono::milliseconds(200));
    libusb_close(h);
}

struct BusFaultCase
{
    const char *what;
    int vt::DeviceFaults::*request;
    int result; // what libusb makes of the URB status
};

// What libusb reports for each way the bus can end a transfer: -EPIPE is a
// stall, -ETIMEDOUT and -EPROTO are transfer errors (LIBUSB_ERROR_IO); only
// the faulted request fails and the device never sees it. Catches a fault
// that is not injected, or injected as another status.
TEST_F(UsbTest, TransferFaultsReachLibusbAsTheKernelReportsThem)
{
    const std::vector<BusFaultCase> cases = {
        {"stall (-EPIPE)", &vt::DeviceFaults::stallRequest, LIBUSB_ERROR_PIPE},
        {"timeout (-ETIMEDOUT)", &vt::DeviceFaults::timeoutRequest, LIBUSB_ERROR_IO},
        {"protocol (-EPROTO)", &vt::DeviceFaults::protocolRequest, LIBUSB_ERROR_IO},
    };
    int handle = m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    for (const BusFaultCase &c : cases) {
        vt::DeviceFaults f = m_tb->faults(handle);
        f.*c.request = 226;
        m_tb->setFaults(handle, f);
        const std::size_t seen = m_tb->vendorRequests(handle).size();
        Bytes b(1);
        EXPECT_EQ(transfer(h, 0xC0, 226, 0, 0, b), c.result) << c.what;
        EXPECT_EQ(transfer(h, 0xC0, 200, 0, 0, b), 1) << c.what;
        const std::size_t after = m_tb->vendorRequests(handle).size();
        // A stall is the device's answer; the bus faults never reach it.
        EXPECT_EQ(after - seen, c.request == &vt::DeviceFaults::stallRequest ? 2u : 1u) << c.what;
        f.*c.request = -1;
        m_tb->setFaults(handle, f);
    }
    libusb_close(h);
}

// usbfs's usbdev_poll() reports a disconnected device as POLLERR|POLLHUP and
// signals POLLOUT only while a URB can be reaped. Catches a node that stays
// silent on unplug (libusb then learns of it only from a late uevent) or one
// that is always writable (libusb spins).
TEST_F(UsbTest, UnplugPollsErrAndHup)
{
    int handle = m_tb->plug(vt::tovrin3Spec());
    ASSERT_TRUE(listed(0x2B77, 0x3661));
    char node[32];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", m_tb->spec(handle).bus,
                  m_tb->devnum(handle));
    int fd = ::open(node, O_RDWR | O_CLOEXEC | O_NOCTTY);
    ASSERT_GE(fd, 0) << node;
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << p.revents;
    m_tb->unplug(handle);
    p.revents = 0;
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP) << p.revents;
    ::close(fd);
}

struct DriverStep
{
    const char *what;
    std::function<int(libusb_device_handle *)> call;
    const char *driver; // what sysfs shows afterwards; "" for none
};

// The kernel binds "usbfs" to an interface while a program has claimed it and
// unbinds it on release; a detached driver is gone from sysfs until it is
// attached again. Catches sysfs that still shows the kernel driver (or
// nothing) under a claim, and a claim that outlives its release or its file.
TEST_F(UsbTest, ClaimShowsUsbfsInSysfs)
{
    int handle = m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    const std::string dir = m_tb->root() + m_tb->sysPath(handle) + "/" + m_tb->sysName(handle);
    auto shown = [&](int number) {
        const std::string ifDir = dir + ":1." + std::to_string(number);
        char target[512] = {};
        ssize_t n = readlink((ifDir + "/driver").c_str(), target, sizeof(target) - 1);
        std::string link = n > 0 ? std::string(target, std::size_t(n)) : "";
        link = link.substr(link.rfind('/') + 1);
        std::string uevent = readFile(ifDir + "/uevent");
        std::size_t at = uevent.find("DRIVER=");
        std::string property =
            at == std::string::npos ? "" : uevent.substr(at + 7, uevent.find('\n', at) - at - 7);
        EXPECT_EQ(link, property) << "link and uevent disagree on interface " << number;
        return link;
    };
    const std::vector<std::pair<int, DriverStep>> steps = {
        {0, {"claim 0", [](auto *x) { return libusb_claim_interface(x, 0); }, "usbfs"}},
        {0, {"release 0", [](auto *x) { return libusb_release_interface(x, 0); }, ""}},
        {3, {"detach usbhid", [](auto *x) { return libusb_detach_kernel_driver(x, 3); }, ""}},
        {3, {"claim 3", [](auto *x) { return libusb_claim_interface(x, 3); }, "usbfs"}},
        {3, {"release 3", [](auto *x) { return libusb_release_interface(x, 3); }, ""}},
        {3, {"attach usbhid", [](auto *x) { return libusb_attach_kernel_driver(x, 3); }, "usbhid"}},
        {0, {"claim 0 again", [](auto *x) { return libusb_claim_interface(x, 0); }, "usbfs"}},
    };
    EXPECT_EQ(shown(0), "");
    EXPECT_EQ(shown(3), "usbhid");
    for (const auto &[number, step] : steps) {
        EXPECT_EQ(step.call(h), 0) << step.what;
        EXPECT_EQ(shown(number), step.driver) << step.what;
    }
    // Closing the file drops its claims, as the kernel does.
    libusb_close(h);
    EXPECT_TRUE(vt::Testbed::waitFor([&] { return m_tb->clients(handle) == 0; }));
    EXPECT_EQ(shown(0), "");
}

// A RAM image that does not read back, or a device that does not come back
// under its product's repair identity at the same bus and port path.
TEST_F(UsbTest, RamImageLoadsAndDeviceComesBackAsRepairIdentity)
{
    vt::DeviceSpec bootLoader = vt::bootLoaderSpec();
    bootLoader.bus = 2;
    bootLoader.port = "1.4";
    vt::DeviceSpec pellamRepair = vt::repairSpec(0x3640);
    pellamRepair.port = "6";
    const struct
    {
        vt::DeviceSpec spec;
        std::vector<uint8_t> ports;
        uint16_t comesBackAs;
    } cases[] = {{bootLoader, {1, 4}, 0x366F}, {pellamRepair, {6}, 0x364F}};
    for (const auto &c : cases) {
        int handle = m_tb->plug(c.spec);
        libusb_device_handle *h = openDevice(c.spec.vid, c.spec.pid, c.ports);
        ASSERT_NE(h, nullptr);
        Bytes image(300);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = uint8_t(i * 7);
        ASSERT_EQ(transfer(h, 0x40, 160, 0x1000, 0x4000, image), 300);
        Bytes back(300);
        ASSERT_EQ(transfer(h, 0xC0, 160, 0x1000, 0x4000, back), 300);
        EXPECT_EQ(back, image);
        Bytes none;
        ASSERT_EQ(transfer(h, 0x40, 160, 0x1000, 0x4000, none), 0);
        EXPECT_EQ(m_tb->flashed(handle).entryPoint, 0x40001000u);
        libusb_close(h);

        libusb_device *dev = waitForDevice(0x2B77, c.comesBackAs, c.ports);
        ASSERT_NE(dev, nullptr) << std::hex << c.comesBackAs;
        EXPECT_EQ(libusb_get_bus_number(dev), c.spec.bus);
        libusb_unref_device(dev);
        EXPECT_FALSE(listed(c.spec.vid, c.spec.pid, c.ports, std::chrono::milliseconds(0)));
        EXPECT_EQ(m_tb->spec(handle).pid, c.comesBackAs);
    }
}

// A pending transfer that hangs or ends with another status when the device
// is unplugged, so libusb never reports LIBUSB_ERROR_NO_DEVICE.
TEST_F(UsbTest, UnplugMidTransferGivesNoDevice)
{
    int handle = m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_detach_kernel_driver(h, 3), 0);
    ASSERT_EQ(libusb_claim_interface(h, 3), 0);
    int result = 1;
    std::thread reader([&] {
        unsigned char buf[64];
        int got = 0;
        result = libusb_interrupt_transfer(h, 0x81, buf, sizeof(buf), &got, 10000);
    });
    // The transfer is pending once the device holds it; then pull the plug.
    ASSERT_TRUE(vt::Testbed::waitFor([&] { return result == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_tb->unplug(handle);
    reader.join();
    EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
    Bytes b(1);
    EXPECT_EQ(transfer(h, 0xC0, 200, 0, 0, b), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
}

// Kernel-driver bookkeeping that libusb misreads: attach reported as "not
// found", a claim that succeeds while usbhid still holds the interface.
TEST_F(UsbTest, KernelDriverDetachAndAttach)
{
    m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 3), 1);
    EXPECT_EQ(libusb_claim_interface(h, 3), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 3), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 3), 0);
    EXPECT_EQ(libusb_claim_interface(h, 3), 0);
    EXPECT_EQ(libusb_release_interface(h, 3), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 3), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 3), 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
}

// A usbfs node that is always ready for poll() makes libusb spin while a
// transfer is pending (a core of CPU per idle open device).
TEST_F(UsbTest, PendingTransferIdlesWithoutCpu)
{
    m_tb->plug(vt::tovrin3Spec());
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_detach_kernel_driver(h, 3), 0);
    ASSERT_EQ(libusb_claim_interface(h, 3), 0);
    unsigned char buf[64];
    libusb_transfer *t = libusb_alloc_transfer(0);
    bool done = false;
    libusb_fill_interrupt_transfer(
        t, h, 0x81, buf, sizeof(buf),
        [](libusb_transfer *x) { *static_cast<bool *>(x->user_data) = true; }, &done, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);

    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    auto end = vt::Clock::now() + std::chrono::seconds(1);
    while (vt::Clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(m_ctx, &tv);
    }
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage &r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(cpu(after) - cpu(before), 0.2);

    libusb_cancel_transfer(t);
    while (!done)
        libusb_handle_events(m_ctx);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_CANCELLED);
    libusb_free_transfer(t);
    libusb_release_interface(h, 3);
    libusb_close(h);
}

struct IdentityCase
{
    vt::DeviceSpec spec;
    const char *product;
    const char *serial;  // "" for no serial string
    const char *version; // string 3; "" when unreadable
    bool pings;
};

vt::DeviceSpec at(vt::DeviceSpec s, const char *port)
{
    s.port = port;
    return s;
}

// Several devices at once, each answering as its identity: the ping only
// from regular firmware, string 3 the version, no serial when there is none.
TEST_F(UsbTest, IdentitiesAsTheToolSeesThem)
{
    vt::DeviceSpec noSerial = at(vt::tovrin3Spec(), "7");
    noSerial.serial.reset();
    const std::vector<IdentityCase> cases = {
        {at(vt::tovrin3Spec(), "2"), "Tovrin3 KVM", "A1B2C3D4", "3.2.1", true},
        {at(vt::repairSpec(0x3660), "3"), "Tovrin3 Repair", "A1B2C3D4", "0.0.1", false},
        {at(vt::bootLoaderSpec(), "4"), "FX3 Boot Loader", "", "", false},
        {at(vt::productSpec(0x5555, 0x3601), "5"), "Pellam3 Capture", "A1B2C3D4", "3.2.1", true},
        {at(vt::foreignSpec(), "6"), "USB Camera", "0001", "1.0", false},
        {noSerial, "Tovrin3 KVM", "", "3.2.1", true},
    };
    for (const IdentityCase &c : cases)
        ASSERT_GT(m_tb->plug(c.spec), 0);
    for (const IdentityCase &c : cases) {
        uint8_t port = uint8_t(c.spec.port[0] - '0');
        libusb_device *dev = waitForDevice(c.spec.vid, c.spec.pid, {port});
        ASSERT_NE(dev, nullptr) << c.product;
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        libusb_device_handle *h = nullptr;
        ASSERT_EQ(libusb_open(dev, &h), 0) << c.product;
        libusb_unref_device(dev);
        auto text = [&](uint8_t index) {
            unsigned char buf[128] = {};
            int r = index ? libusb_get_string_descriptor_ascii(h, index, buf, sizeof(buf)) : -1;
            return r > 0 ? std::string(reinterpret_cast<char *>(buf), std::size_t(r)) : "";
        };
        EXPECT_EQ(text(d.iProduct), c.product);
        EXPECT_EQ(text(d.iSerialNumber), c.serial) << c.product;
        EXPECT_EQ(text(3), c.version) << c.product;
        Bytes b(1);
        EXPECT_EQ(transfer(h, 0xC0, 200, 0, 0, b), c.pings ? 1 : LIBUSB_ERROR_PIPE) << c.product;
        libusb_close(h);
    }
}

// A device that opens although its node must refuse (the tool's "Access
// Denied" path never taken); it refuses root as well, so this runs anywhere.
TEST_F(UsbTest, AccessDeniedOnOpen)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.accessDenied = true;
    m_tb->plug(spec);
    libusb_device *dev = waitForDevice(0x2B77, 0x3661);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle *h = nullptr;
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS);
    libusb_unref_device(dev);
}

struct LayoutCase
{
    const char *what;
    vt::DeviceSpec spec;
    std::string file;    // relative to the device's sysfs directory
    std::string content; // "<missing>" for no file
};

vt::DeviceSpec with(std::function<void(vt::DeviceSpec &)> f)
{
    vt::DeviceSpec s = vt::tovrin3Spec();
    f(s);
    return s;
}

// sysfs entries that the discovery walk and libusb read, for the layouts
// the discovery tests need.
TEST_F(UsbTest, SysfsLayout)
{
    const std::vector<LayoutCase> cases = {
        {"ids", vt::tovrin3Spec(), "idVendor", "2b77\n"},
        {"product", vt::tovrin3Spec(), "idProduct", "3661\n"},
        {"serial", vt::tovrin3Spec(), "serial", "A1B2C3D4\n"},
        {"no serial", with([](vt::DeviceSpec &s) { s.serial.reset(); }), "serial", "<missing>"},
        {"HID class", vt::tovrin3Spec(), "3-2:1.3/bInterfaceClass", "03\n"},
        {"HID 0x0a", with([](vt::DeviceSpec &s) { s.hidInterfaceNumber = 0x0a; }),
         "3-2:1.10/bInterfaceNumber", "0a\n"},
        {"HID bound", vt::tovrin3Spec(), "3-2:1.3/uevent",
         "DEVTYPE=usb_interface\nPRODUCT=2b77/3661/100\nTYPE=239/2/1\nINTERFACE=3/0/"
         "0\nMODALIAS=usb:v2B77p3661d0100dcEFdsc02dp01ic03isc00ip00in03\nDRIVER=usbhid\n"},
        {"HID unbound", with([](vt::DeviceSpec &s) { s.hidBound = false; }), "3-2:1.3/uevent",
         "DEVTYPE=usb_interface\nPRODUCT=2b77/3661/100\nTYPE=239/2/1\nINTERFACE=3/0/"
         "0\nMODALIAS=usb:v2B77p3661d0100dcEFdsc02dp01ic03isc00ip00in03\n"},
        // As the kernel shows them (seen on dummy_hcd in the kernel rig): the
        // configuration's attributes and the interface's module alias.
        {"configuration attributes", vt::tovrin3Spec(), "bmAttributes", "80\n"},
        {"configuration power", vt::tovrin3Spec(), "bMaxPower", "500mA\n"},
        {"interface modalias", vt::tovrin3Spec(), "3-2:1.0/modalias",
         "usb:v2B77p3661d0100dcEFdsc02dp01icFFisc00ip00in00\n"},
        {"no HID", with([](vt::DeviceSpec &s) { s.hidInterfaces = 0; }), "3-2:1.3/uevent",
         "<missing>"},
        {"video node", vt::tovrin3Spec(), "3-2:1.1/video4linux/video0/uevent",
         "DEVNAME=video0\nMAJOR=81\nMINOR=0\n"},
        {"driver link", vt::tovrin3Spec(),
         "../../../bus/usb/drivers/uvcvideo/3-2:1.1/bInterfaceClass", "0e\n"},
        {"port path", with([](vt::DeviceSpec &s) { s.port = "1.4"; }), "devpath", "1.4\n"},
    };
    for (const LayoutCase &c : cases) {
        vt::Testbed tb;
        int h = tb.plug(c.spec);
        ASSERT_GT(h, 0) << c.what;
        EXPECT_EQ(readFile(tb.root() + tb.sysPath(h) + "/" + c.file), c.content) << c.what;
    }
}

// A HID function that never comes up, or comes up without the driver
// binding in sysfs and usbfs alike (discovery and hidapi disagree).
TEST_F(UsbTest, HidBindsLate)
{
    vt::DeviceSpec unbound = vt::tovrin3Spec();
    unbound.hidBound = false;
    vt::DeviceSpec missing = vt::tovrin3Spec();
    missing.port = "5";
    missing.hidInterfaces = 0;
    int a = m_tb->plug(unbound);
    int b = m_tb->plug(missing);
    const std::string drivers = m_tb->root() + "/sys/bus/usb/drivers/usbhid/";
    libusb_device_handle *h = openDevice(0x2B77, 0x3661, {2});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 3), 0);
    EXPECT_FALSE(exists(drivers + "3-2:1.3"));
    EXPECT_FALSE(exists(m_tb->root() + m_tb->sysPath(b) + "/3-5:1.3"));

    EXPECT_TRUE(m_tb->bindHid(a));
    EXPECT_TRUE(m_tb->bindHid(b));
    EXPECT_FALSE(m_tb->bindHid(a));
    EXPECT_EQ(libusb_kernel_driver_active(h, 3), 1);
    EXPECT_NE(readFile(m_tb->root() + m_tb->sysPath(a) + "/3-2:1.3/uevent").find("DRIVER=usbhid\n"),
              std::string::npos);
    EXPECT_EQ(readFile(drivers + "3-5:1.3/bInterfaceClass"), "03\n");
    libusb_close(h);
}

// Leftovers of an unplugged device: a state file the video half still finds,
// a driver link that discovery still walks.
TEST_F(UsbTest, UnplugRemovesEverything)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.videoNodes = 2;
    int a = m_tb->plug(spec);
    spec.port = "3";
    int b = m_tb->plug(spec);
    EXPECT_EQ(m_tb->videoNode(a), "/dev/video0");
    EXPECT_EQ(m_tb->videoNode(b), "/dev/video2");
    std::string state = vt::statePath(m_tb->root(), "video0");
    std::string link = m_tb->root() + "/sys/bus/usb/drivers/uvcvideo/3-2:1.1";
    vt::SharedState *s = m_tb->state(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->present.load(), 1u);
    EXPECT_TRUE(exists(state));
    EXPECT_TRUE(exists(link));
    m_tb->unplug(a);
    EXPECT_FALSE(exists(state));
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(m_tb->root() + m_tb->sysPath(a)));
    EXPECT_TRUE(exists(m_tb->root() + m_tb->sysPath(b)));
    EXPECT_TRUE(listed(0x2B77, 0x3661, {3}));
}

// A control channel whose commands do not reach the devices, or whose
// answers a script cannot tell apart (no closing ok/error line).
TEST_F(UsbTest, ControlChannel)
{
    vt::ControlServer server(*m_tb);
    ASSERT_TRUE(server.start());
    const std::string root = m_tb->root();
    EXPECT_EQ(vt::controlRequest(root, "plug tovrin3,port=4,serial=XY12"), "ok 1\n");
    libusb_device_handle *h = openDevice(0x2B77, 0x3661);
    ASSERT_NE(h, nullptr);
    Bytes b(1);
    EXPECT_EQ(transfer(h, 0xC0, 200, 0, 0, b), 1);
    std::string requests = vt::controlRequest(root, "requests 1");
    EXPECT_NE(requests.find(" 0xc0 200 0 0 01\nok\n"), std::string::npos) << requests;
    EXPECT_EQ(vt::controlRequest(root, "signal 1 800x600 1"), "ok\n");
    EXPECT_EQ(m_tb->state(1)->signal.load(), vt::packSignal(800, 600, 1));
    // The serial reaches the video half, which draws it on the screen.
    EXPECT_EQ(vt::serialOf(*m_tb->state(1)), "XY12");
    // A refresh rate is what request 178 reports; the size stays as it was
    // when the command is refused.
    EXPECT_EQ(vt::controlRequest(root, "signal 1 1280x720@59.94"), "ok\n");
    EXPECT_EQ(m_tb->faults(1).signalMilliHz, 59940u);
    EXPECT_EQ(vt::controlRequest(root, "signal 1 1280x720@61"),
              "error signal 1280x720@61: the device reports refresh rates from 23 to 60 Hz\n");
    EXPECT_EQ(m_tb->state(1)->signal.load(), vt::packSignal(1280, 720, 0));
    EXPECT_EQ(vt::controlRequest(root, "faults 1 stall=200"), "ok\n");
    EXPECT_EQ(transfer(h, 0xC0, 200, 0, 0, b), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(vt::controlRequest(root, "list"), "1 2b77:3661 3-4 /dev/video0 plugged\nok\n");
    // The capture geometry faults reach the V4L2 half's state, and the size
    // reply fault the HID model.
    EXPECT_EQ(vt::controlRequest(root, "video 1 padstride=64 shortbuffers=2 profile=4"), "ok\n");
    EXPECT_EQ(m_tb->state(1)->stridePadding.load(), 64u);
    EXPECT_EQ(m_tb->state(1)->shortBuffers.load(), 2u);
    EXPECT_EQ(m_tb->state(1)->profile.load(), uint32_t(vt::VideoProfile::OddSizes));
    EXPECT_EQ(vt::controlRequest(root, "video 1 profile=9"), "error bad value for profile\n");
    EXPECT_EQ(vt::controlRequest(root, "video 1 noframes=1 profile=5"), "ok\n");
    EXPECT_EQ(m_tb->state(1)->noFrames.load(), 1u);
    EXPECT_EQ(m_tb->state(1)->profile.load(), uint32_t(vt::VideoProfile::BroadcastRates));
    EXPECT_EQ(vt::controlRequest(root, "video 1 noframes=2"), "error bad value for noframes\n");
    EXPECT_EQ(vt::controlRequest(root, "video 1 motion=1"), "ok\n");
    EXPECT_EQ(m_tb->state(1)->motion.load(), 1u);
    EXPECT_EQ(vt::controlRequest(root, "video 1 motion=0"), "ok\n");
    EXPECT_EQ(m_tb->state(1)->motion.load(), 0u);
    EXPECT_EQ(vt::controlRequest(root, "video 1 motion=2"), "error bad value for motion\n");
    EXPECT_EQ(vt::controlRequest(root, "faults 1 sizereply=2"), "ok\n");
    EXPECT_EQ(m_tb->faults(1).sizeReplyBytes, 2);
    EXPECT_EQ(vt::controlRequest(root, "faults 1 sizereply=6"), "error bad value for sizereply\n");
    EXPECT_EQ(vt::controlRequest(root, "unplug 1"), "ok\n");
    EXPECT_EQ(transfer(h, 0xC0, 200, 0, 0, b), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(vt::controlRequest(root, "unplug 7"), "error unknown device 7 (see list)\n");
    EXPECT_EQ(vt::controlRequest(root, "unplug 1"), "error device 1 is unplugged\n");
    EXPECT_EQ(vt::controlRequest(root, "frobnicate"),
              "error unknown command frobnicate (see help)\n");
    // velmo-sim answers 'ctl help' itself, without a session: the same text.
    EXPECT_EQ(vt::controlRequest(root, "help"), std::string(vt::controlHelp()) + "ok\n");
    libusb_close(h);
}

} // namespace

VT_TEST_MAIN()

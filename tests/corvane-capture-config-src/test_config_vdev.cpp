/*
 * Sends configuration requests from the tool's action classes to a virtual USB device and checks
 * both ends: the setup packets and payloads the device recorded, and the signals the actions emit.
 * The fixture plugs a device, scans it into a description and creates the one task that a test's
 * actions share. A test then issues requests and runs the Qt event loop until the expected
 * completion arrives. Requests on one task are expected to finish in the order issued, so waiting
 * for the last covers the earlier ones. Two parameter tables add failures to open the device and
 * failures of the bus.
 */
#include <array>
#include <functional>

#include <libusb.h>

#include <QSignalSpy>
#include <QTest>

#include "configdeviceactionbase.h"
#include "configdevicetask.h"
#include "vdevfixture.h"

namespace {

using vt::DeviceFaults;

class ConfigTest : public VirtualDeviceTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up before anything is plugged, and the scan can find the device
        // only after plug.
        VirtualDeviceTest::SetUp();
        vt::DeviceSpec spec = vt::tovrin3Spec();
        spec.video = false;
        m_handle = plug(spec);
        m_desc = scanOne(0x2B77, 0x3661);
        m_task = std::make_unique<ConfigDeviceTask>();
    }
    void TearDown() override
    {
        // Released in the reverse of the set-up order: the task, then the description, and the
        // base fixture last, so that neither is still alive when the base is torn down.
        m_task.reset();
        m_desc = DeviceDescription(); // drops its libusb reference to the hub
        VirtualDeviceTest::TearDown();
    }

    // The configuration requests the device received (the scan's ping aside).
    std::vector<vt::VendorRequestRecord> configRequests() const
    {
        // Keeps the order of arrival, which lets a test compare the result index by index with its
        // list of expected requests.
        std::vector<vt::VendorRequestRecord> out;
        for (const auto &r : m_bed->vendorRequests(m_handle)) {
            if (r.setup.bRequest != 200)
                out.push_back(r);
        }
        return out;
    }

    int m_handle = -1;
    DeviceDescription m_desc;
    std::unique_ptr<ConfigDeviceTask> m_task;
};

// Catches a wrong request code, direction, wValue/wIndex, length or payload
// byte order on the wire, and typed replies that do not read the device's
// answer.
TEST_F(ConfigTest, WireTable)
{
    FlagsConfigAction flags(m_task.get());
    UserModeConfigAction modes(m_task.get());
    InputStatusConfigAction status(m_task.get());
    // The spies are connected before the first request, so that no completion is missed. In
    // getRequestComplete, argument 0 is the request code, 1 the data and 2 the length; in error,
    // argument 1 is the text.
    QSignalSpy flagsGot(&flags, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy flagsSet(&flags, &ConfigDeviceBase::setRequestComplete);
    QSignalSpy modesGot(&modes, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy modesSet(&modes, &ConfigDeviceBase::setRequestComplete);
    QSignalSpy statusGot(&status, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy errors(m_task.get(), &ConfigDeviceBase::error);
    // Set before the status request so that its reply has a size to report; the last checks read
    // 1920 and 1080 back.
    m_bed->setSignal(m_handle, 1920, 1080);

    using namespace ConfigFlags;
    // The three flags combine to 0x16, the byte expected on the wire, in the device's settings and
    // in the read that follows.
    flags.store(m_desc, uint8_t(PreserveAspectRatio | PerformanceMode | AudioSelector));
    flags.request(m_desc);
    modes.store(m_desc, UserMode{1920, 1080, 0}, 2);
    modes.request(m_desc, 2);
    status.request(m_desc);
    // The status request goes out last, so its completion is taken to mean that the four before it
    // are done; the other spies are checked below without another wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusGot.size() == 1; }, 10000));
    EXPECT_TRUE(errors.isEmpty());

    struct Wire
    {
        uint8_t type, request;
        uint16_t value, index, length;
        std::vector<uint8_t> data; // OUT: sent; IN: not checked here
    };
    // Bit 7 of the type is the direction: 0x40 is a vendor request to the device, 0xC0 one from
    // it. The mode's payload is little-endian: 1920 is 0x0780, sent as 80 07, and 1080 is 0x0438,
    // sent as 38 04; the disabled byte completes the 5 bytes. The 2 passed to store and request
    // travels in wIndex.
    const std::vector<Wire> expected = {
        {0x40, 227, 0, 0, 1, {0x16}},
        {0xC0, 226, 0, 0, 1, {}},
        {0x40, 179, 0, 2, 5, {0x80, 0x07, 0x38, 0x04, 0x00}},
        {0xC0, 179, 0, 2, 5, {}},
        {0xC0, 178, 0, 0, 29, {}},
    };
    const auto got = configRequests();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Wire &w = expected[i];
        const vt::SetupPacket &s = got[i].setup;
        EXPECT_EQ(s.bmRequestType, w.type) << i;
        EXPECT_EQ(s.bRequest, w.request) << i;
        EXPECT_EQ(s.wValue, w.value) << i;
        EXPECT_EQ(s.wIndex, w.index) << i;
        EXPECT_EQ(s.wLength, w.length) << i;
        if (w.type == 0x40) {
            EXPECT_EQ(got[i].data, w.data) << i;
        }
    }

    EXPECT_EQ(m_bed->settingsFlags(m_handle), 0x16);
    ASSERT_EQ(flagsGot.size(), 1);
    EXPECT_EQ(flagsGot.at(0).at(0).value<uint8_t>(), 226);
    EXPECT_EQ(FlagsConfigAction::fromReply(flagsGot.at(0).at(1).value<ConfigDeviceDataPtr>(), 1),
              0x16);
    EXPECT_EQ(flagsSet.size(), 1);
    ASSERT_EQ(modesGot.size(), 1);
    const UserMode mode = UserModeConfigAction::fromReply(
        modesGot.at(0).at(1).value<ConfigDeviceDataPtr>(), modesGot.at(0).at(2).value<uint16_t>());
    EXPECT_EQ(mode.width, 1920);
    EXPECT_EQ(mode.height, 1080);
    EXPECT_EQ(mode.disabled, 0);
    EXPECT_EQ(modesSet.size(), 1);
    const InputStatusInfo info =
        InputStatusConfigAction::fromReply(statusGot.at(0).at(1).value<ConfigDeviceDataPtr>(),
                                           statusGot.at(0).at(2).value<uint16_t>());
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1080);
    EXPECT_STREQ(info.firstText, "HDMI");
}

// Catches a worker that hands back only the bytes received, or stale memory,
// when the device answers fewer bytes than asked for.
TEST_F(ConfigTest, ShortReplyReadsAsZeros)
{
    using Wide = ConfigDeviceActionBase<std::array<uint8_t, 8>, 226, 0, 0, 0>;
    Wide wide(m_task.get());
    QSignalSpy got(&wide, &ConfigDeviceBase::getRequestComplete);
    wide.request(m_desc);
    ASSERT_TRUE(got.wait(10000));
    // The reported length is the 8 bytes asked for, not the number received; the seven bytes after
    // 0x06 must then be zero.
    EXPECT_EQ(got.at(0).at(2).value<uint16_t>(), 8);
    const auto bytes = Wide::fromReply(got.at(0).at(1).value<ConfigDeviceDataPtr>(), 8);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0x06, 0, 0, 0, 0, 0, 0, 0}));

    // No signal: the whole 29-byte status is zeros, read as "no signal".
    m_bed->setSignal(m_handle, 0, 0);
    InputStatusConfigAction status(m_task.get());
    QSignalSpy statusGot(&status, &ConfigDeviceBase::getRequestComplete);
    status.request(m_desc);
    ASSERT_TRUE(statusGot.wait(10000));
    const InputStatusInfo info =
        InputStatusConfigAction::fromReply(statusGot.at(0).at(1).value<ConfigDeviceDataPtr>(), 29);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.frameRate, 0u);
}

// Catches failures that leave the window waiting: a stalled read still
// completes (empty), a stalled write still completes, each with its text.
TEST_F(ConfigTest, StalledRequestsReportAndComplete)
{
    // Changing one field of the current faults and writing the set back leaves the others as they
    // were. Code 179 serves both the read and the write of a mode, so this one stall hits both
    // requests.
    vt::DeviceFaults faults = m_bed->faults(m_handle);
    faults.stallRequest = 179;
    m_bed->setFaults(m_handle, faults);
    UserModeConfigAction modes(m_task.get());
    QSignalSpy got(&modes, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy set(&modes, &ConfigDeviceBase::setRequestComplete);
    QSignalSpy errors(&modes, &ConfigDeviceBase::error);
    modes.request(m_desc, 1);
    modes.store(m_desc, UserMode{800, 600, 1}, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return set.size() == 1; }, 10000));
    ASSERT_EQ(got.size(), 1);
    // A failed read hands back a null pointer and length 0, so a receiver has to test the pointer
    // before it decodes the reply.
    EXPECT_FALSE(got.at(0).at(1).value<ConfigDeviceDataPtr>());
    EXPECT_EQ(got.at(0).at(2).value<uint16_t>(), 0);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors.at(0).at(1).toString(),
              QStringLiteral("Error retreiving config device data: req=179, status: Pipe error"));
    EXPECT_EQ(errors.at(1).at(1).toString(),
              QStringLiteral("Error setting device flags: Pipe error"));
}

// One way for opening to fail. The arrange function takes a ConfigTest because ConfigOpenTest,
// which needs this type as its parameter, is declared later.
struct OpenCase
{
    const char *what;
    // Makes the request fail to open; returns the description to use.
    std::function<DeviceDescription(ConfigTest &)> arrange;
    const char *text;
    bool help = false; // the text names the device and the udev rule
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes, so it has to stay in the namespace of OpenCase.
void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.what;
}

// The using-declarations make protected members public, because the arrange functions are lambdas
// outside the class. They cast the ConfigTest they get to this type, which holds as long as
// OpenCase parameterizes this fixture only.
class ConfigOpenTest : public ConfigTest, public ::testing::WithParamInterface<OpenCase>
{
public:
    using ConfigTest::m_bed;
    using ConfigTest::m_desc;
    using ConfigTest::m_handle;
    libusb_context *m_ctx = nullptr;
    libusb_device_handle *m_holder = nullptr;

    void TearDown() override
    {
        // The handle is closed before its context ends, as libusb requires. Both stay null unless
        // the case with the claimed interface set them.
        if (m_holder)
            libusb_close(m_holder);
        if (m_ctx)
            libusb_exit(m_ctx);
        ConfigTest::TearDown();
    }
};

// Catches every open failure read as missing rights (the old single text), a
// device gone or another libusb error without its own words, and a request
// that never completes: read and write each report the case's text, and both
// complete as (empty) gets.
TEST_P(ConfigOpenTest, EachFailureHasItsOwnText)
{
    const OpenCase &c = GetParam();
    const DeviceDescription desc = c.arrange(*this);
    FlagsConfigAction flags(m_task.get());
    QSignalSpy got(&flags, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy errors(&flags, &ConfigDeviceBase::error);
    flags.request(desc);
    flags.store(desc, uint8_t(0));
    // A store that cannot open the device ends with getRequestComplete as well, so two of those
    // are awaited; a store that opens and then stalls ends with setRequestComplete instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == 2; }, 20000)) << c.what;
    EXPECT_FALSE(got.at(0).at(1).value<ConfigDeviceDataPtr>());
    EXPECT_EQ(got.at(1).at(0).value<uint8_t>(), 227);
    ASSERT_EQ(errors.size(), 2) << c.what;
    // A refused device's text goes on with which device it is and what helps.
    for (int i = 0; i < 2; ++i) {
        const QString text = errors.at(i).at(1).toString();
        // Compares the part before the first blank line, so the table need not spell out the help;
        // the next check ties that help to the cases marked for it.
        EXPECT_EQ(text.section(QStringLiteral("\n\n"), 0, 0), QString::fromUtf8(c.text)) << c.what;
        EXPECT_EQ(text.contains(QStringLiteral("udev rule")), c.help) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigOpenTest,
    ::testing::Values(OpenCase{"access denied (EACCES on the node)",
                               [](ConfigTest &fixture) {
                                   auto &self = static_cast<ConfigOpenTest &>(fixture);
                                   vt::DeviceSpec denied = vt::tovrin3Spec();
                                   denied.video = false;
                                   denied.port = "5";
                                   denied.accessDenied = true;
                                   EXPECT_GT(self.m_bed->plug(denied), 0);
                                   // The copied description is pointed at the second device by its
                                   // port path, while the fixture's own device stays plugged in.
                                   DeviceDescription d = self.m_desc;
                                   d.portPath = {5};
                                   d.deviceAddress = -1;
                                   return d;
                               },
                               "Cannot access USB. Administrative rights may be required.", true},
                      OpenCase{"device unplugged before the request",
                               [](ConfigTest &fixture) {
                                   auto &self = static_cast<ConfigOpenTest &>(fixture);
                                   self.m_bed->unplug(self.m_handle);
                                   return self.m_desc;
                               },
                               "The device is no longer connected (LIBUSB_ERROR_NO_DEVICE)."},
                      OpenCase{"device unplugged while it is being opened",
                               [](ConfigTest &fixture) {
                                   auto &self = static_cast<ConfigOpenTest &>(fixture);
                                   vt::DeviceFaults f = self.m_bed->faults(self.m_handle);
                                   f.unplugOnOpen = true;
                                   self.m_bed->setFaults(self.m_handle, f);
                                   return self.m_desc;
                               },
                               "The device is no longer connected (LIBUSB_ERROR_NO_DEVICE)."},
                      OpenCase{"interface 0 claimed by another program",
                               [](ConfigTest &fixture) {
                                   auto &self = static_cast<ConfigOpenTest &>(fixture);
                                   // A context of its own keeps this claim apart from the tool's.
                                   // It lasts until TearDown, so the read and the write both meet
                                   // a busy interface. The checks are EXPECT because ASSERT can
                                   // return only from a void function.
                                   EXPECT_EQ(libusb_init(&self.m_ctx), 0);
                                   self.m_holder =
                                       libusb_open_device_with_vid_pid(self.m_ctx, 0x2B77, 0x3661);
                                   EXPECT_NE(self.m_holder, nullptr);
                                   if (self.m_holder) {
                                       EXPECT_EQ(libusb_claim_interface(self.m_holder, 0), 0);
                                   }
                                   return self.m_desc;
                               },
                               "Cannot open the device: The device is in use by another program. "
                               "(LIBUSB_ERROR_BUSY)"}));

struct BusFaultCase
{
    const char *what;
    int DeviceFaults::*fault;
    const char *text;
};

void PrintTo(const BusFaultCase &c, std::ostream *os)
{
    *os << c.what;
}

class ConfigBusFaultTest : public ConfigTest, public ::testing::WithParamInterface<BusFaultCase>
{
};

// Shows what the tool reports when the bus, not the device, fails a
// transfer: a URB ending with -ETIMEDOUT or -EPROTO reaches libusb as a
// transfer error (LIBUSB_ERROR_IO), unlike a stall (LIBUSB_ERROR_PIPE).
// Catches a fault that the tool swallows or reports as a stall.
TEST_P(ConfigBusFaultTest, ReportedWithLibusbText)
{
    const BusFaultCase &c = GetParam();
    vt::DeviceFaults faults = m_bed->faults(m_handle);
    // The field the case points to receives the request code that is to fail: 226, the read of the
    // flags sent below.
    faults.*c.fault = 226;
    m_bed->setFaults(m_handle, faults);
    FlagsConfigAction flags(m_task.get());
    QSignalSpy got(&flags, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy errors(&flags, &ConfigDeviceBase::error);
    flags.request(m_desc);
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == 1; }, 10000));
    EXPECT_FALSE(got.at(0).at(1).value<ConfigDeviceDataPtr>());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.at(0).at(1).toString(), QString::fromUtf8(c.text)) << c.what;
    // The device never saw the request.
    for (const auto &r : configRequests())
        EXPECT_NE(r.setup.bRequest, 226);
}

// Both rows expect the same text, so the message alone does not tell the two bus errors apart.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigBusFaultTest,
    ::testing::Values(
        BusFaultCase{"-ETIMEDOUT", &vt::DeviceFaults::timeoutRequest,
                     "Error retreiving config device data: req=226, status: Input/Output Error"},
        BusFaultCase{"-EPROTO", &vt::DeviceFaults::protocolRequest,
                     "Error retreiving config device data: req=226, status: Input/Output Error"}));

} // namespace

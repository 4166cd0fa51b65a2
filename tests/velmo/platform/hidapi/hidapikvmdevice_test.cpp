// The HID function against the virtual device: the bytes each report puts on
// the wire, the feature and string reads, and the open with its retries.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "hidapikvmdevice.h"
#include "velmo/platform/linux/vtovrin_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int countOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class HidTransport : public VirtualTovrinTest
{
protected:
    void SetUp() override
    {
        VirtualTovrinTest::SetUp();
        vt::DeviceSpec spec = vt::tovrin3Spec();
        spec.firmwareVersion = "1.2.3";
        m_info = plug(spec, m_handle);
        m_dev = std::make_unique<HidApiKvmDevice>(nullptr, kvm::sys);
        ASSERT_TRUE(m_dev->open(m_info));
    }
    void TearDown() override
    {
        m_dev.reset();
        VirtualTovrinTest::TearDown();
    }

    // The report the device received last once there are `count` of them.
    vt::HidReportRecord lastReport(size_t count)
    {
        std::vector<vt::HidReportRecord> got;
        vt::Testbed::waitFor([&] {
            got = m_tb->hidReports(m_handle);
            return got.size() >= count;
        });
        return got.empty() ? vt::HidReportRecord{} : got.back();
    }

    KvmDeviceInfo m_info;
    int m_handle = -1;
    std::unique_ptr<HidApiKvmDevice> m_dev;
};

struct WireCase
{
    const char *name;
    std::function<bool(KvmDevice &)> send;
    vt::HidReportKind kind;
    std::vector<uint8_t> bytes;
};

KvmKeyboardReport keyboard(uint8_t modifiers, uint8_t key)
{
    KvmKeyboardReport r{};
    std::memcpy(&r, &modifiers, 1);
    r.keys[0] = key;
    return r;
}

const WireCase wireCases[] = {
    {"KeyboardShiftA",
     [](KvmDevice &d) { return d.sendKeyboardReport(keyboard(0x02, 0x04)); },
     vt::HidReportKind::Output,
     {1, 0x02, 0, 0x04, 0, 0, 0, 0, 0}},
    {"KeyboardLeftControlRightGui",
     [](KvmDevice &d) { return d.sendKeyboardReport(keyboard(0x81, 0)); },
     vt::HidReportKind::Output,
     {1, 0x81, 0, 0, 0, 0, 0, 0, 0}},
    {"Mouse",
     [](KvmDevice &d) {
         KvmMouseReport r{};
         r.buttonLeft = 1;
         r.buttonForward = 1;
         r.dx = -3;
         r.dy = 5;
         r.wheel = -1;
         return d.sendMouseReport(r);
     },
     vt::HidReportKind::Output,
     {2, 0x11, 0xfd, 0x05, 0xff}},
    {"TouchTipGetsInRange",
     [](KvmDevice &d) {
         KvmTouchReport r{};
         r.tipSwitch = 1;
         r.x = 0x1234;
         r.y = 0x0abc;
         r.forceDrawCursor = 1;
         return d.sendTouchReport(r);
     },
     vt::HidReportKind::Output,
     {5, 0x03, 0x34, 0x12, 0xbc, 0x0a, 0x01}},
    {"TouchOutOfRangeStillInRange",
     [](KvmDevice &d) { return d.sendTouchReport(KvmTouchReport{}); },
     vt::HidReportKind::Output,
     {5, 0x02, 0, 0, 0, 0, 0}},
    {"TouchTypeTouchScreen",
     [](KvmDevice &d) {
         return d.sendTouchTypeReport(KvmTouchTypeReport{KvmTouchType::TouchScreen});
     },
     vt::HidReportKind::Feature,
     {6, 1}},
    {"Reenumerate",
     [](KvmDevice &d) { return d.sendReenumerateSlaveReport(); },
     vt::HidReportKind::Feature,
     {7, 0}},
};

void PrintTo(const WireCase &c, std::ostream *os)
{
    *os << c.name;
}

class WireBytes : public HidTransport, public ::testing::WithParamInterface<WireCase>
{
};

// Catches a wrong id, a record sent without its id byte or with padding, a
// touch report whose in-range bit is not forced, and a feature report sent
// as an output report (or the other way round).
TEST_P(WireBytes, DeviceReceivesExactBytes)
{
    const WireCase &c = GetParam();
    const size_t before = m_tb->hidReports(m_handle).size();
    ASSERT_TRUE(c.send(*m_dev));
    const vt::HidReportRecord got = lastReport(before + 1);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.bytes, c.bytes);
    // Interface 3 on the stand-in; 1 in the kernel rig, which has no video.
    EXPECT_EQ(got.interfaceNumber, m_tb->spec(m_handle).hidInterfaceNumber);
}

// Catches a transfer that fails silently (the user sees keys and clicks
// vanish with nothing in the log), or a log line without the call, the
// report id or hidapi's error text.
TEST_P(WireBytes, FailureIsLoggedWithReportId)
{
    const WireCase &c = GetParam();
    m_tb->unplug(m_handle);
    const std::string call =
        c.kind == vt::HidReportKind::Output ? "hid_write" : "hid_send_feature_report";
    const std::string prefix = call + " error, report " + std::to_string(c.bytes[0]) + ": ";
    // The unplug reaches usbfs at once, but allow the library a moment.
    std::string err;
    const bool failed = vt::Testbed::waitFor([&] {
        testing::internal::CaptureStderr();
        const bool sent = c.send(*m_dev);
        err = testing::internal::GetCapturedStderr();
        return !sent;
    });
    ASSERT_TRUE(failed) << "a report to an unplugged device succeeded";
    const size_t at = err.find(prefix);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << err;
    EXPECT_GT(end, at + prefix.size()) << "no error text: " << err;
}

INSTANTIATE_TEST_SUITE_P(Reports, WireBytes, ::testing::ValuesIn(wireCases),
                         [](const ::testing::TestParamInfo<WireCase> &param) {
                             return std::string(param.param.name);
                         });

// Catches reading the size from after the id byte, or a byte order mix-up.
TEST_F(HidTransport, SizeReportReadsTheRecordBytes)
{
    m_tb->setSignal(m_handle, 1920, 1080, 1);
    KvmInputScreenResolutionReport r{1, 2, 3};
    ASSERT_TRUE(m_dev->getSizeReport(r));
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.flags, 1);

    m_tb->setSignal(m_handle, 0, 0, 0);
    ASSERT_TRUE(m_dev->getSizeReport(r));
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.flags, 0);
}

class ShortSizeReply : public HidTransport, public ::testing::WithParamInterface<int>
{
};

// Catches a reply shorter than the 5-byte record read as a resolution: the
// request's own id byte (3) would become the width and the zeros after it the
// height and flags.
TEST_P(ShortSizeReply, IsNoResolution)
{
    m_tb->setSignal(m_handle, 1920, 1080, 1);
    vt::DeviceFaults faults = m_tb->faults(m_handle);
    faults.sizeReplyBytes = GetParam();
    m_tb->setFaults(m_handle, faults);
    KvmInputScreenResolutionReport r{640, 480, 1};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_dev->getSizeReport(r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.flags, 0);
    EXPECT_NE(
        err.find("Short input resolution report: " + std::to_string(GetParam()) + " of 5 bytes"),
        std::string::npos)
        << err;

    // The whole record is a resolution again.
    faults.sizeReplyBytes = -1;
    m_tb->setFaults(m_handle, faults);
    ASSERT_TRUE(m_dev->getSizeReport(r));
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.flags, 1);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ShortSizeReply, ::testing::Values(0, 1, 2, 4),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::to_string(p.param) + "bytes";
                         });

// Catches a failed feature read that leaves stale values in the report, or
// that leaves no trace in the log.
TEST_F(HidTransport, FailedSizeReadClearsTheReport)
{
    m_tb->unplug(m_handle);
    KvmInputScreenResolutionReport r{640, 480, 1};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_dev->getSizeReport(r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.flags, 0);
    EXPECT_NE(err.find("hid_get_feature_report error, report 3: "), std::string::npos) << err;
}

// Catches a version that replaces instead of appending, or keeps wide bytes.
TEST_F(HidTransport, FirmwareVersionIsAppended)
{
    std::string version = "v";
    ASSERT_TRUE(m_dev->getFirmwareVersion(version));
    // "1.2.3" as plugged; in the kernel rig string 3 is the serial, which
    // the plugged identity then names as its version.
    EXPECT_EQ(version, "v" + m_tb->spec(m_handle).firmwareVersion);
    EXPECT_EQ(m_tb->spec(m_handle).firmwareVersion,
              vt::Testbed::kernelMode() ? std::string("A1B2C3D4") : std::string("1.2.3"));
}

// Catches a re-open that leaks the first handles or ends closed.
TEST_F(HidTransport, ReopenStillSends)
{
    ASSERT_TRUE(m_dev->open(m_info));
    const size_t before = m_tb->hidReports(m_handle).size();
    EXPECT_TRUE(m_dev->sendKeyboardReport(keyboard(0, 0x05)));
    EXPECT_EQ(lastReport(before + 1).bytes[3], 0x05);
}

class HidOpen : public VirtualTovrinTest
{
};

// Catches an open that gives up after one enumeration, does not pause
// between attempts, or reports success for a device without HID interface.
TEST_F(HidOpen, MissingInterfaceIsRetriedThreeTimes)
{
    vt::DeviceSpec other = vt::tovrin3Spec();
    other.port = "5";
    other.serial = "OTHER";
    int otherHandle;
    plug(other, otherHandle); // keeps the enumeration from being empty
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.hidInterfaces = 0;
    const int handle = m_tb->plug(spec);
    ASSERT_GE(handle, 0);

    KvmDeviceInfo info;
    info.vid = 0x2B77;
    info.pid = 0x3661;
    char locator[16];
    std::snprintf(locator, sizeof(locator), "%04x:%04x:%02x", 3u, unsigned(m_tb->devnum(handle)),
                  3u);
    info.keyboard = info.mouse = info.touch = info.feature = locator;

    HidApiKvmDevice dev(nullptr, kvm::sys);
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    const bool opened = dev.open(info);
    const auto elapsed = Clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_EQ(countOf(err, "VID: 0x2B77 PID: 0x3661 PATH: "), 3) << err;
    EXPECT_EQ(countOf(err, "HID Device not found\n"), 1) << err;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
    EXPECT_FALSE(dev.sendKeyboardReport(keyboard(0, 4)));
}

// Catches retrying (1.5 s lost) when no HID interface exists at all.
TEST_F(HidOpen, EmptyEnumerationFailsAtOnce)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.hidInterfaces = 0;
    ASSERT_GE(m_tb->plug(spec), 0);
    KvmDeviceInfo info;
    info.vid = 0x2B77;
    info.pid = 0x3661;
    info.keyboard = info.mouse = info.touch = info.feature = "0003:0002:03";
    HidApiKvmDevice dev(nullptr, kvm::sys);
    const auto t0 = Clock::now();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dev.open(info));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_NE(err.find("Can't find device\n"), std::string::npos) << err;
}

// Catches the HID library started before main (its USB context then dates
// from before the test's bus existed, and a failed start could not fail
// anything), or one that outlives the devices that held it.
TEST_F(HidOpen, LibraryRunsOnlyWhileADeviceHoldsIt)
{
    EXPECT_EQ(kvm::sys.use_count(), 0);
    int handle;
    const KvmDeviceInfo info = plug(vt::tovrin3Spec(), handle);
    EXPECT_EQ(kvm::sys.use_count(), 0);
    {
        HidApiKvmDevice first(nullptr, kvm::sys);
        HidApiKvmDevice second(nullptr, kvm::sys);
        EXPECT_EQ(kvm::sys.use_count(), 2);
        ASSERT_TRUE(first.open(info));
    }
    EXPECT_EQ(kvm::sys.use_count(), 0);
}

// Catches an open that goes on when the library did not start: hidapi would
// quietly start a context of its own that nothing ends.
TEST_F(HidOpen, OpenFailsWithoutTheLibrary)
{
    int handle;
    const KvmDeviceInfo info = plug(vt::tovrin3Spec(), handle);
    HidApiKvmDevice dev(nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dev.open(info));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("HID library not started\n"), std::string::npos) << err;
    EXPECT_FALSE(dev.sendKeyboardReport(keyboard(0, 4)));
}

// Catches an operation that reaches hidapi with no handle (a crash) or
// succeeds on a closed device, and a frame request without parent.
TEST(HidApiKvmDeviceClosed, EveryOperationFails)
{
    HidApiKvmDevice dev(nullptr, kvm::sys);
    KvmInputScreenResolutionReport r{7, 8, 9};
    std::string version = "x";
    KvmSamplePtr frame;
    EXPECT_FALSE(dev.sendKeyboardReport(KvmKeyboardReport{}));
    EXPECT_FALSE(dev.sendMouseReport(KvmMouseReport{}));
    EXPECT_FALSE(dev.sendTouchReport(KvmTouchReport{}));
    EXPECT_FALSE(dev.sendTouchTypeReport(KvmTouchTypeReport{}));
    EXPECT_FALSE(dev.sendReenumerateSlaveReport());
    EXPECT_FALSE(dev.getSizeReport(r));
    EXPECT_EQ(r.width, 7);
    EXPECT_FALSE(dev.getFirmwareVersion(version));
    EXPECT_EQ(version, "x");
    EXPECT_FALSE(dev.getVideoFrame(frame, 0, 0));
}

} // namespace

VTOVRIN_TEST_MAIN()

// The composite device and its video function against the virtual Tovrin 3:
// open, stream, scale, padding, read timeout, stop flag, faulty buffers,
// unplug, and reports sent while frames flow on another thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <sys/resource.h>

#include "hidapiv4l2kvmdevice.h"
#include "velmo/reference_scale.h"
#include "vt_screen.h"
#include "vtovrin_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int countOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// Whether an unscaled ARGB frame shows the virtual screen's colour bars where
// the screen draws them (at the largest even size within the frame). Two rows
// per bar: a sheared or misplaced plane moves or tints the lower one.
::testing::AssertionResult showsColourBars(const KvmSample &frame, uint64_t signal)
{
    const int w = int(frame.width()), h = int(frame.height());
    const vt::ScreenLayout layout = vt::screenLayout(w & ~1, h & ~1, signal);
    for (int i = 0; i < vt::kBarCount; ++i) {
        const vt::Rect r = vt::barRect(layout, i);
        const vt::Rgb want = vt::kBarColours[i];
        for (int y : {r.y + r.h / 4, r.y + r.h * 3 / 4}) {
            const int x = r.x + r.w / 2;
            const uint8_t *px = frame.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
            auto near = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= 24; };
            if (!near(px[2], want.r) || !near(px[1], want.g) || !near(px[0], want.b))
                return ::testing::AssertionFailure()
                       << "bar " << i << " at " << x << "," << y << " is " << int(px[2]) << ","
                       << int(px[1]) << "," << int(px[0]) << ", not " << int(want.r) << ","
                       << int(want.g) << "," << int(want.b);
        }
    }
    return ::testing::AssertionSuccess();
}

KvmVideoFormat yuyv1080p60()
{
    KvmVideoFormat hint;
    hint.width = 1920;
    hint.height = 1080;
    hint.mediaFormat = int32_t(KVM_PIX_FMT_YUYV);
    hint.fps = 60;
    return hint;
}

// Restores TOVRIN3_READ_TIMEOUT when a test ends.
class ReadTimeoutEnv
{
public:
    explicit ReadTimeoutEnv(const char *value)
    {
        if (value)
            ::setenv("TOVRIN3_READ_TIMEOUT", value, 1);
        else
            ::unsetenv("TOVRIN3_READ_TIMEOUT");
    }
    ~ReadTimeoutEnv() { ::unsetenv("TOVRIN3_READ_TIMEOUT"); }
};

class Composite : public VirtualTovrinTest
{
protected:
    void SetUp() override
    {
        VirtualTovrinTest::SetUp();
        ::unsetenv("TOVRIN3_READ_TIMEOUT");
        m_info = plug(m_handle);
        m_state = m_tb->state(m_handle);
        ASSERT_NE(m_state, nullptr);
        m_dev = kvm::create();
    }
    void TearDown() override
    {
        m_dev.reset();
        VirtualTovrinTest::TearDown();
    }

    void openStreaming()
    {
        KvmVideoFormat hint = yuyv1080p60();
        ASSERT_TRUE(m_dev->open(m_info, hint));
        ASSERT_EQ(hint.width, 1920u);
        ASSERT_EQ(hint.height, 1080u);
        ASSERT_EQ(uint32_t(hint.mediaFormat), uint32_t(KVM_PIX_FMT_YUYV));
    }

    // One frame request; the sample types are the device layer's own.
    bool frame(uint64_t w, uint64_t h, KvmSamplePtr &out, KvmSamplePtr *original = nullptr)
    {
        return m_dev->getVideoFrame(out, w, h, original);
    }

    KvmDeviceInfo m_info;
    int m_handle = -1;
    vt::SharedState *m_state = nullptr;
    std::unique_ptr<KvmDevice> m_dev;
};

// Catches an unconverted or unscaled frame, an unscaled frame that shares the
// displayed frame's memory, and a displayed frame that is not the box scale of
// the unscaled one.
TEST_F(Composite, StreamsConvertedFramesAndScalesThemToTheViewport)
{
    openStreaming();
    KvmSamplePtr shown, original;
    ASSERT_TRUE(frame(0, 0, shown, &original));
    ASSERT_TRUE(shown && original);
    EXPECT_EQ(shown->width(), 1920u);
    EXPECT_EQ(shown->height(), 1080u);
    EXPECT_EQ(shown->format(), KvmSampleFormat::Argb32);
    EXPECT_NE(shown->data(), original->data());
    ASSERT_EQ(shown->size(), original->size());
    EXPECT_EQ(0, std::memcmp(shown->data(), original->data(), shown->size()));

    ASSERT_TRUE(frame(1280, 720, shown, &original));
    ASSERT_TRUE(shown && original);
    EXPECT_EQ(shown->width(), 1280u);
    EXPECT_EQ(shown->height(), 720u);
    EXPECT_EQ(shown->lineSize(), 5120u);
    EXPECT_EQ(shown->size(), 3686400u);
    EXPECT_EQ(original->width(), 1920u);
    EXPECT_EQ(original->height(), 1080u);

    std::vector<uint8_t> expected(shown->size());
    reference::scaleArgb(original->data(), 1920, 1080, expected.data(), 1280 * 4, 1280, 720);
    EXPECT_EQ(0, std::memcmp(shown->data(), expected.data(), expected.size()));
    // The target's screen is not one flat colour.
    const uint32_t *px = reinterpret_cast<const uint32_t *>(original->data());
    EXPECT_NE(std::count(px, px + 1920 * 1080, px[0]), 1920 * 1080);
}

// Catches a viewport that rounds to nothing being scaled (libyuv rejects a
// zero size) or reported as a failure, which the caller treats as the end.
TEST_F(Composite, ViewportRoundingToZeroIsWrongFrameSize)
{
    openStreaming();
    KvmSamplePtr shown;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(frame(1, 1, shown));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(shown);
    EXPECT_TRUE(contains(err, "Wrong frame size: 1920x1080 -> 1x0\n")) << err;
}

struct PaddingCase
{
    uint16_t width, height;
    uint8_t flags;
    uint64_t viewportWidth, viewportHeight, outWidth, outHeight;
};

class CompositePadding : public Composite, public ::testing::WithParamInterface<PaddingCase>
{
};

// Catches a size report that does not reach the frame path, or a frame path
// that ignores the padding flag (the picture would not fill the viewport).
TEST_P(CompositePadding, ScalesAroundThePicture)
{
    const PaddingCase &c = GetParam();
    openStreaming();
    m_tb->setSignal(m_handle, c.width, c.height, c.flags);
    KvmInputScreenResolutionReport report{};
    ASSERT_TRUE(m_dev->getSizeReport(report));
    EXPECT_EQ(report.width, c.width);
    KvmSamplePtr shown;
    ASSERT_TRUE(frame(c.viewportWidth, c.viewportHeight, shown));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width(), c.outWidth);
    EXPECT_EQ(shown->height(), c.outHeight);
}

INSTANTIATE_TEST_SUITE_P(Reports, CompositePadding,
                         ::testing::Values(PaddingCase{1280, 1024, 1, 675, 540, 960, 540},
                                           PaddingCase{1280, 1024, 1, 1350, 1080, 1920, 1080},
                                           PaddingCase{1280, 1024, 0, 960, 540, 960, 540},
                                           PaddingCase{1920, 1080, 1, 960, 540, 960, 540}));

struct GeometryMode
{
    const char *name;
    uint32_t code;
    uint16_t width, height;
};

void PrintTo(const GeometryMode &m, std::ostream *os)
{
    *os << m.name;
}

class CompositeOddSizes : public Composite, public ::testing::WithParamInterface<GeometryMode>
{
};

// Catches odd frame sizes that are converted with the chroma of an even size
// (the planes then sit at the wrong offsets or strides and the colours or the
// picture's rows come out wrong), or that are read past the frame.
TEST_P(CompositeOddSizes, StreamsTheModeWithItsColours)
{
    const GeometryMode &c = GetParam();
    m_state->profile.store(uint32_t(vt::VideoProfile::OddSizes));
    KvmDeviceInfo info;
    for (const KvmDeviceInfo &d : kvm::scan())
        if (d.video.scanPath == m_info.video.scanPath)
            info = d;
    KvmVideoFormat hint;
    hint.width = c.width;
    hint.height = c.height;
    hint.mediaFormat = int32_t(c.code);
    hint.fps = 60;
    ASSERT_TRUE(m_dev->open(info, hint));
    ASSERT_EQ(hint.width, c.width);
    ASSERT_EQ(hint.height, c.height);
    ASSERT_EQ(uint32_t(hint.mediaFormat), c.code);

    KvmSamplePtr shown, original;
    ASSERT_TRUE(frame(0, 0, shown, &original));
    ASSERT_TRUE(shown && original);
    EXPECT_EQ(original->width(), c.width);
    EXPECT_EQ(original->height(), c.height);
    if (c.width >= 64) {
        EXPECT_TRUE(showsColourBars(*original, m_state->signal.load()));
    }
    ASSERT_TRUE(frame(c.width / 2 + 1, c.height / 2 + 1, shown));
    EXPECT_TRUE(shown);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CompositeOddSizes,
    ::testing::Values(GeometryMode{"Yu12_1920x1081", KVM_PIX_FMT_YU12, 1920, 1081},
                      GeometryMode{"Yu12_720x487", KVM_PIX_FMT_YU12, 720, 487},
                      GeometryMode{"Yu12_1x1", KVM_PIX_FMT_YU12, 1, 1},
                      GeometryMode{"Nv12_641x480", KVM_PIX_FMT_NV12, 641, 480},
                      GeometryMode{"Yuyv_1365x767", KVM_PIX_FMT_YUYV, 1365, 767}),
    [](const ::testing::TestParamInfo<GeometryMode> &p) { return std::string(p.param.name); });

class CompositePaddedStride : public Composite, public ::testing::WithParamInterface<uint32_t>
{
};

// Catches a driver's bytesperline that is not used: the padded rows are then
// read as packed ones and the picture shears (the bars slide sideways down
// the frame).
TEST_P(CompositePaddedStride, ConvertsWithTheDriversStride)
{
    m_state->stridePadding.store(64);
    KvmVideoFormat hint = yuyv1080p60();
    hint.mediaFormat = int32_t(GetParam());
    hint.fps = 30;
    ASSERT_TRUE(m_dev->open(m_info, hint));
    ASSERT_EQ(uint32_t(hint.mediaFormat), GetParam());
    KvmSamplePtr shown, original;
    ASSERT_TRUE(frame(0, 0, shown, &original));
    ASSERT_TRUE(original);
    EXPECT_TRUE(showsColourBars(*original, m_state->signal.load()));
}

// Catches frames compared or refreshed across layouts, or a compare that reads
// a padded plane's last row whole: frames shown at capture size are compared
// with the one before and made in its buffer, through a resolution change
// and a change of the driver's padding. The AddressSanitizer build sees a
// read past a frame; any build sees a picture that is not the new one.
TEST_P(CompositePaddedStride, ReusesFramesOnlyBetweenLikeLayouts)
{
    struct Step
    {
        uint16_t w, h;
        uint32_t padding;
    };
    for (const Step step :
         {Step{1920, 1080, 64}, Step{1280, 720, 64}, Step{1280, 720, 32}, Step{1920, 1080, 0}}) {
        m_state->stridePadding.store(step.padding);
        m_tb->setSignal(m_handle, step.w, step.h, 0);
        KvmVideoFormat hint = yuyv1080p60();
        hint.width = step.w;
        hint.height = step.h;
        hint.mediaFormat = int32_t(GetParam());
        hint.fps = 30;
        ASSERT_TRUE(m_dev->open(m_info, hint)) << step.w << "x" << step.h;
        for (int i = 0; i < 4; ++i) {
            KvmSamplePtr shown;
            ASSERT_TRUE(frame(step.w, step.h, shown)) << step.w << "x" << step.h;
            ASSERT_TRUE(shown);
            ASSERT_EQ(shown->width(), step.w);
            ASSERT_EQ(shown->height(), step.h);
            EXPECT_TRUE(showsColourBars(*shown, m_state->signal.load()))
                << step.w << "x" << step.h << " +" << step.padding << " frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, CompositePaddedStride,
                         ::testing::Values(uint32_t(KVM_PIX_FMT_YUYV), uint32_t(KVM_PIX_FMT_YU12),
                                           uint32_t(KVM_PIX_FMT_NV12)),
                         [](const ::testing::TestParamInfo<uint32_t> &p) {
                             return fcc2s(p.param);
                         });

struct TimeoutCase
{
    const char *name;
    const char *value;
    int minMs;
    int diagnostics;
};

class CompositeReadTimeout : public Composite, public ::testing::WithParamInterface<TimeoutCase>
{
};

// Catches a request that waits for ever without frames, ends before the
// timeout, or stops the capture (or floods the log) on a malformed setting.
TEST_P(CompositeReadTimeout, EndsTheRequestInTime)
{
    const TimeoutCase &c = GetParam();
    openStreaming();
    m_tb->setSignal(m_handle, 0, 0, 0);
    KvmSamplePtr shown;
    // Let frames already captured drain.
    vt::Testbed::waitFor([&] {
        const auto t0 = Clock::now();
        ReadTimeoutEnv quick("300");
        testing::internal::CaptureStderr();
        const bool got = frame(0, 0, shown);
        testing::internal::GetCapturedStderr();
        return !got && Clock::now() - t0 >= milliseconds(250);
    });

    ReadTimeoutEnv env(c.value);
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    const bool got = frame(0, 0, shown);
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got);
    // No upper bound: a loaded machine may run the request late. One that
    // never ends fails on the test's own timeout.
    EXPECT_GE(ms, c.minMs);
    EXPECT_TRUE(contains(err, "V4L2 interrupt handler: timeout\n")) << err;
    EXPECT_EQ(countOf(err, "TOVRIN3_READ_TIMEOUT"), c.diagnostics) << err;

    // The capture goes on once the signal is back.
    m_tb->setSignal(m_handle, 1920, 1080, 0);
    EXPECT_TRUE(frame(0, 0, shown));
}

INSTANTIATE_TEST_SUITE_P(Settings, CompositeReadTimeout,
                         ::testing::Values(TimeoutCase{"Ms500", "500", 500, 0},
                                           TimeoutCase{"Unset", nullptr, 2000, 0},
                                           TimeoutCase{"NotANumber", "2s", 2000, 1}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &param) {
                             return std::string(param.param.name);
                         });

// Catches an open that replaces the capture device under a request still
// waiting on it instead of ending that request through the stop flag.
TEST_F(Composite, ConcurrentOpenEndsAWaitingRequest)
{
    openStreaming();
    m_tb->setSignal(m_handle, 0, 0, 0);
    std::atomic<bool> waiting{false};
    std::atomic<bool> result{true};
    std::atomic<bool> drained{false};
    std::atomic<bool> watched{false};
    std::optional<ReadTimeoutEnv> slow;
    std::thread video([&] {
        KvmSamplePtr shown;
        // Drain what was captured before the signal went away (the last
        // request ends by the usual read timeout).
        while (frame(0, 0, shown)) {
        }
        drained = true;
        while (!watched.load())
            std::this_thread::yield();
        // Then a read timeout far longer than the open: a request that ended
        // by it says so on stderr.
        slow.emplace("20000");
        waiting = true;
        result = frame(0, 0, shown);
    });
    const bool wasDrained = vt::Testbed::waitFor([&] { return drained.load(); });
    // Only the waiting request's lines are read.
    testing::internal::CaptureStderr();
    watched = true;
    ASSERT_TRUE(wasDrained);
    ASSERT_TRUE(vt::Testbed::waitFor([&] { return waiting.load(); }));
    KvmVideoFormat hint = yuyv1080p60();
    const bool reopened = m_dev->open(m_info, hint);
    video.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reopened);
    EXPECT_FALSE(result.load());
    EXPECT_FALSE(contains(err, "V4L2 interrupt handler: timeout"))
        << "ended by the read timeout, not by the stop flag: " << err;
    EXPECT_TRUE(contains(err, "doGetVideoFrame: interrupt callback non zero status detected"))
        << err;

    m_tb->setSignal(m_handle, 1920, 1080, 0);
    KvmSamplePtr shown;
    EXPECT_TRUE(frame(0, 0, shown));
}

// Catches a buffer with the error flag that is delivered, dropped without
// being re-queued (the stream then starves) or ends the request.
TEST_F(Composite, ErrorFlaggedBufferIsSkipped)
{
    openStreaming();
    KvmSamplePtr shown;
    ASSERT_TRUE(frame(0, 0, shown));
    m_state->errorBuffers.store(3);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        shown.reset();
        EXPECT_TRUE(frame(640, 360, shown)) << "frame " << i;
        EXPECT_TRUE(shown);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "Buffer contains corrupted data: "), 3) << err;
}

// Catches a driver's bytesperline taken whatever its size: rows that far apart
// overflow libyuv's int strides and make every frame gigabytes.
TEST_F(Composite, HugeStrideFailsTheOpen)
{
    m_state->stridePadding.store(70000);
    KvmVideoFormat hint = yuyv1080p60();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_dev->open(m_info, hint));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "bytes per line 73840 is above 65536")) << err;

    m_state->stridePadding.store(0);
    openStreaming();
    KvmSamplePtr shown;
    EXPECT_TRUE(frame(0, 0, shown));
}

// Catches a buffer whose bytesused is short of the frame that is converted
// anyway (its tail is whatever the buffer held before), or that is dropped
// without being re-queued, or that ends the request.
TEST_F(Composite, ShortBufferIsSkipped)
{
    openStreaming();
    KvmSamplePtr shown;
    ASSERT_TRUE(frame(0, 0, shown));
    m_state->shortBuffers.store(3);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        shown.reset();
        EXPECT_TRUE(frame(640, 360, shown)) << "frame " << i;
        EXPECT_TRUE(shown);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "Buffer too short for the frame: 2073600 bytes used"), 3) << err;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMO_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMO_SANITIZED_ALLOCATOR 1
#endif

// Not built under the sanitizers: their allocators end the process on a
// failed new instead of throwing.
#ifndef VELMO_SANITIZED_ALLOCATOR
// Lowers the soft limit of the process's address space, then puts it back.
class AddressSpaceLimit
{
public:
    explicit AddressSpaceLimit(uint64_t bytes)
    {
        m_ok = ::getrlimit(RLIMIT_AS, &m_old) == 0;
        if (!m_ok)
            return;
        rlimit lower = m_old;
        if (lower.rlim_cur == RLIM_INFINITY || lower.rlim_cur > bytes)
            lower.rlim_cur = rlim_t(bytes);
        ::setrlimit(RLIMIT_AS, &lower);
    }
    ~AddressSpaceLimit()
    {
        if (m_ok)
            ::setrlimit(RLIMIT_AS, &m_old);
    }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

private:
    rlimit m_old{};
    bool m_ok = false;
};

// Catches an allocation failure on the video thread that ends the process
// (an uncaught std::bad_alloc) instead of the one frame: a viewport of a
// million pixels each way asks for terabytes for the scaled frame.
TEST_F(Composite, FailedAllocationLosesOneFrame)
{
    // With overcommit_memory 1 the kernel grants any size; a bound on the
    // address space refuses the terabytes as an ordinary kernel does.
    const AddressSpaceLimit limit(uint64_t(64) << 30);
    openStreaming();
    KvmSamplePtr shown, original;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(frame(uint64_t(1) << 20, uint64_t(1) << 20, shown, &original));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(shown);
    EXPECT_FALSE(original);
    EXPECT_TRUE(contains(err, "No memory for a 1920x1080 -> 1048576x589824 frame, skipped")) << err;
    ASSERT_TRUE(frame(0, 0, shown));
    EXPECT_TRUE(shown);
}
#endif

// Catches a request that hangs or reports a frame after the device is gone,
// and a teardown that crashes on a dead node.
TEST_F(Composite, UnplugFailsTheRequest)
{
    openStreaming();
    KvmSamplePtr shown;
    ASSERT_TRUE(frame(0, 0, shown));
    // A read timeout far longer than the test: a request that waits for it
    // instead of seeing the node gone says so on stderr.
    ReadTimeoutEnv slow("20000");
    m_tb->unplug(m_handle);
    testing::internal::CaptureStderr();
    bool got = true;
    for (int i = 0; i < 3 && got; ++i) // at most the frames already captured
        got = frame(0, 0, shown);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got);
    EXPECT_FALSE(contains(err, "V4L2 interrupt handler: timeout")) << err;
    testing::internal::CaptureStderr();
    m_dev.reset();
    testing::internal::GetCapturedStderr();
}

// Catches an open that touches the video node when the HID function failed.
TEST_F(Composite, HidFailureLeavesVideoUntouched)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.port = "7";
    spec.hidInterfaces = 0;
    const int handle = m_tb->plug(spec);
    ASSERT_GE(handle, 0);
    KvmDeviceInfo info = m_info;
    info.video.path = info.video.scanPath = m_tb->videoNode(handle);
    char locator[16];
    std::snprintf(locator, sizeof(locator), "%04x:%04x:%02x", 3u, unsigned(m_tb->devnum(handle)),
                  3u);
    info.keyboard = info.mouse = info.touch = info.feature = locator;

    auto dev = kvm::create();
    testing::internal::CaptureStderr();
    KvmVideoFormat hint = yuyv1080p60();
    EXPECT_FALSE(dev->open(info, hint));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "Can't open KVM HID sub-device\n")) << err;
    EXPECT_FALSE(contains(err, "Can't open KVM UVC sub-device")) << err;
    EXPECT_FALSE(contains(err, "Request Hint")) << err;
    EXPECT_EQ(m_tb->state(handle)->streamingOpens.load(), 0u);
    KvmSamplePtr shown;
    EXPECT_FALSE(dev->getVideoFrame(shown, 0, 0));
}

// Catches a video failure that closes the HID function, and a skipVideo open
// that starts a capture anyway.
TEST_F(Composite, HidStaysUsableWithoutVideo)
{
    KvmDeviceInfo broken = m_info;
    broken.video.path = "/dev/video97";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_dev->open(broken));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "Can't open KVM UVC sub-device\n")) << err;
    EXPECT_TRUE(m_dev->sendKeyboardReport(KvmKeyboardReport{}));
    m_dev.reset(); // the HID interface is claimed by one handle at a time

    auto firmwareOnly = kvm::create();
    ASSERT_TRUE(firmwareOnly->open(m_info, true));
    std::string version;
    EXPECT_TRUE(firmwareOnly->getFirmwareVersion(version));
    EXPECT_EQ(version, "3.2.1");
    EXPECT_EQ(m_state->streamingOpens.load(), 0u);
    KvmSamplePtr shown;
    EXPECT_FALSE(firmwareOnly->getVideoFrame(shown, 0, 0));
}

// Catches a report routed nowhere before the composite is opened.
TEST(CompositeClosed, ReportsFailAndDevicesShareOneHidLibrary)
{
    const long before = kvm::sys.use_count();
    auto a = kvm::create();
    auto b = kvm::create();
    EXPECT_EQ(kvm::sys.use_count(), before + 2);
    EXPECT_FALSE(a->sendKeyboardReport(KvmKeyboardReport{}));
    KvmInputScreenResolutionReport r{};
    EXPECT_FALSE(a->getSizeReport(r));
    KvmSamplePtr shown;
    EXPECT_FALSE(a->getVideoFrame(shown, 0, 0));
    a.reset();
    b.reset();
    EXPECT_EQ(kvm::sys.use_count(), before);
}

// Catches a cached input resolution torn between the worker's size reads and
// the video thread's frames (run under ThreadSanitizer), and statistics that
// do not come after 60 frames.
TEST_F(Composite, ReportsAndFramesOnTwoThreads)
{
    openStreaming();
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::atomic<int> oddSizes{0};
    testing::internal::CaptureStderr();
    std::thread video([&] {
        KvmSamplePtr shown, original;
        while (!stop && frames < 60) {
            if (!frame(675, 540, shown, &original))
                continue;
            ++frames;
            const bool padded = shown->width() == 960 && shown->height() == 540;
            const bool plain = shown->width() == 675 && shown->height() == 379;
            if (!padded && !plain)
                ++oddSizes;
        }
    });
    int round = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    while (frames < 60 && Clock::now() < giveUp) {
        const bool padded = (++round % 2) == 0;
        m_tb->setSignal(m_handle, padded ? 1280 : 1920, padded ? 1024 : 1080, padded ? 1 : 0);
        KvmInputScreenResolutionReport r{};
        EXPECT_TRUE(m_dev->getSizeReport(r));
        KvmKeyboardReport k{};
        k.keys[0] = 0x04;
        EXPECT_TRUE(m_dev->sendKeyboardReport(k));
        EXPECT_TRUE(m_dev->sendKeyboardReport(KvmKeyboardReport{}));
        KvmMouseReport mouse{};
        mouse.dx = 1;
        EXPECT_TRUE(m_dev->sendMouseReport(mouse));
    }
    stop = true;
    video.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames.load(), 60);
    EXPECT_EQ(oddSizes.load(), 0);
    EXPECT_GT(round, 2);
    EXPECT_EQ(countOf(err, "Getting video time: "), 1) << err;
    EXPECT_EQ(countOf(err, "   02Scale: "), 1) << err;
    EXPECT_EQ(countOf(err, "   03Total: "), 1) << err;
}

// Catches an open that replaces the capture device under a frame request that
// is starting or running on another thread (the device pointer, its interrupt
// handler and its buffers read while the open sets them up). Run under
// ThreadSanitizer, which reports any such overlap; here, a crash or a request
// that never again delivers frames.
TEST_F(Composite, ReopenWhileFramesAreRequested)
{
    openStreaming();
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    testing::internal::CaptureStderr();
    std::thread video([&] {
        KvmSamplePtr shown, original;
        while (!stop) {
            shown.reset();
            if (frame(640, 360, shown, &original) && shown)
                ++frames;
        }
    });
    for (int i = 0; i < 4; ++i) {
        KvmVideoFormat hint = yuyv1080p60();
        EXPECT_TRUE(m_dev->open(m_info, hint)) << "reopen " << i;
        const int before = frames.load();
        EXPECT_TRUE(vt::Testbed::waitFor([&] { return frames.load() > before; }))
            << "no frame after reopen " << i;
    }
    stop = true;
    video.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_state->streamingOpens.load(), 1u);
}

// Catches a stop that leaves a request waiting for a frame until the read
// timeout (here ten minutes; the test's bound is far below that), and a stop
// that is forgotten by the next request.
TEST_F(Composite, StopVideoEndsAWaitingRequest)
{
    openStreaming();
    ReadTimeoutEnv env("600000");
    m_tb->setSignal(m_handle, 0, 0, 0);
    std::atomic<bool> waiting{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> result{true};
    testing::internal::CaptureStderr();
    std::thread video([&] {
        KvmSamplePtr shown;
        // Drain what was captured before the signal went away; a frame
        // request waits at most 500 ms before it looks at the timeout.
        ReadTimeoutEnv quick("300");
        while (frame(0, 0, shown)) {
        }
        ::setenv("TOVRIN3_READ_TIMEOUT", "600000", 1);
        waiting = true;
        result = frame(0, 0, shown);
        ended = true;
    });
    ASSERT_TRUE(vt::Testbed::waitFor([&] { return waiting.load(); }));
    m_dev->stopVideo();
    const bool endedInTime =
        vt::Testbed::waitFor([&] { return ended.load(); }, std::chrono::seconds(10));
    if (!endedInTime) // let the request end anyway, so the test can report
        ::setenv("TOVRIN3_READ_TIMEOUT", "1", 1);
    video.join();
    KvmSamplePtr shown;
    EXPECT_FALSE(frame(0, 0, shown)) << "a request after the stop waits again";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(endedInTime);
    EXPECT_FALSE(result.load());
    // Only the drain ends by the timeout.
    EXPECT_EQ(countOf(err, "V4L2 interrupt handler: timeout"), 1) << err;

    // The next open clears the stop.
    m_tb->setSignal(m_handle, 1920, 1080, 0);
    openStreaming();
    EXPECT_TRUE(vt::Testbed::waitFor([&] { return frame(0, 0, shown) && shown; }));
}

// Catches a driver that grants too few buffers ending the process from the
// thread that opens (the program must end through its GUI thread after telling
// the user), a failure without a reason, and buffers left mapped or requested
// so that the next open fails.
TEST_F(Composite, TooFewBuffersFailsTheOpenWithAReason)
{
    m_state->maxBuffers.store(1);
    testing::internal::CaptureStderr();
    KvmVideoFormat hint = yuyv1080p60();
    const bool opened = m_dev->open(m_info, hint);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_TRUE(contains(err, "Insufficient buffer memory on " + m_info.video.path)) << err;
    EXPECT_TRUE(contains(err, "Can't open KVM UVC sub-device")) << err;
    EXPECT_FALSE(m_dev->fatalError().empty());
    EXPECT_EQ(m_state->streamingOpens.load(), 0u);

    m_state->maxBuffers.store(0);
    openStreaming();
    EXPECT_TRUE(m_dev->fatalError().empty());
    KvmSamplePtr shown;
    EXPECT_TRUE(vt::Testbed::waitFor([&] { return frame(0, 0, shown) && shown; }));
}

} // namespace

VTOVRIN_TEST_MAIN()

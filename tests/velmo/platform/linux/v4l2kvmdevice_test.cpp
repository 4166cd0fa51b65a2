// Parts of the video function that need no device: the choice of the capture
// mode, the read timeout setting, the frame sample, and the teardown of a
// capture device that never streamed.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "v4l2kvmdevice.h"

namespace {

KvmVideoFormat mode(uint64_t w, uint64_t h, uint32_t code, double fps)
{
    KvmVideoFormat f;
    f.width = w;
    f.height = h;
    f.mediaFormat = int32_t(code);
    f.fps = fps;
    f.fps_den = 1;
    f.fps_num = uint64_t(fps);
    return f;
}

struct ChoiceCase
{
    const char *name;
    std::deque<KvmVideoFormat> formats;
    KvmVideoFormat hint;
    std::optional<KvmVideoFormat> expected;
};

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class FormatChoice : public ::testing::TestWithParam<ChoiceCase>
{
};

// Catches a stage that filters the wrong list (F instead of the candidates),
// a tie that does not keep the earlier mode, or a default hint that picks a
// low-quality code or rate.
TEST_P(FormatChoice, PicksTheModeOfTheTable)
{
    const ChoiceCase &c = GetParam();
    const auto chosen = kvm::chooseVideoFormat(c.formats, c.hint);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value());
    if (!chosen)
        return;
    EXPECT_EQ(chosen->width, c.expected->width);
    EXPECT_EQ(chosen->height, c.expected->height);
    EXPECT_EQ(chosen->mediaFormat, c.expected->mediaFormat);
    EXPECT_EQ(chosen->fps, c.expected->fps);
}

const std::deque<KvmVideoFormat> threeModes = {
    mode(1920, 1080, KVM_PIX_FMT_NV12, 60),
    mode(1920, 1080, KVM_PIX_FMT_YUYV, 30),
    mode(1280, 720, KVM_PIX_FMT_YUYV, 60),
};
const std::deque<KvmVideoFormat> discovered = {
    mode(1920, 1080, KVM_PIX_FMT_YU12, 30), mode(1280, 720, KVM_PIX_FMT_YU12, 60),
    mode(1920, 1080, KVM_PIX_FMT_NV12, 30), mode(1280, 720, KVM_PIX_FMT_NV12, 60),
    mode(1920, 1080, KVM_PIX_FMT_YUYV, 30), mode(1280, 720, KVM_PIX_FMT_YUYV, 60),
};

INSTANTIATE_TEST_SUITE_P(
    Table, FormatChoice,
    ::testing::Values(
        ChoiceCase{"HintYuyv60AgainstThree", threeModes, mode(1920, 1080, KVM_PIX_FMT_YUYV, 60),
                   mode(1920, 1080, KVM_PIX_FMT_YUYV, 30)},
        ChoiceCase{"NearestSizeWins",
                   {mode(1280, 720, KVM_PIX_FMT_YUYV, 60), mode(800, 600, KVM_PIX_FMT_YUYV, 60)},
                   mode(1000, 650, KVM_PIX_FMT_YUYV, 60),
                   mode(800, 600, KVM_PIX_FMT_YUYV, 60)},
        ChoiceCase{"EqualWeightsKeepTheFirst",
                   {mode(1280, 720, KVM_PIX_FMT_YUYV, 60), mode(800, 600, KVM_PIX_FMT_YUYV, 60)},
                   mode(1000, 700, KVM_PIX_FMT_YUYV, 60),
                   mode(1280, 720, KVM_PIX_FMT_YUYV, 60)},
        ChoiceCase{"DefaultHintTakesHighestBppThenRate", discovered, KvmVideoFormat{},
                   mode(1280, 720, KVM_PIX_FMT_YUYV, 60)},
        ChoiceCase{"UnknownCodeFallsToYuyv", discovered, mode(1920, 1080, KVM_PIX_FMT_BA24, 30),
                   mode(1920, 1080, KVM_PIX_FMT_YUYV, 30)},
        ChoiceCase{"MatchingCodeAndRate", discovered, mode(1280, 720, KVM_PIX_FMT_NV12, 60),
                   mode(1280, 720, KVM_PIX_FMT_NV12, 60)},
        ChoiceCase{"NoRatesKnownKeepsFirstOfCode",
                   {mode(640, 480, KVM_PIX_FMT_NV12, 0), mode(800, 600, KVM_PIX_FMT_YUYV, 0),
                    mode(1024, 768, KVM_PIX_FMT_YUYV, 0)},
                   KvmVideoFormat{},
                   mode(800, 600, KVM_PIX_FMT_YUYV, 0)},
        ChoiceCase{
            "EmptyListChoosesNothing", {}, mode(1920, 1080, KVM_PIX_FMT_YUYV, 60), std::nullopt},
        // Catches a device that lists a huge mode and gets it chosen: every
        // frame would then take gigabytes on the video thread.
        ChoiceCase{"ModeAbove8KIsNeverChosen",
                   {mode(16384, 16384, KVM_PIX_FMT_YUYV, 60),
                    mode(8193, 1080, KVM_PIX_FMT_YUYV, 60), mode(1920, 1080, KVM_PIX_FMT_YUYV, 30)},
                   mode(16384, 16384, KVM_PIX_FMT_YUYV, 60),
                   mode(1920, 1080, KVM_PIX_FMT_YUYV, 30)},
        ChoiceCase{"OnlyModesAbove8KChoosesNothing",
                   {mode(65535, 65535, KVM_PIX_FMT_YUYV, 60)},
                   KvmVideoFormat{},
                   std::nullopt}),
    [](const ::testing::TestParamInfo<ChoiceCase> &param) {
        return std::string(param.param.name);
    });

struct TimeoutCase
{
    const char *value; // nullptr: unset
    int64_t ms;
    bool malformed;
};

class ReadTimeout : public ::testing::TestWithParam<TimeoutCase>
{
};

// Catches a malformed or huge TOVRIN3_READ_TIMEOUT that throws, wraps to a tiny
// timeout, or is taken silently instead of falling back to 2000 ms.
TEST_P(ReadTimeout, ParsesOrFallsBack)
{
    const TimeoutCase &c = GetParam();
    bool malformed = !c.malformed;
    EXPECT_EQ(kvm::readTimeoutFromValue(c.value, malformed).count(), c.ms);
    EXPECT_EQ(malformed, c.malformed);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadTimeout,
    ::testing::Values(TimeoutCase{nullptr, 2000, false}, TimeoutCase{"0", 2000, false},
                      TimeoutCase{"500", 500, false}, TimeoutCase{"4294967295", 4294967295, false},
                      TimeoutCase{"4294967296", 2000, true},
                      TimeoutCase{"99999999999999999999999", 2000, true},
                      TimeoutCase{"", 2000, true}, TimeoutCase{"500ms", 2000, true},
                      TimeoutCase{"-5", 2000, true}, TimeoutCase{" 500", 2000, true},
                      TimeoutCase{"abc", 2000, true}));

// Catches a copy that shares the buffer or copies too little, and a move that
// leaves the source owning (and later freeing) the bytes.
TEST(V4l2KvmSample, CopyIsDeepAndMoveTransfers)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    V4l2KvmSample a(KVM_PIX_FMT_BA24, 2, 1, bytes, sizeof(bytes));
    ASSERT_EQ(a.size(), 8u);
    V4l2KvmSample b(a);
    ASSERT_NE(b.data(), a.data());
    EXPECT_EQ(0, std::memcmp(b.data(), bytes, 8));

    int released = 0;
    uint8_t lent[8] = {};
    {
        V4l2KvmSample lender(KVM_PIX_FMT_BA24, 2, 1, lent, 999, [&](uint8_t *p) {
            EXPECT_EQ(p, lent);
            ++released;
        });
        EXPECT_EQ(lender.size(), 8u) << "the byte count of a lent buffer is not its size";
        V4l2KvmSample moved(std::move(lender));
        EXPECT_EQ(lender.data(), nullptr);
        EXPECT_EQ(moved.data(), lent);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

struct LayoutCase
{
    uint32_t code;
    size_t size, line0, planes, line1, offset1;
    KvmSampleFormat format;
};

class SampleLayout : public ::testing::TestWithParam<LayoutCase>
{
};

// Catches wrong row sizes or plane offsets for a code (a 4:2:0 chroma plane at
// the wrong place converts to a colour cast).
TEST_P(SampleLayout, RowsAndPlanesFollowTheCode)
{
    const LayoutCase &c = GetParam();
    V4l2KvmSample s(c.code, 8, 4);
    EXPECT_EQ(s.size(), c.size);
    EXPECT_EQ(s.lineSize(), c.line0);
    EXPECT_EQ(s.planes(), c.planes);
    EXPECT_EQ(s.format(), c.format);
    if (c.planes > 1) {
        EXPECT_EQ(s.lineSize(1), c.line1);
        EXPECT_EQ(s.data(1) - s.data(0), ptrdiff_t(c.offset1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SampleLayout,
    ::testing::Values(LayoutCase{KVM_PIX_FMT_YU12, 48, 8, 3, 4, 32, KvmSampleFormat::Rgb24},
                      LayoutCase{KVM_PIX_FMT_NV12, 48, 8, 2, 8, 32, KvmSampleFormat::Rgb24},
                      LayoutCase{KVM_PIX_FMT_YUYV, 64, 16, 1, 0, 0, KvmSampleFormat::Rgb24},
                      LayoutCase{KVM_PIX_FMT_RGB3, 96, 24, 1, 0, 0, KvmSampleFormat::Rgb24},
                      LayoutCase{KVM_PIX_FMT_BA24, 128, 32, 1, 0, 0, KvmSampleFormat::Argb32},
                      LayoutCase{0x4745504a, 0, 0, 0, 0, 0, KvmSampleFormat::Rgb24}));

struct TeardownCase
{
    const char *name;
    const char *path;
    bool open;                  // call openDevice
    bool init;                  // then initDevice
    const char *openDiagnostic; // what the failed step says; nullptr: nothing
};

void PrintTo(const TeardownCase &c, std::ostream *os)
{
    *os << c.name;
}

class Teardown : public ::testing::TestWithParam<TeardownCase>
{
};

// Catches a teardown that stops a stream that never started or closes a
// descriptor it never had ("VIDIOC_STREAMOFF error 9", "close error 9"), and
// a failed step whose own message is lost.
TEST_P(Teardown, UndoesOnlyWhatWasDone)
{
    const TeardownCase &c = GetParam();
    auto device = std::make_unique<V4l2Device>(c.path);
    testing::internal::CaptureStderr();
    bool ok = true;
    if (c.open)
        ok = device->openDevice();
    if (ok && c.init)
        ok = device->initDevice() == 0;
    const std::string steps = testing::internal::GetCapturedStderr();
    if (c.openDiagnostic) {
        EXPECT_FALSE(ok);
        EXPECT_NE(steps.find(c.openDiagnostic), std::string::npos) << steps;
    } else {
        EXPECT_EQ(steps, "");
    }
    EXPECT_TRUE(device->fatalError().empty());

    testing::internal::CaptureStderr();
    device.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Teardown,
    ::testing::Values(TeardownCase{"NeverOpened", "/dev/video-absent", false, false, nullptr},
                      TeardownCase{"MissingNode", "/nonexistent/video9", true, false,
                                   "Cannot identify '/nonexistent/video9': 2, "},
                      TeardownCase{"NotAV4l2Node", "/dev/null", true, true,
                                   "VIDIOC_QUERYCAP error 25, "}),
    [](const ::testing::TestParamInfo<TeardownCase> &param) {
        return std::string(param.param.name);
    });

// Catches fcc2s printing the sign bit as a character instead of "-BE".
TEST(Fcc2s, MasksAndMarksBigEndian)
{
    EXPECT_EQ(fcc2s(KVM_PIX_FMT_YUYV), "YUYV");
    EXPECT_EQ(fcc2s(KVM_PIX_FMT_YUYV | 0x80000000u), "YUYV-BE");
    EXPECT_EQ(fcc2s(uint32_t(-1)), std::string("\x7f\x7f\x7f\x7f-BE"));
}

} // namespace

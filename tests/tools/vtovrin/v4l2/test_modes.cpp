// Mode enumeration and format negotiation of the simulated capture node.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "v4l2_capture.h"

namespace vttest {
namespace {

// Queries a simulated V4L2 capture node through ordinary ioctls and compares its answers with
// tables of expected values. Each test creates its own VirtualNode, and those that need another
// profile or line padding store it in the node's state before a Capture opens the path. The
// profile tests walk the node's lists into Mode values, while the format, geometry and interval
// tests set something and check what the node made of it. The checks rely on xioctl returning 0 or
// the errno value itself, not -1.
struct Mode
{
    uint32_t fourcc;
    uint32_t width;
    uint32_t height;
    uint32_t fps; // highest offered rate
    // The fourcc takes part too, so the same size and rate in another pixel format counts as a
    // different mode.
    bool operator==(const Mode &o) const
    {
        return std::tie(fourcc, width, height, fps) == std::tie(o.fourcc, o.width, o.height, o.fps);
    }
};

// GoogleTest finds this operator by argument lookup and uses it to print modes in failure
// messages, so it has to stay in the namespace of Mode.
std::ostream &operator<<(std::ostream &os, const Mode &m)
{
    // A fourcc keeps its first character in the lowest byte, so V4L2_PIX_FMT_YUV420 prints as
    // YU12. The final 0 ends the string.
    const char cc[5] = {char(m.fourcc), char(m.fourcc >> 8), char(m.fourcc >> 16),
                        char(m.fourcc >> 24), 0};
    return os << cc << ' ' << m.width << 'x' << m.height << '@' << m.fps;
}

// Enumerates as discovery does: raw formats, discrete sizes, fastest interval.
std::vector<Mode> enumerate(int fd)
{
    std::vector<Mode> out;
    v4l2_fmtdesc fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The first refused index ends the list, whatever the error. A node that refuses the query
    // outright therefore gives an empty vector, not a failure.
    for (fmt.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
        if (fmt.pixelformat != V4L2_PIX_FMT_YUV420 && fmt.pixelformat != V4L2_PIX_FMT_NV12 &&
            fmt.pixelformat != V4L2_PIX_FMT_YUYV)
            continue;
        v4l2_frmsizeenum size{};
        size.pixel_format = fmt.pixelformat;
        for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            // Stepwise sizes are passed over, so a node that has nothing else ends up with no
            // modes.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                continue;
            // The rate starts at 0 and stays there if the size has no usable discrete interval,
            // which makes a missing rate visible in the comparison.
            Mode m{fmt.pixelformat, size.discrete.width, size.discrete.height, 0};
            v4l2_frmivalenum ival{};
            ival.pixel_format = fmt.pixelformat;
            ival.width = m.width;
            ival.height = m.height;
            for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
                // An interval is seconds per frame, so the rate is denominator over numerator, cut
                // to a whole number: 1001/60000 gives 60000 / 1001 = 59. The numerator check
                // prevents a division by zero.
                if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE && ival.discrete.numerator)
                    m.fps = std::max(m.fps, ival.discrete.denominator / ival.discrete.numerator);
            }
            out.push_back(m);
        }
    }
    return out;
}

// Each size in each raw format.
std::vector<Mode> inRawFormats(const std::vector<Mode> &sizes)
{
    std::vector<Mode> out;
    // Formats form the outer loop, so all sizes in YU12 come first, then NV12, then YUYV. Vectors
    // compare in order, so the node must list its modes in this same sequence.
    for (uint32_t cc : {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV})
        for (Mode m : sizes) {
            // m is a copy, so the fourcc of 0 in the callers' size lists is only a placeholder
            // that gets replaced here.
            m.fourcc = cc;
            out.push_back(m);
        }
    return out;
}

// Four sizes in three raw formats make twelve modes. The rate is the highest one, so lower rates a
// size also offers do not appear.
std::vector<Mode> standardModes()
{
    return inRawFormats(
        {{0, 1920, 1080, 60}, {0, 1280, 720, 60}, {0, 640, 480, 60}, {0, 3840, 2160, 30}});
}

// The standard sizes and the BIOS screens, in each raw format.
std::vector<Mode> textModes()
{
    return inRawFormats({{0, 1920, 1080, 60},
                         {0, 1280, 720, 60},
                         {0, 640, 480, 60},
                         {0, 3840, 2160, 30},
                         {0, 720, 400, 60},
                         {0, 640, 400, 60}});
}

// One row per profile. The name becomes part of the test's name, so it must be unique and hold
// only characters GoogleTest accepts there.
struct ProfileCase
{
    const char *name;
    vt::VideoProfile profile;
    // In the order the node lists them; empty when discovery should find nothing usable.
    std::vector<Mode> modes;
    // Also the result expected of QUERYCAP, so 0 means the node answers and an errno value means
    // it refuses both.
    int firstFormatError;   // of ENUM_FMT index 0
    uint32_t firstSizeType; // of ENUM_FRAMESIZES index 0 of the first format, 0 when none
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase>
{
};

// Catches a node that offers other modes than the profile promises discovery
// (a missing rate, an MJPG or stepwise size leaking into the list, a query answered
// that should be refused).
TEST_P(ProfileTest, EnumeratesTheProfilesModes)
{
    const ProfileCase &c = GetParam();
    VirtualNode node;
    node.state().profile.store(uint32_t(c.profile));
    Capture cap(node.path());
    // Must stop the test: on a bad descriptor enumerate returns an empty list, which is just what
    // several profiles expect.
    ASSERT_GE(cap.fd(), 0) << strerror(errno);
    EXPECT_EQ(enumerate(cap.fd()), c.modes);

    v4l2_fmtdesc fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // MjpgOnly, StepwiseOnly and NoAnswer all give an empty mode list. This query and the size
    // type below tell them apart: NoAnswer is refused with ENOTTY, and the other two differ in
    // discrete against stepwise.
    EXPECT_EQ(xioctl(cap.fd(), VIDIOC_ENUM_FMT, &fmt), c.firstFormatError);
    // After a refusal fmt holds no pixel format to ask sizes for.
    if (c.firstFormatError == 0) {
        v4l2_frmsizeenum size{};
        size.pixel_format = fmt.pixelformat;
        EXPECT_EQ(xioctl(cap.fd(), VIDIOC_ENUM_FRAMESIZES, &size), 0);
        EXPECT_EQ(size.type, c.firstSizeType);
    }
    v4l2_capability caps{};
    EXPECT_EQ(xioctl(cap.fd(), VIDIOC_QUERYCAP, &caps), c.firstFormatError);
}

std::string profileName(const ::testing::TestParamInfo<ProfileCase> &p)
{
    return p.param.name;
}

// Expected modes are compared in order, and the order differs between profiles: OddSizes begins
// with its YUYV size, while the lists from inRawFormats begin with YU12.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileTest,
    ::testing::Values(
        ProfileCase{"Standard", vt::VideoProfile::Standard, standardModes(), 0,
                    V4L2_FRMSIZE_TYPE_DISCRETE},
        ProfileCase{"MjpgOnly", vt::VideoProfile::MjpgOnly, {}, 0, V4L2_FRMSIZE_TYPE_DISCRETE},
        ProfileCase{
            "StepwiseOnly", vt::VideoProfile::StepwiseOnly, {}, 0, V4L2_FRMSIZE_TYPE_STEPWISE},
        ProfileCase{"NoAnswer", vt::VideoProfile::NoAnswer, {}, ENOTTY, 0},
        ProfileCase{"OddSizes",
                    vt::VideoProfile::OddSizes,
                    {{V4L2_PIX_FMT_YUYV, 1365, 767, 60},
                     {V4L2_PIX_FMT_YUV420, 1920, 1081, 60},
                     {V4L2_PIX_FMT_YUV420, 720, 487, 60},
                     {V4L2_PIX_FMT_YUV420, 1, 1, 60},
                     {V4L2_PIX_FMT_NV12, 641, 480, 60}},
                    0,
                    V4L2_FRMSIZE_TYPE_DISCRETE},
        // 1280x720 at 1001/60000 s, which the whole-rate column shows as 59.
        ProfileCase{"BroadcastRates",
                    vt::VideoProfile::BroadcastRates,
                    {{V4L2_PIX_FMT_YUV420, 1920, 1080, 60},
                     {V4L2_PIX_FMT_YUV420, 1280, 720, 59},
                     {V4L2_PIX_FMT_NV12, 1920, 1080, 60},
                     {V4L2_PIX_FMT_NV12, 1280, 720, 59},
                     {V4L2_PIX_FMT_YUYV, 1920, 1080, 60},
                     {V4L2_PIX_FMT_YUYV, 1280, 720, 59}},
                    0,
                    V4L2_FRMSIZE_TYPE_DISCRETE},
        ProfileCase{"TextModes", vt::VideoProfile::TextModes, textModes(), 0,
                    V4L2_FRMSIZE_TYPE_DISCRETE}),
    profileName);

// Catches a standard node without its compressed format, which discovery must skip.
TEST(ModesTest, StandardProfileListsOneCompressedFormat)
{
    VirtualNode node;
    Capture cap(node.path());
    int compressed = 0;
    v4l2_fmtdesc fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (fmt.index = 0; xioctl(cap.fd(), VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
        if (fmt.flags & V4L2_FMT_FLAG_COMPRESSED) {
            ++compressed;
            EXPECT_EQ(fmt.pixelformat, V4L2_PIX_FMT_MJPEG);
        }
    }
    // The loop stops at the first refused index, which equals the number of formats: the three raw
    // ones and MJPEG make 4.
    EXPECT_EQ(fmt.index, 4u);
    EXPECT_EQ(compressed, 1);
}

// The format asked for, followed by the one the node should settle on.
struct FormatCase
{
    vt::VideoProfile profile;
    uint32_t fourcc, width, height;
    uint32_t wantFourcc, wantWidth, wantHeight;
};

class FormatTest : public ::testing::TestWithParam<FormatCase>
{
};

// Catches S_FMT adjustments that differ from the UVC driver's: an unknown
// pixel format must become YUYV, a size the nearest offered one.
TEST_P(FormatTest, AdjustsAsTheDriverDoes)
{
    const FormatCase &c = GetParam();
    VirtualNode node;
    node.state().profile.store(uint32_t(c.profile));
    Capture cap(node.path());
    v4l2_pix_format got{};
    ASSERT_EQ(cap.setFormat(c.fourcc, c.width, c.height, &got), 0);
    EXPECT_EQ(got.pixelformat, c.wantFourcc);
    EXPECT_EQ(got.width, c.wantWidth);
    EXPECT_EQ(got.height, c.wantHeight);
    // Only a lower bound: 3/2 bytes per pixel is the 4:2:0 size, the smallest of the raw formats
    // here. YUYV takes 2, so 1280x720 needs 1843200 bytes against a bound of 1382400. GeometryTest
    // checks exact sizes.
    EXPECT_GE(got.sizeimage, got.width * got.height * 3 / 2);

    // Reads the format back, so a node that returns the adjusted values without keeping them
    // fails.
    v4l2_format now{};
    now.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(cap.fd(), VIDIOC_G_FMT, &now), 0);
    EXPECT_EQ(now.fmt.pix.width, c.wantWidth);
    EXPECT_EQ(now.fmt.pix.pixelformat, c.wantFourcc);
}

// A pixel format missing from the Standard profile's list, used to trigger the fallback to YUYV.
constexpr uint32_t kRgb3 = v4l2_fourcc('R', 'G', 'B', '3');
// 1000x700 has 700000 pixels, 221600 fewer than 1280x720 but 392800 more than 640x480, so it goes
// up to 1280x720. 0x0 lands on the smallest size and 5000x3000 on the largest. The stepwise
// profile has no list to choose from and brings the same 1000x700 down to 992x696.
INSTANTIATE_TEST_SUITE_P(
    Adjustments, FormatTest,
    ::testing::Values(FormatCase{vt::VideoProfile::Standard, V4L2_PIX_FMT_YUYV, 1920, 1080,
                                 V4L2_PIX_FMT_YUYV, 1920, 1080},
                      FormatCase{vt::VideoProfile::Standard, V4L2_PIX_FMT_YUYV, 1000, 700,
                                 V4L2_PIX_FMT_YUYV, 1280, 720},
                      FormatCase{vt::VideoProfile::Standard, kRgb3, 1280, 720, V4L2_PIX_FMT_YUYV,
                                 1280, 720},
                      FormatCase{vt::VideoProfile::Standard, V4L2_PIX_FMT_NV12, 0, 0,
                                 V4L2_PIX_FMT_NV12, 640, 480},
                      FormatCase{vt::VideoProfile::Standard, V4L2_PIX_FMT_YUV420, 5000, 3000,
                                 V4L2_PIX_FMT_YUV420, 3840, 2160},
                      FormatCase{vt::VideoProfile::StepwiseOnly, V4L2_PIX_FMT_YUYV, 1000, 700,
                                 V4L2_PIX_FMT_YUYV, 992, 696}));

// A format with its line padding in bytes, then the line length and image size the node must
// report for it.
struct GeometryCase
{
    const char *name;
    vt::VideoProfile profile;
    uint32_t fourcc, width, height, padding;
    uint32_t bytesPerLine, sizeImage;
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase>
{
};

// Catches a node whose format answer does not describe the frames it fills:
// padding missing from bytesperline or sizeimage, or an odd size counted as
// w x h x bpp / 8 (short of its ceil(w/2) x ceil(h/2) chroma, or of the last
// YUYV pair of a row).
TEST_P(GeometryTest, FormatAnswerDescribesTheFrames)
{
    const GeometryCase &c = GetParam();
    VirtualNode node;
    node.state().profile.store(uint32_t(c.profile));
    // Stored before setFormat, whose answer has to include the padding already.
    node.state().stridePadding.store(c.padding);
    Capture cap(node.path());
    v4l2_pix_format got{};
    ASSERT_EQ(cap.setFormat(c.fourcc, c.width, c.height, &got), 0);
    // The expected byte counts hold for this exact size only, so an adjusted size ends the test
    // here.
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.height, c.height);
    EXPECT_EQ(got.bytesperline, c.bytesPerLine);
    EXPECT_EQ(got.sizeimage, c.sizeImage);
}

// Padding counts in every line: YUYV has 1920 x 2 + 64 = 3904 bytes, times 1080 rows. Padded YU12
// and NV12 take 1984 x 1080 for luma and half of that again for chroma. Odd sizes round up:
// 1920x1081 YU12 adds two chroma planes of 960 x 541, one pixel needs 1 + 1 + 1 bytes, and 641x480
// NV12 has 240 chroma rows of 642 bytes. A YUYV row of 1365 pixels needs 683 pairs of 4 bytes, or
// 2732.
INSTANTIATE_TEST_SUITE_P(
    Geometry, GeometryTest,
    ::testing::Values(GeometryCase{"Yuyv", vt::VideoProfile::Standard, V4L2_PIX_FMT_YUYV, 1920,
                                   1080, 0, 3840, 4147200},
                      GeometryCase{"YuyvPadded", vt::VideoProfile::Standard, V4L2_PIX_FMT_YUYV,
                                   1920, 1080, 64, 3904, 4216320},
                      GeometryCase{"Yu12Padded", vt::VideoProfile::Standard, V4L2_PIX_FMT_YUV420,
                                   1920, 1080, 64, 1984, 3214080},
                      GeometryCase{"Nv12Padded", vt::VideoProfile::Standard, V4L2_PIX_FMT_NV12,
                                   1920, 1080, 64, 1984, 3214080},
                      GeometryCase{"Yu12OddHeight", vt::VideoProfile::OddSizes, V4L2_PIX_FMT_YUV420,
                                   1920, 1081, 0, 1920, 3114240},
                      GeometryCase{"Yu12OnePixel", vt::VideoProfile::OddSizes, V4L2_PIX_FMT_YUV420,
                                   1, 1, 0, 1, 3},
                      GeometryCase{"Nv12OddWidth", vt::VideoProfile::OddSizes, V4L2_PIX_FMT_NV12,
                                   641, 480, 0, 641, 461760},
                      GeometryCase{"YuyvOddWidth", vt::VideoProfile::OddSizes, V4L2_PIX_FMT_YUYV,
                                   1365, 767, 0, 2732, 2095444}),
    [](const ::testing::TestParamInfo<GeometryCase> &p) { return std::string(p.param.name); });

// Intervals are seconds per frame, so {1, 25} asks for 25 frames per second.
struct IntervalCase
{
    uint32_t width, height;
    v4l2_fract asked;
    v4l2_fract want;
};

class IntervalTest : public ::testing::TestWithParam<IntervalCase>
{
};

// Catches S_PARM answering a rate the size does not offer instead of the nearest one.
TEST_P(IntervalTest, PicksTheNearestOfferedInterval)
{
    const IntervalCase &c = GetParam();
    VirtualNode node;
    Capture cap(node.path());
    // The size comes first because the offered intervals depend on it.
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, c.width, c.height), 0);
    v4l2_fract got{};
    ASSERT_EQ(cap.setInterval(c.asked.numerator, c.asked.denominator, &got), 0);
    EXPECT_EQ(got.numerator, c.want.numerator);
    EXPECT_EQ(got.denominator, c.want.denominator);

    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(cap.fd(), VIDIOC_G_PARM, &p), 0);
    // This flag is how a V4L2 driver says that the frame interval can be set.
    EXPECT_TRUE(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, c.want.denominator);
}

// At 1920x1080, 1/50 s is 20 ms: 3.3 ms from 1/60 but 13.3 ms from 1/30, so 1/60 wins. 1/25 s is
// 40 ms and closest to 1/30. The last two rows ask for a rate their size lacks and get the one it
// has.
INSTANTIATE_TEST_SUITE_P(Intervals, IntervalTest,
                         ::testing::Values(IntervalCase{1920, 1080, {1, 25}, {1, 30}},
                                           IntervalCase{1920, 1080, {1, 50}, {1, 60}},
                                           IntervalCase{1280, 720, {1, 30}, {1, 60}},
                                           IntervalCase{3840, 2160, {1, 60}, {1, 30}}));

// Catches a rate set before the size being lost or kept unoffered when S_FMT
// changes the size (the capture sets the rate first, then the format).
TEST(ModesTest, FormatChangeKeepsTheNearestRate)
{
    VirtualNode node;
    Capture cap(node.path());
    // No format has been set yet, so this rate applies to the size the node starts with.
    ASSERT_EQ(cap.setInterval(1, 30), 0);
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, 1280, 720), 0);
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(cap.fd(), VIDIOC_G_PARM, &p), 0);
    // 1280x720 does not offer 30, so the change of size has to move the rate to 60.
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 60u);
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, 1920, 1080), 0);
    ASSERT_EQ(cap.setInterval(1, 30), 0);
    // Only the pixel format changes here. 1920x1080 offers 30 in NV12 as well, so the rate just
    // set must survive.
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_NV12, 1920, 1080), 0);
    ASSERT_EQ(xioctl(cap.fd(), VIDIOC_G_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);
}

// Catches a node that the capture's "is it a character device" check rejects,
// or a node that stays visible after its state file is gone.
TEST(ModesTest, NodeIsACharacterDeviceWhilePlugged)
{
    // Named explicitly because the checks below use fixed paths and expect the minor number 3 to
    // follow from the name.
    VirtualNode node("video3");
    struct stat st;
    ASSERT_EQ(::stat("/dev/video3", &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 81 is the major number Linux reserves for video devices.
    EXPECT_EQ(major(st.st_rdev), 81u);
    EXPECT_EQ(minor(st.st_rdev), 3u);
    Capture cap(node.path());
    ASSERT_GE(cap.fd(), 0);
    struct stat fst;
    ASSERT_EQ(::fstat(cap.fd(), &fst), 0);
    EXPECT_TRUE(S_ISCHR(fst.st_mode));
    // Path and descriptor must report the same device number, so a client may check either one.
    EXPECT_EQ(fst.st_rdev, st.st_rdev);

    // A neighbouring name that was not created must stay absent, both to stat and to open.
    EXPECT_NE(::stat("/dev/video4", &st), 0);
    EXPECT_LT(::open("/dev/video4", O_RDWR), 0);

    // The capture still holds its descriptor at this point; the node must vanish by path all the
    // same.
    node.unplug();
    EXPECT_NE(::stat("/dev/video3", &st), 0);
    EXPECT_LT(::open("/dev/video3", O_RDWR), 0);
}

// Catches USERPTR or DMABUF being accepted: the capture relies on the driver
// refusing every memory type except mmap.
TEST(ModesTest, OnlyMemoryMappedBuffers)
{
    VirtualNode node;
    Capture cap(node.path());
    for (uint32_t memory : {V4L2_MEMORY_USERPTR, V4L2_MEMORY_DMABUF}) {
        v4l2_requestbuffers rb{};
        // A count above zero and a valid buffer type make this a real request, so the memory type
        // is the one thing left to refuse.
        rb.count = 2;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = memory;
        EXPECT_EQ(xioctl(cap.fd(), VIDIOC_REQBUFS, &rb), EINVAL) << memory;
    }
}

} // namespace
} // namespace vttest

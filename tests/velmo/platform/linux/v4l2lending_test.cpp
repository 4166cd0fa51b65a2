// The capture's buffer lending against the virtual V4L2 node: when the driver
// grants more buffers than the two the capture asks for, a frame is lent out
// of its mapped buffer instead of copied, and the buffer goes back to the
// driver when the frame is released.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tools/vtovrin/v4l2/v4l2_capture.h"
#include "v4l2kvmdevice.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

v4l2_pix_format pixFormat(uint32_t fourcc)
{
    v4l2_pix_format f{};
    f.width = kWidth;
    f.height = kHeight;
    f.pixelformat = fourcc;
    return f;
}

// The frame counter the virtual target screen shows, as a number; -1 when it
// cannot be read.
long counterOf(const uint8_t *data, uint32_t fourcc, uint64_t signal)
{
    const vt::ScreenLayout l = vt::screenLayout(int(kWidth), int(kHeight), signal);
    const std::string text = vttest::ArgbFrame(data, pixFormat(fourcc))
                                 .readText(l, l.counterX, l.counterY, vt::kCounterDigits);
    if (text.size() != size_t(vt::kCounterDigits) ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(text);
}

// The colour bars are where the screen puts them.
void expectBars(const uint8_t *data, uint32_t fourcc, uint64_t signal)
{
    const vt::ScreenLayout l = vt::screenLayout(int(kWidth), int(kHeight), signal);
    const vttest::ArgbFrame frame(data, pixFormat(fourcc));
    for (int i = 0; i < vt::kBarCount; ++i) {
        const vt::Rect r = vt::barRect(l, i);
        const vt::Rgb c = frame.at(r.x + r.w / 2, r.y + r.h / 2);
        EXPECT_TRUE(vttest::near(c, vt::kBarColours[i]))
            << "bar " << i << ": " << vttest::describe(c);
    }
}

// Catches lent frames that the driver overwrites while the program holds them
// (a buffer queued again too early), lent buffers that never go back (the
// stream stalls once the driver runs out), and a copy taken where a frame
// could have been lent: with four buffers the first two frames held are lent,
// the third, leaving the driver one buffer, is copied.
TEST(V4l2Lending, HeldFramesAreLentAndGoBackOnRelease)
{
    vttest::VirtualNode node;
    node.state().minBuffers.store(4);
    const uint64_t signal = node.state().signal.load();
    V4l2Device dev(node.path());
    dev.setWidth(kWidth);
    dev.setHeight(kHeight);
    dev.setFormat(KVM_PIX_FMT_YUYV);
    ASSERT_TRUE(dev.openDevice());
    ASSERT_EQ(dev.initDevice(), 0);
    ASSERT_TRUE(dev.startCapturing());
    ASSERT_EQ(dev.bufferCount(), 4u) << "the driver grants its minimum, more than asked";

    std::error_code ec;
    V4l2KvmSample first, second, third;
    ASSERT_TRUE(dev.getFrame(first, ec)) << ec.message();
    EXPECT_EQ(dev.buffersQueued(), 3u) << "the first frame is lent, its buffer not queued";
    ASSERT_TRUE(dev.getFrame(second, ec)) << ec.message();
    EXPECT_EQ(dev.buffersQueued(), 2u);
    ASSERT_TRUE(dev.getFrame(third, ec)) << ec.message();
    EXPECT_EQ(dev.buffersQueued(), 2u) << "the frame that leaves one buffer is copied";

    const long a = counterOf(first.data(), KVM_PIX_FMT_YUYV, signal);
    const long b = counterOf(second.data(), KVM_PIX_FMT_YUYV, signal);
    const long c = counterOf(third.data(), KVM_PIX_FMT_YUYV, signal);
    ASSERT_GE(a, 0);
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);
    expectBars(first.data(), KVM_PIX_FMT_YUYV, signal);

    // Frames keep coming on the two buffers left while two are held, and the
    // held ones stay as they were.
    for (int i = 0; i < 10; ++i) {
        V4l2KvmSample more;
        ASSERT_TRUE(dev.getFrame(more, ec)) << ec.message();
    }
    EXPECT_EQ(counterOf(first.data(), KVM_PIX_FMT_YUYV, signal), a);
    EXPECT_EQ(counterOf(second.data(), KVM_PIX_FMT_YUYV, signal), b);

    first = V4l2KvmSample();
    second = V4l2KvmSample();
    EXPECT_EQ(dev.buffersQueued(), 4u) << "released frames give their buffers back";
    long last = c;
    for (int i = 0; i < 30; ++i) {
        V4l2KvmSample frame;
        ASSERT_TRUE(dev.getFrame(frame, ec)) << ec.message();
        const long n = counterOf(frame.data(), KVM_PIX_FMT_YUYV, signal);
        EXPECT_GT(n, last);
        last = n;
    }
}

class FramePath : public ::testing::TestWithParam<uint32_t>
{
};

// Catches a frame request that breaks on the lending path (it had never run
// against a device: the driver granted exactly two buffers): frame after frame
// comes converted, in order and complete, whether the capture buffer is lent
// (four buffers) or copied (two).
TEST_P(FramePath, FramesComeInOrderAndComplete)
{
    vttest::VirtualNode node;
    node.state().minBuffers.store(GetParam());
    const uint64_t signal = node.state().signal.load();
    KvmVideoFormat mode;
    mode.width = kWidth;
    mode.height = kHeight;
    mode.mediaFormat = int32_t(KVM_PIX_FMT_YUYV);
    mode.fps = 60;
    mode.fps_den = 1;
    mode.fps_num = 60;
    KvmDeviceInfo info;
    info.video.path = info.video.scanPath = node.path();
    info.video.formats = {mode};

    V4l2KvmDevice dev(nullptr);
    KvmVideoFormat hint = mode;
    ASSERT_TRUE(dev.open(info, hint));
    long last = -1;
    for (int i = 0; i < 60; ++i) {
        KvmSamplePtr shown, original;
        ASSERT_TRUE(dev.getVideoFrame(shown, 640, 360, &original)) << "frame " << i;
        ASSERT_TRUE(shown && original);
        ASSERT_EQ(original->format(), KvmSampleFormat::Argb32);
        ASSERT_EQ(original->width(), kWidth);
        ASSERT_EQ(original->height(), kHeight);
        EXPECT_EQ(shown->width(), 640u);
        const long n = counterOf(original->data(), V4L2_PIX_FMT_ABGR32, signal);
        EXPECT_GT(n, last) << "frame " << i;
        last = n;
        if (i % 20 == 0)
            expectBars(original->data(), V4L2_PIX_FMT_ABGR32, signal);
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, FramePath, ::testing::Values(4u, 0u),
                         [](const ::testing::TestParamInfo<uint32_t> &p) {
                             return p.param ? std::string("Lent") : std::string("Copied");
                         });

} // namespace

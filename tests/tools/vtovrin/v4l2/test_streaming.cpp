// Streaming from the simulated capture node: rate, faults, unplug and several
// descriptors at once.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "v4l2_capture.h"

namespace vttest {
namespace {

using Clock = std::chrono::steady_clock;

struct RateCase
{
    uint32_t width, height, fps;
};

class RateTest : public ::testing::TestWithParam<RateCase>
{
};

// Catches frames that come at another rate than the negotiated interval, and
// sequence numbers or timestamps that do not advance with them.
TEST_P(RateTest, FramesComeAtTheChosenRate)
{
    const RateCase &c = GetParam();
    VirtualNode node;
    Capture cap(node.path());
    ASSERT_EQ(cap.setInterval(1, c.fps), 0);
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, c.width, c.height), 0);
    ASSERT_EQ(cap.requestBuffers(4), 0);
    ASSERT_EQ(cap.start(), 0);

    v4l2_buffer b{};
    ASSERT_EQ(cap.nextFrame(b), 0);
    uint32_t lastSequence = b.sequence;
    timeval lastStamp = b.timestamp;
    int frames = 0;
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        ASSERT_EQ(cap.nextFrame(b), 0);
        EXPECT_GT(b.sequence, lastSequence);
        EXPECT_TRUE(
            b.timestamp.tv_sec > lastStamp.tv_sec ||
            (b.timestamp.tv_sec == lastStamp.tv_sec && b.timestamp.tv_usec > lastStamp.tv_usec));
        EXPECT_EQ(b.bytesused, cap.format().sizeimage);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
        lastSequence = b.sequence;
        lastStamp = b.timestamp;
        ++frames;
    }
    // Generous bounds: two shared cores, sanitizers.
    EXPECT_GE(frames, int(c.fps) * 6 / 10);
    EXPECT_LE(frames, int(c.fps) * 5 / 4 + 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateTest,
                         ::testing::Values(RateCase{1280, 720, 60}, RateCase{1920, 1080, 30}));

// Starts streaming YUYV 640x480 at 60 on a node.
void startSmall(Capture &cap, uint32_t buffers = 2)
{
    ASSERT_GE(cap.fd(), 0) << strerror(errno);
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, 640, 480), 0);
    ASSERT_EQ(cap.requestBuffers(buffers), 0);
    ASSERT_EQ(cap.start(), 0);
}

struct LossCase
{
    const char *name;
    void (*lose)(VirtualNode &);
    void (*restore)(VirtualNode &);
};

class FrameLossTest : public ::testing::TestWithParam<LossCase>
{
};

// Catches frames produced without a signal, or by a node told to stop
// delivering them while the signal stays: the capture must see select() time
// out, and frames must resume when the signal or the node comes back.
TEST_P(FrameLossTest, GivesSelectTimeoutsUntilFramesResume)
{
    const LossCase &c = GetParam();
    VirtualNode node;
    Capture cap(node.path());
    startSmall(cap);
    v4l2_buffer b{};
    ASSERT_EQ(cap.nextFrame(b), 0);

    c.lose(node);
    // Take whatever was filled before the loss, then nothing more may come.
    for (int i = 0; i < 10 && cap.nextFrame(b, 300) == 0; ++i) {
    }
    EXPECT_EQ(cap.wait(600), 0);
    EXPECT_EQ(cap.dequeue(b), EAGAIN);

    c.restore(node);
    EXPECT_EQ(cap.nextFrame(b), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, FrameLossTest,
    ::testing::Values(LossCase{"SignalLost", [](VirtualNode &n) { n.setSignal(0, 0); },
                               [](VirtualNode &n) { n.setSignal(1920, 1080); }},
                      LossCase{"NoFrames", [](VirtualNode &n) { n.state().noFrames.store(1); },
                               [](VirtualNode &n) { n.state().noFrames.store(0); }}),
    [](const ::testing::TestParamInfo<LossCase> &p) { return std::string(p.param.name); });

// Catches the error-flag fault not reaching the reader, or sticking to every
// buffer after the requested one.
TEST(StreamingTest, ErrorBufferCarriesTheErrorFlag)
{
    VirtualNode node;
    Capture cap(node.path());
    startSmall(cap);
    v4l2_buffer b{};
    ASSERT_EQ(cap.nextFrame(b), 0);
    ASSERT_EQ(cap.nextFrame(b), 0); // both buffers now hold frames made before the fault
    node.state().errorBuffers.store(1);
    int flagged = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(cap.nextFrame(b), 0);
        if (b.flags & V4L2_BUF_FLAG_ERROR)
            ++flagged;
    }
    EXPECT_EQ(flagged, 1);
    EXPECT_EQ(node.state().errorBuffers.load(), 0u);
}

// Catches the fewer-buffers fault being ignored: the capture must see the
// driver grant fewer buffers than it asked for.
TEST(StreamingTest, DriverGrantsFewerBuffers)
{
    VirtualNode node;
    node.state().maxBuffers.store(1);
    Capture cap(node.path());
    uint32_t granted = 0;
    ASSERT_EQ(cap.requestBuffers(2, &granted), 0);
    EXPECT_EQ(granted, 1u);
    ASSERT_EQ(cap.start(), 0);
    v4l2_buffer b{};
    EXPECT_EQ(cap.nextFrame(b), 0);
}

// Catches an unplug that leaves a reader blocked in select() or gives it
// anything but ENODEV.
TEST(StreamingTest, UnplugMidStreamGivesEnodev)
{
    VirtualNode node;
    Capture cap(node.path());
    startSmall(cap);
    v4l2_buffer b{};
    ASSERT_EQ(cap.nextFrame(b), 0);
    ASSERT_EQ(cap.requeue(b), 0);
    node.setSignal(0, 0); // nothing else would wake the reader
    for (int i = 0; i < 10 && cap.dequeue(b) == 0; ++i)
        ASSERT_EQ(cap.requeue(b), 0);

    std::thread unplugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        node.unplug();
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(cap.wait(3000), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    unplugger.join();
    EXPECT_EQ(cap.dequeue(b), ENODEV);
    v4l2_capability caps{};
    EXPECT_EQ(xioctl(cap.fd(), VIDIOC_QUERYCAP, &caps), ENODEV);
    // The node is unregistered: every call but close() fails alike.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(xioctl(cap.fd(), VIDIOC_STREAMOFF, &type), ENODEV);
    EXPECT_EQ(cap.requeue(b), ENODEV);
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, cap.fd(), 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    pollfd p{cap.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLERR | POLLHUP);
    EXPECT_LT(::open(node.path().c_str(), O_RDWR), 0);
}

// Catches descriptors that disturb each other: discovery enumerates through
// its own descriptor while another streams, only one may stream, and closing
// one leaves the other working.
TEST(StreamingTest, TwoDescriptorsAtOnce)
{
    VirtualNode node;
    Capture streamer(node.path());
    startSmall(streamer);
    v4l2_buffer b{};
    ASSERT_EQ(streamer.nextFrame(b), 0);

    {
        Capture other(node.path());
        ASSERT_GE(other.fd(), 0);
        v4l2_fmtdesc fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(xioctl(other.fd(), VIDIOC_ENUM_FMT, &fmt), 0);
        EXPECT_EQ(other.setFormat(V4L2_PIX_FMT_NV12, 1280, 720), EBUSY);
        EXPECT_EQ(other.setInterval(1, 30), EBUSY);
        EXPECT_EQ(other.requestBuffers(2), EBUSY);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(xioctl(other.fd(), VIDIOC_STREAMON, &type), EBUSY);
        EXPECT_EQ(xioctl(other.fd(), VIDIOC_STREAMOFF, &type), EBUSY);
        // The queue is the node's: another file sees it fill, but may not
        // take from it.
        EXPECT_EQ(other.wait(2000), 1);
        EXPECT_EQ(other.dequeue(b), EBUSY);
    }
    ASSERT_EQ(streamer.nextFrame(b), 0);

    // A discovery-like scanner opens, enumerates and closes over and over.
    std::atomic<bool> stop{false};
    std::atomic<int> scans{0};
    std::thread scanner([&] {
        while (!stop) {
            int fd = ::open(node.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                continue;
            v4l2_fmtdesc fmt{};
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            while (xioctl(fd, VIDIOC_ENUM_FMT, &fmt) == 0)
                ++fmt.index;
            ::close(fd);
            ++scans;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int frames = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < end) {
        ASSERT_EQ(streamer.nextFrame(b), 0);
        ++frames;
    }
    stop = true;
    scanner.join();
    EXPECT_GT(scans.load(), 5);
    EXPECT_GE(frames, 15);

    // The streamer gives up its buffers; now another descriptor may stream.
    streamer.close();
    Capture next(node.path());
    startSmall(next);
    EXPECT_EQ(next.nextFrame(b), 0);
}

// Catches poll() reporting the descriptor's eventfd nature (always writable)
// instead of a capture node's: readable while a frame waits, nothing else.
TEST(StreamingTest, PollReportsOnlyFramesReady)
{
    VirtualNode node;
    Capture cap(node.path());
    startSmall(cap);
    pollfd p{cap.fd(), POLLIN | POLLRDNORM | POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(p.revents, POLLIN | POLLRDNORM);
    v4l2_buffer b{};
    for (int i = 0; i < 10 && cap.dequeue(b) == 0; ++i) {
    }
    // With every buffer dequeued and none queued again, nothing more can come.
    p.revents = 0;
    for (int i = 0; i < 10 && ::poll(&p, 1, 300) == 1; ++i)
        ASSERT_EQ(cap.dequeue(b), 0);
    EXPECT_EQ(::poll(&p, 1, 100), 0);
    EXPECT_EQ(p.revents, 0);
}

// Catches a blocking descriptor whose DQBUF returns EAGAIN instead of waiting.
TEST(StreamingTest, BlockingDequeueWaitsForAFrame)
{
    VirtualNode node;
    Capture cap(node.path(), false);
    startSmall(cap);
    v4l2_buffer b{};
    EXPECT_EQ(cap.dequeue(b), 0);
    EXPECT_EQ(cap.requeue(b), 0);
    EXPECT_EQ(cap.dequeue(b), 0);
}

} // namespace
} // namespace vttest

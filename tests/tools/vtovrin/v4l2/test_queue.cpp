// The buffer queue of the simulated node as videobuf2 and uvcvideo keep it:
// one queue per node owned by the open file that allocated its buffers,
// copies of a descriptor that share that open file, the file status flags,
// the error that poll() reports on an idle queue, the buffer count REQBUFS
// grants and the one camera input.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/select.h>

#include <gtest/gtest.h>

#include "v4l2_capture.h"

namespace vttest {
namespace {

constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

int requestBuffers(int fd, uint32_t count, uint32_t *granted = nullptr)
{
    v4l2_requestbuffers rb{};
    rb.count = count;
    rb.type = kCapture;
    rb.memory = V4L2_MEMORY_MMAP;
    const int err = xioctl(fd, VIDIOC_REQBUFS, &rb);
    if (granted)
        *granted = rb.count;
    return err;
}

v4l2_buffer bufferAt(uint32_t index)
{
    v4l2_buffer b{};
    b.type = kCapture;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return b;
}

int queueBuffer(int fd, uint32_t index)
{
    v4l2_buffer b = bufferAt(index);
    return xioctl(fd, VIDIOC_QBUF, &b);
}

int dequeueBuffer(int fd, v4l2_buffer &b)
{
    b = bufferAt(0);
    return xioctl(fd, VIDIOC_DQBUF, &b);
}

int stream(int fd, unsigned long request)
{
    int type = kCapture;
    return xioctl(fd, request, &type);
}

// poll() for input on one descriptor: the revents, 0 when it timed out.
short pollIn(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN | POLLRDNORM, 0};
    return ::poll(&p, 1, timeoutMs) == 1 ? p.revents : short(0);
}

bool selectReadable(int fd, int timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(fd + 1, &set, nullptr, nullptr, &tv) == 1 && FD_ISSET(fd, &set);
}

// Waits for and dequeues one frame on fd; errno, or ETIMEDOUT.
int waitFrame(int fd, v4l2_buffer &b)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!selectReadable(fd, 500))
            continue;
        const int err = dequeueBuffer(fd, b);
        if (err != EAGAIN)
            return err;
    }
    return ETIMEDOUT;
}

// Maps, queues and streams the buffers of fd's queue.
void mapQueueAndStream(int fd, uint32_t count, std::vector<std::pair<void *, size_t>> &maps)
{
    for (uint32_t i = 0; i < count; ++i) {
        v4l2_buffer b = bufferAt(i);
        ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        void *p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
        maps.emplace_back(p, b.length);
        ASSERT_EQ(queueBuffer(fd, i), 0);
    }
    ASSERT_EQ(stream(fd, VIDIOC_STREAMON), 0);
}

void unmapAll(std::vector<std::pair<void *, size_t>> &maps)
{
    for (auto &m : maps)
        ::munmap(m.first, m.second);
    maps.clear();
}

int openNode(const VirtualNode &node, int flags = O_NONBLOCK)
{
    return ::open(node.path().c_str(), O_RDWR | O_CLOEXEC | flags);
}

// --- poll() on an idle queue -------------------------------------------------

struct IdleCase
{
    const char *name;
    std::function<void(int fd)> setUp;
};

void PrintTo(const IdleCase &c, std::ostream *os)
{
    *os << c.name;
}

class IdleQueue : public ::testing::TestWithParam<IdleCase>
{
};

// Catches a wait that blocks on a queue that cannot fill (no buffers, none
// queued, stream stopped): videobuf2 reports POLLERR at once, and select()
// counts that as readable, so a reader finds out instead of timing out.
TEST_P(IdleQueue, PollReportsErrorAtOnce)
{
    VirtualNode node;
    const int fd = openNode(node);
    ASSERT_GE(fd, 0);
    GetParam().setUp(fd);
    EXPECT_EQ(pollIn(fd, 10000), POLLERR);
    EXPECT_TRUE(selectReadable(fd, 10000));
    v4l2_buffer b{};
    EXPECT_EQ(dequeueBuffer(fd, b), EINVAL);
    // Nothing asked for input: nothing to report, not even the error.
    pollfd p{fd, POLLPRI, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(States, IdleQueue,
                         ::testing::Values(IdleCase{"NoBuffers", [](int) {}},
                                           IdleCase{"BuffersNotStreaming",
                                                    [](int fd) {
                                                        ASSERT_EQ(requestBuffers(fd, 2), 0);
                                                        ASSERT_EQ(queueBuffer(fd, 0), 0);
                                                    }},
                                           IdleCase{"StreamStopped",
                                                    [](int fd) {
                                                        ASSERT_EQ(requestBuffers(fd, 2), 0);
                                                        ASSERT_EQ(queueBuffer(fd, 0), 0);
                                                        ASSERT_EQ(stream(fd, VIDIOC_STREAMON), 0);
                                                        ASSERT_EQ(stream(fd, VIDIOC_STREAMOFF), 0);
                                                    }}),
                         [](const ::testing::TestParamInfo<IdleCase> &p) {
                             return std::string(p.param.name);
                         });

// Catches the error staying after the stream has a buffer to fill, or coming
// too early: streaming with nothing queued yet is an error, one queued buffer
// ends it, and a stream without signal then just waits.
TEST(QueueTest, StreamingQueueWaitsOnceABufferIsQueued)
{
    VirtualNode node;
    node.setSignal(0, 0);
    const int fd = openNode(node);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(requestBuffers(fd, 2), 0);
    ASSERT_EQ(stream(fd, VIDIOC_STREAMON), 0);
    EXPECT_EQ(pollIn(fd, 10000), POLLERR);
    ASSERT_EQ(queueBuffer(fd, 0), 0);
    EXPECT_EQ(pollIn(fd, 200), 0);
    node.setSignal(1920, 1080);
    EXPECT_EQ(pollIn(fd, 5000), POLLIN | POLLRDNORM);
    ::close(fd);
}

// --- one queue per node ------------------------------------------------------

// Catches a queue per descriptor: the file that allocated the buffers owns the
// node's one queue; every other file gets EBUSY for it and may not change the
// format, and the queue is free again once its owner frees the buffers or
// closes.
TEST(QueueTest, QueueBelongsToTheNodeAndToTheFileThatAllocated)
{
    VirtualNode node;
    const int owner = openNode(node);
    const int other = openNode(node);
    ASSERT_GE(owner, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(requestBuffers(owner, 2), 0);

    EXPECT_EQ(requestBuffers(other, 2), EBUSY);
    EXPECT_EQ(requestBuffers(other, 0), EBUSY);
    v4l2_buffer b = bufferAt(0);
    EXPECT_EQ(xioctl(other, VIDIOC_QUERYBUF, &b), EBUSY);
    EXPECT_EQ(queueBuffer(other, 0), EBUSY);
    EXPECT_EQ(stream(other, VIDIOC_STREAMON), EBUSY);
    v4l2_format f{};
    f.type = kCapture;
    ASSERT_EQ(xioctl(other, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(xioctl(other, VIDIOC_S_FMT, &f), EBUSY);
    EXPECT_EQ(xioctl(owner, VIDIOC_S_FMT, &f), EBUSY) << "the format is fixed while buffers exist";

    // The stream the owner runs is the one the other file polls.
    std::vector<std::pair<void *, size_t>> maps;
    mapQueueAndStream(owner, 2, maps);
    EXPECT_EQ(pollIn(other, 5000), POLLIN | POLLRDNORM);
    EXPECT_EQ(dequeueBuffer(other, b), EBUSY);
    EXPECT_EQ(waitFrame(owner, b), 0);

    // Freeing the buffers gives the queue up.
    ASSERT_EQ(stream(owner, VIDIOC_STREAMOFF), 0);
    ASSERT_EQ(requestBuffers(owner, 0), 0);
    unmapAll(maps);
    EXPECT_EQ(requestBuffers(other, 2), 0);
    EXPECT_EQ(requestBuffers(owner, 2), EBUSY);

    // So does closing the owner, streaming or not.
    mapQueueAndStream(other, 2, maps);
    ::close(other);
    EXPECT_EQ(node.state().streamingOpens.load(), 0u);
    EXPECT_EQ(requestBuffers(owner, 2), 0);
    unmapAll(maps);
    ::close(owner);
}

// --- copies of a descriptor --------------------------------------------------

struct CopyCase
{
    const char *name;
    std::function<int(int fd)> copy;
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << c.name;
}

int freeSlot()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

class DescriptorCopy : public ::testing::TestWithParam<CopyCase>
{
};

// Catches a copy that the node does not follow (GStreamer's buffer pool works
// on a dup() of the element's descriptor: "Buffer pool activation failed"), and
// a close of one copy that releases the open file the other still uses.
TEST_P(DescriptorCopy, SharesTheOpenFile)
{
    VirtualNode node;
    const int fd = openNode(node);
    ASSERT_GE(fd, 0);
    const int copy = GetParam().copy(fd);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    ASSERT_NE(copy, fd);

    // Allocated through one, owned by both.
    ASSERT_EQ(requestBuffers(fd, 2), 0);
    std::vector<std::pair<void *, size_t>> maps;
    mapQueueAndStream(copy, 2, maps);
    v4l2_buffer b{};
    ASSERT_EQ(waitFrame(fd, b), 0);
    ASSERT_EQ(queueBuffer(copy, b.index), 0);

    ::close(fd);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(waitFrame(copy, b), 0);
        ASSERT_EQ(queueBuffer(copy, b.index), 0);
    }
    EXPECT_EQ(node.state().streamingOpens.load(), 1u);

    // The last copy closes the file: the queue is free for the next one.
    ::close(copy);
    unmapAll(maps);
    EXPECT_EQ(node.state().streamingOpens.load(), 0u);
    const int next = openNode(node);
    EXPECT_EQ(requestBuffers(next, 2), 0);
    ::close(next);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DescriptorCopy,
    ::testing::Values(CopyCase{"Dup", [](int fd) { return ::dup(fd); }},
                      CopyCase{"Dup2",
                               [](int fd) {
                                   const int slot = freeSlot();
                                   return slot < 0 ? -1 : ::dup2(fd, slot);
                               }},
                      CopyCase{"Dup3",
                               [](int fd) {
                                   const int slot = freeSlot();
                                   return slot < 0 ? -1 : ::dup3(fd, slot, O_CLOEXEC);
                               }},
                      CopyCase{"FcntlDupfd", [](int fd) { return ::fcntl(fd, F_DUPFD, 100); }},
                      CopyCase{"FcntlDupfdCloexec",
                               [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }}),
    [](const ::testing::TestParamInfo<CopyCase> &p) { return std::string(p.param.name); });

// Catches dup2() over a simulated descriptor that leaves its open file held:
// the kernel closes the replaced descriptor, which here was the queue's owner.
TEST(QueueTest, Dup2OverTheOwnerReleasesItsQueue)
{
    VirtualNode node;
    const int owner = openNode(node);
    const int other = openNode(node);
    ASSERT_EQ(requestBuffers(owner, 2), 0);
    ASSERT_EQ(requestBuffers(other, 2), EBUSY);
    const int slot = freeSlot();
    ASSERT_EQ(::dup2(slot, owner), owner);
    EXPECT_EQ(requestBuffers(other, 2), 0);
    // The replaced number is an ordinary descriptor now.
    v4l2_capability cap{};
    EXPECT_EQ(xioctl(owner, VIDIOC_QUERYCAP, &cap), ENOTTY);
    ::close(owner);
    ::close(slot);
    ::close(other);
}

// Catches O_NONBLOCK fixed at open(): a later fcntl(F_SETFL) decides whether
// DQBUF waits, and F_GETFL shows what the program set, not the eventfd's flags.
TEST(QueueTest, SetflDecidesWhetherDequeueWaits)
{
    VirtualNode node;
    const int fd = openNode(node);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(requestBuffers(fd, 2), 0);
    std::vector<std::pair<void *, size_t>> maps;
    mapQueueAndStream(fd, 2, maps);
    v4l2_buffer b{};
    ASSERT_EQ(waitFrame(fd, b), 0);
    ASSERT_EQ(queueBuffer(fd, b.index), 0);
    // Take whatever is filled; with no signal nothing more comes.
    node.setSignal(0, 0);
    while (pollIn(fd, 300) != 0)
        ASSERT_EQ(dequeueBuffer(fd, b), 0);
    EXPECT_EQ(dequeueBuffer(fd, b), EAGAIN);

    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    std::thread signal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        node.setSignal(1920, 1080);
    });
    EXPECT_EQ(dequeueBuffer(fd, b), 0) << "a blocking DQBUF waits for the frame";
    signal.join();

    node.setSignal(0, 0);
    while (pollIn(fd, 300) != 0)
        ASSERT_EQ(dequeueBuffer(fd, b), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(dequeueBuffer(fd, b), EAGAIN);
    ::close(fd);
    unmapAll(maps);
}

// --- buffer count ------------------------------------------------------------

struct CountCase
{
    uint32_t minimum; // the node's minimum allocation, 0 for videobuf2's own
    uint32_t asked;
    uint32_t granted;
};

void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << "minimum " << c.minimum << ", asked " << c.asked << ", granted " << c.granted;
}

class BufferCount : public ::testing::TestWithParam<CountCase>
{
};

// Catches a REQBUFS that grants exactly the count asked for: videobuf2 raises
// a count below the queue's minimum allocation (at least 2) and caps it at 32.
TEST_P(BufferCount, GrantedAsVideobuf2Grants)
{
    const CountCase &c = GetParam();
    VirtualNode node;
    node.state().minBuffers.store(c.minimum);
    const int fd = openNode(node);
    uint32_t granted = 0;
    ASSERT_EQ(requestBuffers(fd, c.asked, &granted), 0);
    EXPECT_EQ(granted, c.granted);
    v4l2_buffer b = bufferAt(c.granted - 1);
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
    b = bufferAt(c.granted);
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), EINVAL);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Counts, BufferCount,
                         ::testing::Values(CountCase{0, 1, 2}, CountCase{0, 2, 2},
                                           CountCase{0, 100, 32}, CountCase{4, 2, 4},
                                           CountCase{4, 6, 6}));

// --- inputs --------------------------------------------------------------------

// Catches the input ioctls left unanswered (ffmpeg stops at "VIDIOC_G_INPUT:
// Inappropriate ioctl for device"): a UVC function has one camera input.
TEST(QueueTest, OneCameraInput)
{
    VirtualNode node;
    const int fd = openNode(node);
    v4l2_input input{};
    ASSERT_EQ(xioctl(fd, VIDIOC_ENUMINPUT, &input), 0);
    EXPECT_EQ(input.index, 0u);
    EXPECT_EQ(input.type, uint32_t(V4L2_INPUT_TYPE_CAMERA));
    EXPECT_STRNE(reinterpret_cast<const char *>(input.name), "");
    input = {};
    input.index = 1;
    EXPECT_EQ(xioctl(fd, VIDIOC_ENUMINPUT, &input), EINVAL);

    int current = -1;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_INPUT, &current), 0);
    EXPECT_EQ(current, 0);
    int choice = 0;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_INPUT, &choice), 0);
    choice = 1;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_INPUT, &choice), EINVAL);
    ASSERT_EQ(requestBuffers(fd, 2), 0);
    choice = 0;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_INPUT, &choice), EBUSY);
    ::close(fd);
}

} // namespace
} // namespace vttest

// One simulated V4L2 capture node (Device) and one open descriptor of it
// (Handle). A Device is shared by every descriptor open on the same node
// and the same plug-in (state file); a Handle lives from open() to close().
//
// Thread-safe: the program under test calls from any thread, and every
// streaming Handle runs its own frame generator thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>
#include <sys/types.h>

#include "vt_modes.h"
#include "vt_state.h"

namespace vt {

class Handle;

class Device
{
public:
    Device(std::string name, unsigned index, SharedState *state, ino_t stateInode);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool present() const { return m_state->present.load() != 0; }
    SharedState *state() const { return m_state; }
    const std::string &name() const { return m_name; }
    unsigned index() const { return m_index; }
    ino_t stateInode() const { return m_stateInode; }

    // Protects m_format, m_formatProfile, m_owner, m_streamer and the buffer
    // queues and streaming state of every Handle of this device.
    std::mutex mutex;
    // Signalled when a buffer is done, a stream stops or the device goes away.
    std::condition_variable changed;

    // The format the next stream uses; falls back to the profile's default
    // when the profile changed since it was set. Caller holds mutex.
    StreamFormat &format();
    // The descriptor that holds the streaming privileges (set a format, a
    // rate or buffers) as uvcvideo grants them: the others get EBUSY.
    Handle *owner = nullptr;
    Handle *streamer = nullptr;

private:
    const std::string m_name;
    const unsigned m_index;
    SharedState *const m_state;
    const ino_t m_stateInode;
    StreamFormat m_format;
    VideoProfile m_formatProfile = VideoProfile::Standard;
    bool m_formatSet = false;
};

class Handle
{
public:
    Handle(std::shared_ptr<Device> device, int fd, bool nonBlocking);
    ~Handle();
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    int fd() const { return m_fd; }
    Device &device() const { return *m_device; }

    // Each returns 0 or a negative errno.
    int ioctl(unsigned long request, void *arg);
    // Maps the buffer at offset; MAP_FAILED with err set on failure.
    void *mmap(void *addr, std::size_t length, int prot, int flags, off_t offset, int &err);
    // Stops streaming and gives up buffers and privileges; the caller closes
    // the descriptor afterwards.
    void release();

    // True once the device is gone; the descriptor is then readable for good
    // so a reader blocked in select() or poll() wakes up.
    bool checkUnplugged();

private:
    enum class BufferState
    {
        User,
        Queued,
        Active,
        Done
    };
    struct Buffer
    {
        BufferState state = BufferState::User;
        v4l2_buffer info{};
    };

    int querycap(v4l2_capability *cap);
    int enumFmt(v4l2_fmtdesc *desc);
    int enumFrameSizes(v4l2_frmsizeenum *fs);
    int enumFrameIntervals(v4l2_frmivalenum *fi);
    int getFmt(v4l2_format *f);
    int setFmt(v4l2_format *f, bool tryOnly);
    int getParm(v4l2_streamparm *p);
    int setParm(v4l2_streamparm *p);
    int reqbufs(v4l2_requestbuffers *rb);
    int querybuf(v4l2_buffer *b);
    int qbuf(v4l2_buffer *b);
    int dqbuf(v4l2_buffer *b);
    int streamon(const int *type);
    int streamoff(const int *type);

    bool mayConfigure() const; // caller holds the device mutex
    void freeBuffers();        // caller holds the device mutex, not streaming
    void stopStreaming(std::unique_lock<std::mutex> &lock);
    void returnAllBuffers(); // caller holds the device mutex
    void signalReadable();
    void drainReadable();
    void generate(StreamFormat format, std::size_t bufferCount);

    const std::shared_ptr<Device> m_device;
    const int m_fd; // an eventfd: readable exactly while a filled buffer waits
    const bool m_nonBlocking;
    bool m_unplugNotified = false;
    bool m_released = false; // the descriptor may be closed and reused after this

    // Buffers and queues; guarded by the device mutex.
    int m_memfd = -1;
    uint8_t *m_memory = nullptr;
    std::size_t m_memorySize = 0;
    std::size_t m_bufferStride = 0;
    StreamFormat m_bufferFormat;
    std::vector<Buffer> m_buffers;
    std::deque<uint32_t> m_queued;
    std::deque<uint32_t> m_done;
    bool m_streaming = false;
    bool m_stop = false;
    uint32_t m_sequence = 0;
    std::thread m_generator;
};

} // namespace vt

// One simulated V4L2 capture node (Device) and one open file of it (Handle).
//
// As in videobuf2, the node has one buffer queue, shared by every open file:
// the file that allocates buffers (REQBUFS) owns the queue until it frees them
// or is closed, and the other files get EBUSY for every buffer operation.
// A Handle is one open file description: dup() and friends give several
// descriptors of one Handle, and it is released when the last one closes.
// A Device is shared by every Handle open on the same node and the same
// plug-in (state file).
//
// Thread-safe: the program under test calls from any thread, and a streaming
// queue runs its own frame generator thread.
#pragma once

#include <atomic>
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

    // A new open file starts to see the queue's readiness; release() ends it.
    void attach(Handle &h);
    // The last descriptor of h was closed: an owner's queue is stopped and
    // its buffers freed, as videobuf2 releases the queue of its owner.
    void release(Handle &h);

    // Each returns 0 or a negative errno.
    int ioctl(Handle &h, unsigned long request, void *arg);
    // Maps the buffer at offset; MAP_FAILED with err set on failure.
    void *mmap(void *addr, std::size_t length, int prot, int flags, off_t offset, int &err);
    // The poll() mask of the node for the requested events.
    short pollMask(short events);
    // True once the device is gone (noticing it here the first time): every
    // descriptor is then readable for good so a reader blocked in select()
    // or poll() wakes up, and the generator stops.
    bool checkGone();

private:
    enum class BufferState
    {
        Dequeued,
        Queued,
        Active,
        Done
    };
    struct Buffer
    {
        BufferState state = BufferState::Dequeued;
        v4l2_buffer info{};
    };

    // Each caller holds m_mutex.
    StreamFormat &format();
    bool busy(const Handle &h) const { return m_owner && m_owner != &h; }
    void noticeGone();
    void updateReadiness();
    void freeBuffers();
    void cancel();
    void stopStreaming(std::unique_lock<std::mutex> &lock);

    int querycap(v4l2_capability *cap);
    int enumFmt(v4l2_fmtdesc *desc);
    int enumFrameSizes(v4l2_frmsizeenum *fs);
    int enumFrameIntervals(v4l2_frmivalenum *fi);
    int enumInput(v4l2_input *input);
    int getFmt(v4l2_format *f);
    int setFmt(v4l2_format *f, bool tryOnly);
    int getParm(v4l2_streamparm *p);
    int setParm(v4l2_streamparm *p);
    int setInput(const int *input);
    int reqbufs(Handle &h, v4l2_requestbuffers *rb);
    int querybuf(const Handle &h, v4l2_buffer *b);
    int qbuf(const Handle &h, v4l2_buffer *b);
    int dqbuf(const Handle &h, v4l2_buffer *b);
    int streamon(const Handle &h, const int *type);
    int streamoff(const Handle &h, const int *type);

    void generate(StreamFormat format, std::size_t bufferCount);

    const std::string m_name;
    const unsigned m_index;
    SharedState *const m_state;
    const ino_t m_stateInode;

    // Protects every member below.
    std::mutex m_mutex;
    // Signalled when a buffer is done, the stream stops or the device goes away.
    std::condition_variable m_changed;

    StreamFormat m_format;
    VideoProfile m_formatProfile = VideoProfile::Standard;
    bool m_formatSet = false;
    bool m_gone = false;
    // The open files, to tell each one when the queue becomes readable.
    std::vector<Handle *> m_handles;
    bool m_ready = false; // what the eventfds of m_handles currently say

    // The queue.
    const Handle *m_owner = nullptr;
    int m_memfd = -1;
    uint8_t *m_memory = nullptr;
    std::size_t m_memorySize = 0;
    std::size_t m_bufferStride = 0;
    StreamFormat m_bufferFormat;
    std::vector<Buffer> m_buffers;
    std::deque<uint32_t> m_queued;
    std::deque<uint32_t> m_done;
    bool m_streaming = false;
    int64_t m_lastDequeueNs = 0; // CLOCK_MONOTONIC ns of the last frame taken
    // Set by REQBUFS and STREAMOFF, cleared by QBUF: videobuf2 reports an
    // error to poll() until the first buffer is queued.
    bool m_waitingForBuffers = false;
    bool m_waitingInDqbuf = false;
    bool m_stop = false;
    uint32_t m_sequence = 0;
    std::thread m_generator;
};

class Handle
{
public:
    // eventFd: the handle's own descriptor of the eventfd whose readiness the
    // program's descriptors share; the handle closes it.
    Handle(std::shared_ptr<Device> device, int eventFd, bool nonBlocking);
    ~Handle();
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    Device &device() const { return *m_device; }
    int eventFd() const { return m_eventFd; }
    // The file status flag O_NONBLOCK, which fcntl(F_SETFL) may change.
    bool nonBlocking() const { return m_nonBlocking.load(); }
    void setNonBlocking(bool on) { m_nonBlocking.store(on); }

    int ioctl(unsigned long request, void *arg) { return m_device->ioctl(*this, request, arg); }
    void release() { m_device->release(*this); }

    // Program descriptors referring to this handle; guarded by the registry.
    int descriptors = 0;

private:
    const std::shared_ptr<Device> m_device;
    const int m_eventFd;
    std::atomic<bool> m_nonBlocking;
};

} // namespace vt

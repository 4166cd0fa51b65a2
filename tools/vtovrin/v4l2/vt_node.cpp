/*
 * Simulates a V4L2 capture node inside the calling process, out of shared state, memfd-backed
 * buffers and one generator thread. Buffer indices travel from qbuf through m_queued to the
 * generator, which fills the buffer's memory and appends the index to m_done, where dqbuf takes
 * the oldest. m_mutex guards the queues, the format and the owner; the generator drops it only
 * while it draws. A program needs buffers from reqbufs first, then may queue them and start the
 * stream in either order. Readiness is mirrored into the eventfd of each attached handle, so
 * whatever changes the queues or the stream has to refresh it under the lock.
 */
#include "vt_node.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/syscall.h>

#include "vt_screen.h"

namespace vt {

namespace {

constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kMaxBuffers = 32; // videobuf2's VB2_MAX_FRAME, uvcvideo's limit
// videobuf2 raises a smaller REQBUFS count to the queue's minimum allocation,
// at least two: one buffer filled by the device while the program reads the other.
constexpr uint32_t kMinBuffers = 2;
constexpr uint32_t kDeviceCaps =
    V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

// The descriptor is an eventfd that the program also sees through our read()
// and write(); raw system calls reach the real one.
void eventfdAdd(int fd, uint64_t n)
{
    (void)::syscall(SYS_write, fd, &n, sizeof n);
}

// Called when readiness falls, while the counter still holds what was added when it rose. On an
// empty eventfd in blocking mode the read would wait, with the device's mutex held.
void eventfdClear(int fd)
{
    uint64_t n;
    (void)::syscall(SYS_read, fd, &n, sizeof n);
}

// The caller loads the generation before the copy starts. If the generation moves on during the
// copy, the view carries the older number and the next frame copies again.
HidView readHid(const SharedState &s, uint32_t generation)
{
    HidView v;
    v.generation = generation;
    // The length comes from shared memory, so it is capped before it sizes the string and bounds
    // the loop.
    const uint32_t length = std::min<uint32_t>(s.textLength.load(), kTextCapacity);
    v.text.resize(length);
    for (uint32_t i = 0; i < length; ++i)
        v.text[i] = char(s.text[i].load(std::memory_order_relaxed));
    v.pointerX = s.pointerX.load(std::memory_order_relaxed);
    v.pointerY = s.pointerY.load(std::memory_order_relaxed);
    v.buttons = s.buttons.load(std::memory_order_relaxed);
    return v;
}

// Same clock as the buffer timestamps, so the two can be compared. The seconds are widened first:
// 2 s and 5 ns give 2000000005, close to the limit of 32 bits.
int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes one from a fault counter; false when it is 0.
bool takeOne(std::atomic<uint32_t> &counter)
{
    uint32_t n = counter.load();
    // A failed exchange loads the current value into n, so the loop retries with fresh data and
    // ends at 0; the counter cannot wrap below it. With a count of 1 and two callers, one gets
    // true and the other sees 0.
    while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    // After a successful exchange n still holds the value from before the decrement, so taking the
    // last one (1 to 0) returns true.
    return n > 0;
}

// Clears the whole structure first, so nothing of the program's request survives in the answer. A
// caller that still needs the request must read it before this call.
void fillPixFormat(v4l2_pix_format &pix, const StreamFormat &f)
{
    pix = {};
    pix.width = f.width;
    pix.height = f.height;
    pix.pixelformat = f.fourcc;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = bytesPerLine(f.fourcc, f.width, f.padding);
    pix.sizeimage = imageSize(f.fourcc, f.width, f.height, f.padding);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
}

// Has to list the same requests as the switch in Device::ioctl. It decides the error for a null
// argument: EFAULT for a request the node handles, ENOTTY for any other.
bool isKnownRequest(unsigned long request)
{
    switch (request) {
    case VIDIOC_QUERYCAP:
    case VIDIOC_ENUM_FMT:
    case VIDIOC_ENUM_FRAMESIZES:
    case VIDIOC_ENUM_FRAMEINTERVALS:
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
    case VIDIOC_REQBUFS:
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_ENUMINPUT:
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT:
        return true;
    default:
        return false;
    }
}

} // namespace

// The device takes over the mapping of the shared state; its destructor unmaps it.
Device::Device(std::string name, unsigned index, SharedState *state, ino_t stateInode)
    : m_name(std::move(name)), m_index(index), m_state(state), m_stateInode(stateInode)
{}

Device::~Device()
{
    // Every handle was released; only a generator that ended itself after an
    // unplug can be left to join.
    if (m_generator.joinable())
        m_generator.join();
    // streamon added one for this stream and stopStreaming, which takes it back, did not run. The
    // count lives in the shared state, so this has to come before the unmapping.
    if (m_streaming)
        m_state->streamingOpens.fetch_sub(1);
    // Only after the join above: the generator draws into this memory.
    freeBuffers();
    unmapState(m_state);
}

// The caller holds m_mutex. The first use and every change of profile start from the profile's
// default, so a format set under the previous profile is dropped. The reference lets setFmt and
// setParm write the stored format.
StreamFormat &Device::format()
{
    const VideoProfile profile = VideoProfile(m_state->profile.load());
    if (!m_formatSet || profile != m_formatProfile) {
        m_format = defaultFormat(modeTable(profile));
        m_formatProfile = profile;
        m_formatSet = true;
    }
    return m_format;
}

void Device::attach(Handle &h)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    noticeGone();
    // Before the handle joins the list: if readiness rises here, the new eventfd is not written by
    // the loop and gets its single count below. The other way round it would get two.
    updateReadiness();
    m_handles.push_back(&h);
    // A new eventfd starts empty.
    if (m_ready)
        eventfdAdd(h.eventFd(), 1);
}

// Only the owner's release tears the queue down; closing another handle leaves the stream running.
void Device::release(Handle &h)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Off the list first, so that the readiness updates below no longer write to this handle's
    // eventfd.
    m_handles.erase(std::remove(m_handles.begin(), m_handles.end(), &h), m_handles.end());
    if (m_owner != &h)
        return;
    // The generator must have ended before the buffers are freed, since it writes to them without
    // the lock. This call drops the lock for a while and holds it again on return.
    stopStreaming(lock);
    cancel();
    freeBuffers();
    m_owner = nullptr;
    updateReadiness();
}

// The first test runs without the lock, so calls on a present device do not queue up here.
// noticeGone tests again under the lock.
bool Device::checkGone()
{
    if (present())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    noticeGone();
    return true;
}

// The caller holds m_mutex. The body runs once, as m_gone is not cleared again.
void Device::noticeGone()
{
    if (m_gone || present())
        return;
    // As uvcvideo on disconnect: the queue stops (the generator ends itself
    // on m_gone), the video node is unregistered and every call but close()
    // fails with ENODEV.
    m_gone = true;
    // Makes the generator's wait end at once instead of at the next frame time. m_streaming stays
    // set until the owner's release or the destructor settles the count of open streams.
    m_stop = true;
    updateReadiness();
    m_changed.notify_all();
}

// The caller holds m_mutex and calls this after changing m_gone, m_streaming, m_waitingForBuffers
// or m_done.
void Device::updateReadiness()
{
    // Readable while poll() has something to report: a done buffer, or an
    // error (no stream, no buffer queued yet since REQBUFS, device gone).
    const bool ready = m_gone || !m_streaming || m_waitingForBuffers || !m_done.empty();
    // Only a change writes to the eventfds. Three finished frames in a row add one count, not
    // three, and the single read on the way back empties it.
    if (ready == m_ready)
        return;
    m_ready = ready;
    for (Handle *h : m_handles) {
        if (ready)
            eventfdAdd(h->eventFd(), 1);
        else
            eventfdClear(h->eventFd());
    }
}

short Device::pollMask(short events)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    noticeGone();
    short mask = 0;
    // Tested before the requested events, so even a poll that asks for nothing learns of the
    // unplug.
    if (m_gone)
        mask = POLLERR | POLLHUP | POLLPRI; // an unregistered node
    else if (!(events & (POLLIN | POLLRDNORM)))
        mask = 0; // a capture queue has nothing else to report
    else if (!m_streaming || m_waitingForBuffers)
        mask = POLLERR; // nothing to wait for
    else if (!m_done.empty())
        mask = POLLIN | POLLRDNORM;
    // As poll() does, errors and hangups are reported unasked and the rest only on request: a node
    // that is gone, polled for POLLIN, gives POLLERR and POLLHUP but not POLLPRI.
    return short(mask & (events | POLLERR | POLLHUP));
}

// Returns 0 or a negative errno. The order of the checks sets which error wins: an unplugged
// device gives ENODEV even when its profile answers nothing, and that profile gives ENOTTY even
// for a null argument.
int Device::ioctl(Handle &h, unsigned long request, void *arg)
{
    if (checkGone())
        return -ENODEV;
    if (!modeTable(VideoProfile(m_state->profile.load())).answers)
        return -ENOTTY;
    if (!arg)
        return isKnownRequest(request) ? -EFAULT : -ENOTTY;
    switch (request) {
    case VIDIOC_QUERYCAP:
        return querycap(static_cast<v4l2_capability *>(arg));
    case VIDIOC_ENUM_FMT:
        return enumFmt(static_cast<v4l2_fmtdesc *>(arg));
    case VIDIOC_ENUM_FRAMESIZES:
        return enumFrameSizes(static_cast<v4l2_frmsizeenum *>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS:
        return enumFrameIntervals(static_cast<v4l2_frmivalenum *>(arg));
    case VIDIOC_ENUMINPUT:
        return enumInput(static_cast<v4l2_input *>(arg));
    case VIDIOC_G_INPUT:
        // One input and no selector unit: always input 0.
        *static_cast<int *>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT:
        return setInput(static_cast<const int *>(arg));
    case VIDIOC_G_FMT:
        return getFmt(static_cast<v4l2_format *>(arg));
    case VIDIOC_S_FMT:
        return setFmt(static_cast<v4l2_format *>(arg), false);
    case VIDIOC_TRY_FMT:
        return setFmt(static_cast<v4l2_format *>(arg), true);
    case VIDIOC_G_PARM:
        return getParm(static_cast<v4l2_streamparm *>(arg));
    case VIDIOC_S_PARM:
        return setParm(static_cast<v4l2_streamparm *>(arg));
    case VIDIOC_REQBUFS:
        return reqbufs(h, static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF:
        return querybuf(h, static_cast<v4l2_buffer *>(arg));
    case VIDIOC_QBUF:
        return qbuf(h, static_cast<v4l2_buffer *>(arg));
    case VIDIOC_DQBUF:
        return dqbuf(h, static_cast<v4l2_buffer *>(arg));
    case VIDIOC_STREAMON:
        return streamon(h, static_cast<const int *>(arg));
    case VIDIOC_STREAMOFF:
        return streamoff(h, static_cast<const int *>(arg));
    default:
        return -ENOTTY;
    }
}

int Device::querycap(v4l2_capability *cap)
{
    *cap = {};
    std::snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "uvcvideo");
    std::snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "Tovrin 3");
    std::snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "usb-vtovrin-%s",
                  m_name.c_str());
    // Packed as major, minor and patch level, one byte each for the last two: 6.1.0.
    cap->version = (6u << 16) | (1u << 8);
    cap->device_caps = kDeviceCaps;
    // The added flag tells the program that device_caps is filled in.
    cap->capabilities = kDeviceCaps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int Device::enumFmt(v4l2_fmtdesc *desc)
{
    const ModeTable &t = modeTable(VideoProfile(m_state->profile.load()));
    if (desc->type != kCapture || desc->index >= t.formats.size())
        return -EINVAL;
    const PixelFormatMode &f = t.formats[desc->index];
    // Kept aside because clearing the structure wipes the index the program passed in.
    const uint32_t index = desc->index;
    *desc = {};
    desc->index = index;
    desc->type = kCapture;
    desc->flags = f.flags;
    std::snprintf(reinterpret_cast<char *>(desc->description), sizeof desc->description, "%s",
                  f.description);
    desc->pixelformat = f.fourcc;
    return 0;
}

int Device::enumFrameSizes(v4l2_frmsizeenum *fs)
{
    const ModeTable &t = modeTable(VideoProfile(m_state->profile.load()));
    auto f = std::find_if(t.formats.begin(), t.formats.end(),
                          [&](const PixelFormatMode &m) { return m.fourcc == fs->pixel_format; });
    if (f == t.formats.end())
        return -EINVAL;
    if (t.stepwise) {
        // The range is a single entry: index 0 describes it whole, and EINVAL at index 1 ends the
        // program's enumeration.
        if (fs->index != 0)
            return -EINVAL;
        fs->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        fs->stepwise = t.range;
        return 0;
    }
    if (fs->index >= f->sizes.size())
        return -EINVAL;
    fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    fs->discrete.width = f->sizes[fs->index].width;
    fs->discrete.height = f->sizes[fs->index].height;
    return 0;
}

int Device::enumFrameIntervals(v4l2_frmivalenum *fi)
{
    const ModeTable &t = modeTable(VideoProfile(m_state->profile.load()));
    const std::vector<v4l2_fract> *intervals =
        intervalsFor(t, fi->pixel_format, fi->width, fi->height);
    // EINVAL serves both for a size that is not offered and for the end of the list, so an unknown
    // size looks like an empty enumeration.
    if (!intervals || fi->index >= intervals->size())
        return -EINVAL;
    fi->type = V4L2_FRMIVAL_TYPE_DISCRETE;
    fi->discrete = (*intervals)[fi->index];
    return 0;
}

int Device::enumInput(v4l2_input *input)
{
    // A UVC function without a selector unit has one input, its camera
    // terminal; uvcvideo names it after the terminal.
    if (input->index != 0)
        return -EINVAL;
    *input = {};
    std::snprintf(reinterpret_cast<char *>(input->name), sizeof input->name, "Camera 1");
    input->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
}

int Device::setInput(const int *input)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested before the value, so while buffers exist even selecting input 0 is refused.
    if (!m_buffers.empty())
        return -EBUSY;
    return *input == 0 ? 0 : -EINVAL;
}

int Device::getFmt(v4l2_format *f)
{
    if (f->type != kCapture)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(m_mutex);
    fillPixFormat(f->fmt.pix, format());
    return 0;
}

int Device::setFmt(v4l2_format *f, bool tryOnly)
{
    if (f->type != kCapture)
        return -EINVAL;
    const ModeTable &t = modeTable(VideoProfile(m_state->profile.load()));
    std::lock_guard<std::mutex> lock(m_mutex);
    StreamFormat &current = format();
    const v4l2_pix_format &pix = f->fmt.pix;
    // The current interval goes in with the new size and comes back as one offered there, so
    // setting a format can also change the frame interval.
    StreamFormat adjusted =
        adjustFormat(t, pix.pixelformat, pix.width, pix.height, current.interval);
    // Read at each call: a change of the shared value reaches the stream only through the next
    // S_FMT, not through a stream that is already set up.
    adjusted.padding = m_state->stridePadding.load();
    if (!tryOnly) {
        // The format is fixed while the queue has buffers, whoever asks.
        if (!m_buffers.empty())
            return -EBUSY;
        current = adjusted;
    }
    fillPixFormat(f->fmt.pix, adjusted);
    return 0;
}

int Device::getParm(v4l2_streamparm *p)
{
    if (p->type != kCapture)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(m_mutex);
    p->parm.capture = {};
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = format().interval;
    return 0;
}

int Device::setParm(v4l2_streamparm *p)
{
    if (p->type != kCapture)
        return -EINVAL;
    const ModeTable &t = modeTable(VideoProfile(m_state->profile.load()));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_streaming)
        return -EBUSY;
    StreamFormat &current = format();
    current.interval = adjustInterval(t, current, p->parm.capture.timeperframe);
    // Cleared only now, since the requested interval was read from the same structure just above.
    p->parm.capture = {};
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = current.interval;
    return 0;
}

// The caller holds the lock, or is the destructor, and has made sure that no generator runs.
// Everything is reset, so a second call does nothing.
void Device::freeBuffers()
{
    // A program's mappings of the memfd stay valid, as videobuf2 orphans
    // buffers that are still mapped.
    if (m_memory)
        ::munmap(m_memory, m_memorySize);
    if (m_memfd >= 0)
        ::close(m_memfd);
    m_memory = nullptr;
    m_memorySize = 0;
    m_memfd = -1;
    m_buffers.clear();
    m_queued.clear();
    m_done.clear();
}

int Device::reqbufs(Handle &h, v4l2_requestbuffers *rb)
{
    std::memset(rb->reserved, 0, sizeof rb->reserved);
    rb->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    if (rb->type != kCapture || rb->memory != V4L2_MEMORY_MMAP)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (busy(h) || m_streaming)
        return -EBUSY;
    // The old buffers go before the new ones are made, so a failure further down leaves the queue
    // without buffers.
    cancel();
    freeBuffers();
    if (rb->count == 0) {
        // Freeing the buffers gives up the queue.
        m_owner = nullptr;
        updateReadiness();
        return 0;
    }
    const uint32_t minimum = std::max(kMinBuffers, m_state->minBuffers.load());
    // Without a configured minimum, a request for 1 buffer gives 2 and one for 100 gives 32. The
    // limit below is applied last and may go under the minimum: with a limit of 1, a request for 4
    // gives 1.
    uint32_t count = std::min(std::max(rb->count, minimum), kMaxBuffers);
    const uint32_t limit = m_state->maxBuffers.load();
    if (limit > 0)
        count = std::min(count, limit);

    const StreamFormat format = this->format();
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t size = imageSize(format.fourcc, format.width, format.height, format.padding);
    // Rounded up to whole pages, because mmap() takes only page-aligned offsets. With 4096-byte
    // pages, an unpadded YUYV frame of 320 x 180 has 115200 bytes and takes 29 pages, 118784
    // bytes.
    const std::size_t stride = (size + page - 1) / page * page;
    const std::string memName = "vtovrin-" + m_name;
    int memfd = ::memfd_create(memName.c_str(), MFD_CLOEXEC);
    if (memfd < 0)
        return -errno;
    if (::ftruncate(memfd, off_t(stride * count)) != 0) {
        // Saved first, as close() may overwrite errno.
        const int err = errno;
        ::close(memfd);
        return -err;
    }
    // One mapping of all buffers for the generator. The program maps the same memfd through
    // Device::mmap, so with both shared it sees the frames without a copy.
    void *memory = ::mmap(nullptr, stride * count, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (memory == MAP_FAILED) {
        const int err = errno;
        ::close(memfd);
        return -err;
    }
    m_owner = &h;
    m_memfd = memfd;
    m_memory = static_cast<uint8_t *>(memory);
    m_memorySize = stride * count;
    m_bufferStride = stride;
    // streamon hands this copy to the generator, so frames are laid out as the buffers were sized.
    m_bufferFormat = format;
    m_buffers.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        v4l2_buffer &b = m_buffers[i].info;
        b.index = i;
        b.type = kCapture;
        b.memory = V4L2_MEMORY_MMAP;
        b.field = V4L2_FIELD_NONE;
        b.length = uint32_t(size);
        // Both the key that Device::mmap looks up and the real position in the memfd.
        b.m.offset = uint32_t(i * stride);
    }
    // Until the first qbuf, poll reports an error instead of letting the program wait for a frame
    // that cannot come.
    m_waitingForBuffers = true;
    updateReadiness();
    rb->count = count;
    return 0;
}

int Device::querybuf(const Handle &h, v4l2_buffer *b)
{
    if (b->type != kCapture)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (busy(h))
        return -EBUSY;
    if (b->index >= m_buffers.size())
        return -EINVAL;
    const Buffer &buf = m_buffers[b->index];
    *b = buf.info;
    b->flags |= V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    // A buffer being filled still counts as queued: the program gave it away and has not got it
    // back.
    if (buf.state == BufferState::Queued || buf.state == BufferState::Active)
        b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (buf.state == BufferState::Done)
        b->flags |= V4L2_BUF_FLAG_DONE;
    return 0;
}

int Device::qbuf(const Handle &h, v4l2_buffer *b)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (busy(h))
        return -EBUSY;
    if (b->type != kCapture || b->memory != V4L2_MEMORY_MMAP)
        return -EINVAL;
    // Only a buffer in the program's hands can be queued; queueing one twice gives EINVAL and
    // leaves the queue as it was.
    if (b->index >= m_buffers.size() || m_buffers[b->index].state != BufferState::Dequeued)
        return -EINVAL;
    Buffer &buf = m_buffers[b->index];
    buf.state = BufferState::Queued;
    // Drops what the last frame left, such as its error flag.
    buf.info.flags = 0;
    buf.info.bytesused = 0;
    m_queued.push_back(b->index);
    m_waitingForBuffers = false;
    updateReadiness();
    *b = buf.info;
    b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    return 0;
}

int Device::dqbuf(const Handle &h, v4l2_buffer *b)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (busy(h))
        return -EBUSY;
    if (b->type != kCapture || b->memory != V4L2_MEMORY_MMAP)
        return -EINVAL;
    for (;;) {
        // A second blocking reader while one waits: videobuf2 refuses it.
        if (m_waitingInDqbuf)
            return -EBUSY;
        // Checked again on each pass, since the wait releases the mutex and anything may have
        // changed. An unplug wins over finished frames: those still in m_done are not delivered.
        noticeGone();
        if (m_gone)
            return -ENODEV;
        if (!m_streaming)
            return -EINVAL;
        if (!m_done.empty())
            break;
        if (h.nonBlocking())
            return -EAGAIN;
        // The generator notices an unplug within one frame period; the bound
        // covers a stream without signal, where it produces nothing.
        m_waitingInDqbuf = true;
        m_changed.wait_for(lock, std::chrono::milliseconds(50));
        m_waitingInDqbuf = false;
    }
    const uint32_t index = m_done.front();
    m_done.pop_front();
    updateReadiness();
    Buffer &buf = m_buffers[index];
    buf.state = BufferState::Dequeued;
    *b = buf.info;
    // When the program last took a frame; stopStreaming publishes it.
    m_lastDequeueNs = monotonicNs();
    return 0;
}

int Device::streamon(const Handle &h, const int *type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (busy(h))
        return -EBUSY;
    if (uint32_t(*type) != kCapture)
        return -EINVAL;
    // Starting twice succeeds and changes nothing. Assigning a new thread over one that still runs
    // would terminate the process.
    if (m_streaming)
        return 0;
    if (m_buffers.empty())
        return -EINVAL;
    m_streaming = true;
    m_stop = false;
    m_state->streamingOpens.fetch_add(1);
    m_state->streamStartedNs.store(monotonicNs());
    updateReadiness();
    // The new thread first needs the mutex held here, so it starts its loop after this call is
    // done. No buffer has to be queued yet; frames are dropped until one is.
    m_generator = std::thread(&Device::generate, this, m_bufferFormat, m_buffers.size());
    return 0;
}

// Called with the lock held and returns with it held, but releases it in between, so callers must
// not rely on what they read before.
void Device::stopStreaming(std::unique_lock<std::mutex> &lock)
{
    if (!m_streaming)
        return;
    m_stop = true;
    m_changed.notify_all();
    std::thread generator = std::move(m_generator);
    // The generator needs the mutex to leave its wait or to hand over the frame it is drawing;
    // joining with the lock held would deadlock.
    lock.unlock();
    if (generator.joinable())
        generator.join();
    lock.lock();
    m_streaming = false;
    // Stays set after an unplug.
    m_stop = m_gone;
    m_state->streamingOpens.fetch_sub(1);
    m_state->streamStoppedNs.store(monotonicNs());
    m_state->streamLastTakenNs.store(m_lastDequeueNs);
    // Wakes a reader blocked in dqbuf, which then finds the stream off and returns EINVAL without
    // sitting out its wait.
    m_changed.notify_all();
}

// The generator must not be running. All buffers go back to the program, frames it has not taken
// are lost, and it has to queue the buffers again for the next stream.
void Device::cancel()
{
    for (Buffer &b : m_buffers) {
        b.state = BufferState::Dequeued;
        b.info.flags = 0;
    }
    m_queued.clear();
    m_done.clear();
    m_waitingForBuffers = !m_buffers.empty();
}

int Device::streamoff(const Handle &h, const int *type)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (busy(h))
        return -EBUSY;
    if (uint32_t(*type) != kCapture)
        return -EINVAL;
    // Does nothing when no stream runs, but the buffers queued so far are still taken back below.
    stopStreaming(lock);
    cancel();
    updateReadiness();
    return 0;
}

// Failures give MAP_FAILED and a positive errno in err, unlike the negative results of the ioctl
// handlers.
void *Device::mmap(void *addr, std::size_t length, int prot, int flags, off_t offset, int &err)
{
    if (checkGone()) {
        err = ENODEV;
        return MAP_FAILED;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(flags & MAP_SHARED)) {
        err = EINVAL;
        return MAP_FAILED;
    }
    for (const Buffer &b : m_buffers) {
        // Only the exact start of a buffer matches; an offset inside one ends in EINVAL.
        if (off_t(b.info.m.offset) == offset) {
            // The limit is the page-rounded size, so a length between the image size and the end
            // of its last page is accepted.
            if (length == 0 || length > m_bufferStride) {
                err = EINVAL;
                return MAP_FAILED;
            }
            // A mapping of the memfd outlives the buffers, as kernel buffers
            // stay until the program unmaps them.
            void *p = ::mmap(addr, length, prot, flags, m_memfd, offset);
            if (p == MAP_FAILED)
                err = errno;
            return p;
        }
    }
    err = EINVAL;
    return MAP_FAILED;
}

// Runs on its own thread with copies of the format and the buffer count. It holds the mutex except
// while it waits or draws.
void Device::generate(StreamFormat format, std::size_t bufferCount)
{
    // Named, so that a benchmark can tell the device's drawing from the
    // work of the program it runs in.
    ::pthread_setname_np(::pthread_self(), "vt-frames");
    SharedState &state = *m_state;
    const bool raw = format.fourcc != V4L2_PIX_FMT_MJPEG;
    // The screen is drawn at the largest even size; a frame of odd size or
    // with padded rows gets it repacked into the stream's layout.
    const uint32_t drawnWidth = format.width & ~1u;
    const uint32_t drawnHeight = format.height & ~1u;
    const FrameLayout drawn = frameLayout(format.fourcc, drawnWidth, drawnHeight);
    const FrameLayout streamed =
        frameLayout(format.fourcc, format.width, format.height, format.padding);
    // For example, 641 x 481 is drawn at 640 x 480, and repackFrame repeats the last column and
    // row.
    const bool repack =
        raw && (drawnWidth != format.width || drawnHeight != format.height || format.padding != 0);
    // For MJPEG nothing is rendered below; YUYV only gives the constructor a raw format.
    FrameRenderer renderer(raw ? format.fourcc : V4L2_PIX_FMT_YUYV,
                           int(repack ? drawnWidth : format.width),
                           int(repack ? drawnHeight : format.height), serialOf(state));
    std::vector<uint8_t> scratch(repack ? drawn.bytes : 0);
    std::vector<FrameRenderer::Memo> memos(bufferCount);
    // 1/60 s gives 16666666 ns. The product is taken in 64 bits, as 5 s would already overflow 32,
    // and a denominator of 0 counts as 1.
    const auto period = std::chrono::nanoseconds(int64_t(format.interval.numerator) * 1000000000 /
                                                 std::max(1u, format.interval.denominator));
    auto next = std::chrono::steady_clock::now() + period;
    HidView hid;
    bool hidRead = false;

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_changed.wait_until(lock, next, [this] { return m_stop; }))
            return;
        const auto now = std::chrono::steady_clock::now();
        // Counted from the last deadline, not from now, so the time spent drawing does not add up
        // to a slower rate.
        next += period;
        if (next < now)
            next = now + period; // fell behind (a stopped process): no burst of frames
        noticeGone();
        if (m_gone)
            return;
        // Loaded once, so that both dimensions and the drawing below use the same signal.
        const uint64_t signal = state.signal.load();
        if (signalWidth(signal) == 0 || signalHeight(signal) == 0)
            continue; // no signal: no frames, a reader's select() times out
        if (state.noFrames.load() != 0)
            continue; // locked up: the signal stays, the frames do not come
        // Counted before a buffer is looked for, so a lost frame leaves a gap the program can see:
        // with frame 7 lost, it gets 6 and then 8.
        const uint32_t sequence = m_sequence++;
        if (m_queued.empty())
            continue; // the frame is lost, as on a device whose host is late
        const uint32_t index = m_queued.front();
        m_queued.pop_front();
        Buffer &buf = m_buffers[index];
        // Off the queue and marked, the buffer belongs to this thread while the lock is open: qbuf
        // refuses it, and reqbufs refuses to replace the buffers while the stream runs.
        buf.state = BufferState::Active;
        uint8_t *memory = m_memory + std::size_t(index) * m_bufferStride;
        lock.unlock();

        if (raw) {
            const uint32_t generation = state.hidGeneration.load();
            if (!hidRead || generation != hid.generation) {
                hid = readHid(state, generation);
                hidRead = true;
            }
            const bool motion = state.motion.load() != 0;
            if (repack) {
                // One scratch frame for all buffers: its memo is the first one.
                if (!scratch.empty())
                    renderer.render(scratch.data(), memos[0], signal, sequence, hid, motion);
                repackFrame(drawn, scratch.data(), streamed, memory);
            } else {
                renderer.render(memory, memos[index], signal, sequence, hid, motion);
            }
        }
        // Taken only once a buffer is being filled, so a lost frame uses up no fault: a count of 3
        // marks the next three frames that reach the program's buffers.
        const bool error = takeOne(state.errorBuffers);
        const bool shortened = takeOne(state.shortBuffers);
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);

        lock.lock();
        // A shortened frame reports half its size, such as 57600 of 115200 bytes; the memory
        // itself is filled as usual.
        buf.info.bytesused = shortened ? buf.info.length / 2 : buf.info.length;
        buf.info.sequence = sequence;
        buf.info.timestamp.tv_sec = ts.tv_sec;
        buf.info.timestamp.tv_usec = ts.tv_nsec / 1000;
        buf.info.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                         V4L2_BUF_FLAG_TSTAMP_SRC_SOE | (error ? V4L2_BUF_FLAG_ERROR : 0);
        buf.state = BufferState::Done;
        // The buffer's fields are complete by now, and readiness is computed from m_done, so the
        // update has to follow.
        m_done.push_back(index);
        updateReadiness();
        state.framesProduced.fetch_add(1);
        m_changed.notify_all();
    }
}

// Takes over the eventfd and shares the device, which therefore lives at least as long as its last
// handle.
Handle::Handle(std::shared_ptr<Device> device, int eventFd, bool nonBlocking)
    : m_device(std::move(device)), m_eventFd(eventFd), m_nonBlocking(nonBlocking)
{}

// The handle must have left its device through release() by now; otherwise updateReadiness would
// go on writing to a descriptor number that may belong to something else.
Handle::~Handle()
{
    ::syscall(SYS_close, m_eventFd);
}

} // namespace vt

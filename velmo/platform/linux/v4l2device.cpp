/*
 * Captures video from a V4L2 node through memory-mapped buffers that circulate between driver and
 * program. The calls build on each other: openDevice, initDevice for rate, format and buffers,
 * startCapturing, then getFrame or discardFrame; the tear-down runs in reverse. getFrame waits in
 * select and has readFrame take one filled buffer, which is copied, lent out, discarded or skipped
 * unless the read fails. m_buffersQueued, the count of buffers with the driver, decides between
 * copy and loan. The interrupt handler is asked between waits, so a stop can end them.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <unistd.h>

#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>

#include "v4l2ioctl.h"
#include "v4l2kvmdevice.h"

using kvm::xioctl;

namespace {

// The number asked for and also the least accepted; the driver may grant more, and the code works
// with what it granted.
constexpr unsigned kBufferCount = 2;

} // namespace

void errno_log(const char *text)
{
    // Saved first, because the output call may change errno.
    const int err = errno;
    std::fprintf(stderr, "%s error %d, %s\n", text, err, std::strerror(err));
}

// Reads the code from its lowest byte up: 0x56595559 gives "YUYV". Bit 31 marks a big-endian
// variant in V4L2, so it is masked out of the fourth character and shown as a suffix instead.
std::string fcc2s(uint32_t code)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += char((code >> (8 * i)) & 0x7f);
    if (code & (1u << 31))
        s += "-BE";
    return s;
}

V4l2Device::V4l2Device(std::string devname)
    : m_devname(std::move(devname)), m_reqFormat(KVM_PIX_FMT_YUYV)
{}

V4l2Device::~V4l2Device()
{
    // Each step runs even when the one before failed, and each undoes only
    // what was done: a node that never opened has nothing to stop or close
    // and says nothing.
    stopCapturing();
    // Comes after the stream is stopped, so the driver no longer fills the memory being unmapped,
    // and before the descriptor is closed.
    uninitDevice();
    closeDevice();
}

// Takes frames per second as a fraction, 30 and 1 for 30 fps. It is only stored: initDevice passes
// it to the driver, so a change during capture has no effect until the next initDevice.
void V4l2Device::setRate(uint32_t numerator, uint32_t denominator)
{
    m_reqRateNumerator = numerator;
    m_reqRateDenominator = denominator;
}

// A nonzero result makes a waiting getFrame give up with errc::interrupted. The handler runs on
// the thread that called getFrame, at least once per pass of its loop; an empty handler counts as
// 0.
void V4l2Device::setInterruptHandler(std::function<int()> handler)
{
    m_interruptHandler = std::move(handler);
}

// Used only where readFrame copies a frame; lent and discarded frames do not pass through it.
void V4l2Device::setFrameCopier(FrameCopier copier)
{
    m_copier = std::move(copier);
}

bool V4l2Device::openDevice()
{
    struct stat st;
    if (stat(m_devname.c_str(), &st) < 0) {
        const int err = errno;
        std::fprintf(stderr, "Cannot identify '%s': %d, %s\n", m_devname.c_str(), err,
                     std::strerror(err));
        return false;
    }
    // Checked before the open, so that a path naming a regular file or a directory is refused
    // without being opened.
    if (!S_ISCHR(st.st_mode)) {
        std::fprintf(stderr, "%s is no device\n", m_devname.c_str());
        return false;
    }
    // O_NONBLOCK is what lets VIDIOC_DQBUF answer EAGAIN on an empty queue instead of blocking, so
    // that waiting happens in getFrame's select, where a stop can end it. Assigning also closes a
    // descriptor still held from an earlier open.
    m_fd = kvm::UniqueFd(::open(m_devname.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0));
    if (!m_fd.isValid()) {
        const int err = errno;
        std::fprintf(stderr, "Cannot open '%s': %d, %s\n", m_devname.c_str(), err,
                     std::strerror(err));
        return false;
    }
    return true;
}

// Settles rate, then format, then buffers, since buffer sizes follow from the format. Returns 0 or
// -1. The driver may alter what was asked, and its answers overwrite the requested width, height
// and format, so later size checks and samples describe the frames that really arrive.
int V4l2Device::initDevice()
{
    v4l2_capability cap{};
    if (xioctl(m_fd.get(), VIDIOC_QUERYCAP, &cap) < 0) {
        if (errno == EINVAL)
            std::fprintf(stderr, "%s is no V4L2 device\n", m_devname.c_str());
        else
            errno_log("VIDIOC_QUERYCAP");
        return -1;
    }
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        std::fprintf(stderr, "%s is no video capture device\n", m_devname.c_str());
        return -1;
    }
    if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
        std::fprintf(stderr, "%s does not support streaming i/o\n", m_devname.c_str());
        return -1;
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd.get(), VIDIOC_G_PARM, &parm) < 0) {
        errno_log("VIDIOC_G_PARM");
        return -1;
    }
    if (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) {
        v4l2_fract &tpf = parm.parm.capture.timeperframe;
        // V4L2 wants the time per frame, the inverse of the rate: 30/1 fps is sent as 1/30 s.
        tpf.numerator = m_reqRateDenominator;
        tpf.denominator = m_reqRateNumerator;
        std::clog << "Set frame rate to: " << m_reqRateNumerator << "/" << m_reqRateDenominator
                  << std::endl;
        if (xioctl(m_fd.get(), VIDIOC_S_PARM, &parm) < 0) {
            errno_log("VIDIOC_S_PARM");
            return -1;
        }
        // Compares the terms, not the quotient, so an equal fraction such as 2/60 for 1/30 is
        // reported too. Either way the capture goes on at the driver's rate.
        if (tpf.numerator != m_reqRateDenominator || tpf.denominator != m_reqRateNumerator) {
            std::fprintf(stderr, "the driver changed the time per frame from %d/%d to %d/%d\n",
                         int(m_reqRateDenominator), int(m_reqRateNumerator), int(tpf.numerator),
                         int(tpf.denominator));
        }
    } else {
        std::fprintf(stderr, "the driver does not allow to change time per frame\n");
    }

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = m_reqWidth;
    fmt.fmt.pix.height = m_reqHeight;
    fmt.fmt.pix.pixelformat = m_reqFormat;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(m_fd.get(), VIDIOC_S_FMT, &fmt) < 0) {
        errno_log("VIDIOC_S_FMT");
        return -1;
    }
    if (fmt.fmt.pix.width != m_reqWidth) {
        m_reqWidth = fmt.fmt.pix.width;
        std::clog << "Driver change width to " << m_reqWidth << std::endl;
    }
    if (fmt.fmt.pix.height != m_reqHeight) {
        m_reqHeight = fmt.fmt.pix.height;
        std::clog << "Driver change height to " << m_reqHeight << std::endl;
    }
    if (fmt.fmt.pix.pixelformat != m_reqFormat) {
        m_reqFormat = fmt.fmt.pix.pixelformat;
        std::clog << "Driver change pixelformat to " << fcc2s(m_reqFormat) << std::endl;
    }
    m_bytesPerLine = fmt.fmt.pix.bytesperline;
    m_imageSize = fmt.fmt.pix.sizeimage;
    // The driver's answer decides how much memory every frame takes: a size
    // no capture device delivers is refused before a buffer is mapped.
    if (!kvm::frameSizeAllowed(m_reqWidth, m_reqHeight)) {
        std::fprintf(stderr, "%s: frame size %ux%u is above %ux%u\n", m_devname.c_str(), m_reqWidth,
                     m_reqHeight, kvm::kMaxFrameWidth, kvm::kMaxFrameHeight);
        return -1;
    }
    if (m_bytesPerLine > kvm::kMaxBytesPerLine) {
        std::fprintf(stderr, "%s: bytes per line %u is above %u\n", m_devname.c_str(),
                     m_bytesPerLine, kvm::kMaxBytesPerLine);
        return -1;
    }
    // A driver whose image size cannot hold its own geometry would hand out
    // only frames that are skipped as short: say so now.
    const size_t need =
        V4l2KvmSample::frameSize(m_reqFormat, m_reqWidth, m_reqHeight, m_bytesPerLine);
    // A zero on either side means that the size is not known, and the comparison is left out.
    if (m_imageSize != 0 && need != 0 && m_imageSize < need) {
        std::fprintf(stderr,
                     "%s: a %ux%u %s frame needs %zu bytes, the driver's image size is %u\n",
                     m_devname.c_str(), m_reqWidth, m_reqHeight, fcc2s(m_reqFormat).c_str(), need,
                     m_imageSize);
        return -1;
    }

    return initMmap() ? 0 : -1;
}

// Asks the driver for buffers and maps each one. Too few buffers or no mapping support also sets
// m_fatalError, while other failures only log and return false.
bool V4l2Device::initMmap()
{
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd.get(), VIDIOC_REQBUFS, &req) < 0) {
        if (errno == EINVAL) {
            std::fprintf(stderr, "%s does not support memory mapping\n", m_devname.c_str());
            // Not ended here: this runs on a worker thread, and the program
            // ends through its main thread's event loop, after telling the user.
            m_fatalError =
                "The capture driver of " + m_devname + " does not support memory-mapped buffers.";
            return false;
        }
        errno_log("VIDIOC_REQBUFS");
        return false;
    }
    // Until every buffer is mapped, a failure unmaps what was mapped and gives
    // the buffers back to the driver, so no half-set-up stream remains.
    kvm::ScopeGuard undo([this] {
        // The mappings go first, because a driver can refuse to free buffers that are still
        // mapped. The zero count in the request below is what frees them.
        m_buffers.clear();
        m_buffersQueued = 0;
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        xioctl(m_fd.get(), VIDIOC_REQBUFS, &none);
    });
    // The driver writes the number it granted into req.count. The guard is armed already, so a
    // grant of 1 is handed back as well.
    if (req.count < kBufferCount) {
        std::fprintf(stderr, "Insufficient buffer memory on %s\n", m_devname.c_str());
        m_fatalError = "The capture driver of " + m_devname + " granted " +
                       std::to_string(req.count) + " video buffer(s); " +
                       std::to_string(kBufferCount) + " are needed.";
        return false;
    }

    m_buffers.clear();
    m_buffers.reserve(req.count);
    // Counts the buffers as queued ahead of time: startCapturing queues them all without touching
    // the count.
    m_buffersQueued = req.count;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(m_fd.get(), VIDIOC_QUERYBUF, &buf) < 0) {
            errno_log("VIDIOC_QUERYBUF");
            return false;
        }
        // The offset is a token from VIDIOC_QUERYBUF that tells mmap which buffer is meant. Once
        // mapped, the region belongs to the m_buffers entry, which unmaps it.
        void *start =
            mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.get(), buf.m.offset);
        if (start == MAP_FAILED) {
            errno_log("mmap");
            return false;
        }
        m_buffers.emplace_back(start, buf.length);
    }
    undo.release();
    return true;
}

bool V4l2Device::startCapturing()
{
    // Buffers queued before a failure are taken back by STREAMOFF (which the
    // driver accepts on a stream that never started).
    kvm::ScopeGuard undo([this] {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(m_fd.get(), VIDIOC_STREAMOFF, &type);
        m_buffersQueued = 0;
    });
    // Every buffer is handed over before the stream starts, so the driver has somewhere to put the
    // first frames.
    for (uint32_t i = 0; i < m_buffers.size(); ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(m_fd.get(), VIDIOC_QBUF, &buf) < 0) {
            errno_log("VIDIOC_QBUF");
            return false;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd.get(), VIDIOC_STREAMON, &type) < 0) {
        errno_log("VIDIOC_STREAMON");
        return false;
    }
    undo.release();
    // Set only after success; stopCapturing does nothing without it.
    m_streaming = true;
    return true;
}

int V4l2Device::interruptHandler()
{
    return m_interruptHandler ? m_interruptHandler() : 0;
}

// Waits until a frame arrives, an error occurs or the handler asks to stop; there is no overall
// time limit. The caller must pass ec empty: it is not cleared here, and a leftover error would
// make the first Retry end the wait.
bool V4l2Device::getFrame(V4l2KvmSample &sample, std::error_code &ec)
{
    const int fd = m_fd.get();
    for (;;) {
        // The set and the timeout are built anew on every pass, because select overwrites both on
        // Linux. With no frame and no signal the loop still comes round every half second to ask
        // the handler.
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        if (m_stopFd >= 0)
            FD_SET(m_stopFd, &fds);
        timeval tv{0, 500 * 1000};
        // select wants the highest descriptor plus one: 7 and 9 give 10. An absent stop descriptor
        // is negative and loses the comparison.
        const int r = select(std::max(fd, m_stopFd) + 1, &fds, nullptr, nullptr, &tv);
        const int err = errno;
        if (r < 0 && err != EINTR) {
            errno_log("select");
            ec = std::error_code(err, std::generic_category());
            return false;
        }
        if (r > 0 && m_stopFd >= 0 && FD_ISSET(m_stopFd, &fds)) {
            // Drained before the handler reads the stop flag: a stop raised
            // after this read signals the descriptor again, so none is lost.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_stopFd, &count, sizeof count);
        }
        if (interruptHandler()) {
            ec = std::make_error_code(std::errc::interrupted);
            return false;
        }
        // Covers the timeout, an interrupted select and a wake-up by the stop descriptor alone. r
        // is tested first, since the set means nothing after a failed select.
        if (r <= 0 || !FD_ISSET(fd, &fds))
            continue;

        switch (readFrame(sample, ec)) {
        case ReadResult::Frame:
            return true;
        case ReadResult::Failed:
            return false;
        case ReadResult::Retry:
            if (ec) // the handler ended the wait
                return false;
            break;
        }
    }
}

// Takes one good frame from the queue and gives its buffer straight back, with the same waiting
// and errors as getFrame. The flag makes readFrame return before it builds a sample, so none stays
// empty.
bool V4l2Device::discardFrame(std::error_code &ec)
{
    m_discarding = true;
    V4l2KvmSample none;
    const bool ok = getFrame(none, ec);
    m_discarding = false;
    return ok;
}

V4l2Device::ReadResult V4l2Device::readFrame(V4l2KvmSample &sample, std::error_code &ec)
{
    v4l2_buffer buf{};
    for (;;) {
        buf = v4l2_buffer{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // The plain ioctl lets an interrupted call come back here, so the handler is asked before
        // the next try. EINTR repeats at once; EAGAIN returns to the select in getFrame.
        if (ioctl(m_fd.get(), VIDIOC_DQBUF, &buf) == 0)
            break;
        const int err = errno;
        if (err == EAGAIN || err == EINTR) {
            if (interruptHandler()) {
                ec = std::make_error_code(std::errc::interrupted);
                return ReadResult::Retry;
            }
            if (err == EAGAIN)
                return ReadResult::Retry;
            continue;
        }
        errno_log("VIDIOC_DQBUF");
        ec = std::error_code(err, std::generic_category());
        return ReadResult::Failed;
    }

    // The buffer now belongs to the program; each path that hands it back goes through
    // releaseBuffer, which counts it in again.
    --m_buffersQueued;
    if (buf.index >= m_buffers.size()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return ReadResult::Failed;
    }

    if (buf.flags & V4L2_BUF_FLAG_ERROR) {
        std::cerr << "Buffer contains corrupted data: " << buf.bytesused << " bytes\n";
        return skipBuffer(buf.index, ec);
    }

    // The conversion reads the whole frame: a buffer that is mapped or
    // filled short of it is skipped like a corrupted one, never read past.
    const size_t need =
        V4l2KvmSample::frameSize(m_reqFormat, m_reqWidth, m_reqHeight, m_bytesPerLine);
    // Takes the smaller of what the driver says it filled and what is mapped, since either can
    // fall short of the frame.
    const size_t held = std::min<size_t>(buf.bytesused, m_buffers[buf.index].length());
    if (need != 0 && held < need) {
        std::cerr << "Buffer too short for the frame: " << buf.bytesused << " bytes used, "
                  << m_buffers[buf.index].length() << " mapped, " << need << " needed\n";
        return skipBuffer(buf.index, ec);
    }

    m_lastFrameCopied = false;
    if (m_discarding) {
        if (!releaseBuffer(buf.index)) {
            ec = std::error_code(errno, std::generic_category());
            return ReadResult::Failed;
        }
        return ReadResult::Frame;
    }

    const uint8_t *start = static_cast<const uint8_t *>(m_buffers[buf.index].start());
    // With 2 buffers keep is max(1, 0) = 1, and taking one leaves 1 queued, so the frame is
    // copied. With 4 buffers, taking one leaves 3 and it is lent; if loans are not returned, the
    // next leaves 2 and is lent too, and the one after leaves 1 and is copied. The driver is thus
    // not drained by slow consumers.
    const uint64_t keep = std::max<uint64_t>(1, m_buffers.size() / 8);
    if (m_buffersQueued.load() == keep) {
        // The driver is down to its last buffer: copy the frame and give the
        // buffer back at once so capture never stalls.
        try {
            if (m_copier)
                sample = m_copier(m_reqFormat, m_reqWidth, m_reqHeight, start, buf.bytesused,
                                  m_bytesPerLine);
            else
                sample = V4l2KvmSample(m_reqFormat, m_reqWidth, m_reqHeight, start, buf.bytesused,
                                       m_bytesPerLine);
        } catch (const std::bad_alloc &) {
            // Only this frame is lost; the buffer goes back to the driver.
            std::cerr << "No memory for a " << m_reqWidth << "x" << m_reqHeight
                      << " frame, skipped\n";
            return skipBuffer(buf.index, ec);
        }
        // Only after the copy, because the driver may overwrite the buffer as soon as it is
        // queued.
        if (!releaseBuffer(buf.index)) {
            ec = std::error_code(errno, std::generic_category());
            sample = V4l2KvmSample();
            return ReadResult::Failed;
        }
        m_lastFrameCopied = true;
        return ReadResult::Frame;
    }

    // Enough buffers remain queued: lend this one out; releasing the sample
    // queues it again.
    const uint32_t index = buf.index;
    // The sample points into the mapping and its release callback holds this, so it must be let go
    // before the buffers are unmapped or the device is destroyed. Until then the driver is one
    // buffer short.
    sample = V4l2KvmSample(
        m_reqFormat, m_reqWidth, m_reqHeight, static_cast<uint8_t *>(m_buffers[index].start()),
        buf.bytesused, [this, index](uint8_t *) { releaseBuffer(index); }, m_bytesPerLine);
    return ReadResult::Frame;
}

// Gives back a buffer whose frame is not used. Retry with ec empty sends getFrame on to the next
// frame; Retry with ec set means that the handler asked to stop.
V4l2Device::ReadResult V4l2Device::skipBuffer(uint32_t index, std::error_code &ec)
{
    if (!releaseBuffer(index)) {
        ec = std::error_code(errno, std::generic_category());
        return ReadResult::Failed;
    }
    if (interruptHandler())
        ec = std::make_error_code(std::errc::interrupted);
    return ReadResult::Retry;
}

bool V4l2Device::releaseBuffer(uint32_t index)
{
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    buf.bytesused = 0;
    if (xioctl(m_fd.get(), VIDIOC_QBUF, &buf) < 0) {
        errno_log("VIDIOC_QBUF");
        return false;
    }
    // Counted only once the driver has accepted the buffer, so a failed call leaves the count as
    // it was.
    ++m_buffersQueued;
    return true;
}

bool V4l2Device::stopCapturing()
{
    if (!m_streaming)
        return true;
    // Cleared before the ioctl, so a failed stop is not tried again by the destructor; a second
    // call simply returns true.
    m_streaming = false;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd.get(), VIDIOC_STREAMOFF, &type) < 0) {
        errno_log("VIDIOC_STREAMOFF");
        return false;
    }
    return true;
}

bool V4l2Device::uninitDevice()
{
    bool ok = true;
    for (V4l2Buffer &b : m_buffers) {
        // unmap() returns the error code, which is put into errno for errno_log. A failure does
        // not end the loop, so the remaining buffers are still unmapped.
        if (const int err = b.unmap()) {
            errno = err;
            errno_log("munmap");
            ok = false;
        }
    }
    m_buffers.clear();
    m_buffersQueued = 0;
    return ok;
}

bool V4l2Device::closeDevice()
{
    // The descriptor is given up even when close fails, so false is only a report, and a further
    // call finds nothing to close and returns true.
    if (const int err = m_fd.close()) {
        errno = err;
        errno_log("close");
        return false;
    }
    return true;
}

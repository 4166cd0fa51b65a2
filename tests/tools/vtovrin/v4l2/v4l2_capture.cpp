/*
 * Creates simulated capture nodes as state files in a temporary directory and streams from them
 * with ordinary V4L2 calls. VirtualNode changes what a node does by storing into its shared state,
 * while Capture sees the effects only through its descriptor. A capture sets interval and format,
 * then requests buffers, starts, and takes frames in a loop. ArgbFrame turns the bytes of one
 * frame into pixels that can be sampled or read back as text. A node that cannot be set up throws,
 * whereas capture calls hand back errno values.
 */
#include "v4l2_capture.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <gtest/gtest.h>
#include <libyuv.h>

namespace vttest {

VirtualNode::VirtualNode(const std::string &name) : m_name(name)
{
    // mkdtemp() replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/vtovrin-v4l2-XXXXXX";
    if (!::mkdtemp(dir))
        throw std::runtime_error("mkdtemp failed");
    m_root = dir;
    ::setenv("UMOCKDEV_DIR", m_root.c_str(), 1);
    m_stateFile = vt::statePath(m_root, name);
    m_state = vt::createState(m_stateFile);
    if (!m_state)
        throw std::runtime_error("cannot create " + m_stateFile);
}

// Leaves UMOCKDEV_DIR alone, relying on the value set when the first node of this directory was
// built. The name must differ from the sibling's, or both get the same state file path.
VirtualNode::VirtualNode(const std::string &name, const VirtualNode &sibling)
    : m_root(sibling.m_root), m_name(name)
{
    m_stateFile = vt::statePath(m_root, name);
    m_state = vt::createState(m_stateFile);
    if (!m_state)
        throw std::runtime_error("cannot create " + m_stateFile);
}

// The directories go with the last node (rmdir leaves a directory that still
// holds a sibling's state file).
VirtualNode::~VirtualNode()
{
    vt::unmapState(m_state);
    ::unlink(m_stateFile.c_str());
    ::rmdir((m_root + "/vtovrin").c_str());
    ::rmdir(m_root.c_str());
}

void VirtualNode::setSignal(uint16_t width, uint16_t height, uint8_t flags)
{
    m_state->signal.store(vt::packSignal(width, height, flags));
}

void VirtualNode::setHid(const std::string &text, int32_t x, int32_t y, uint32_t buttons)
{
    const std::size_t n = std::min(text.size(), vt::kTextCapacity);
    for (std::size_t i = 0; i < n; ++i)
        m_state->text[i].store(uint8_t(text[i]));
    m_state->textLength.store(uint32_t(n));
    m_state->pointerX.store(x);
    m_state->pointerY.store(y);
    m_state->buttons.store(buttons);
    // Raised last, so a reader that sees the new generation also finds the text, pointer and
    // buttons already stored.
    m_state->hidGeneration.fetch_add(1);
}

void VirtualNode::setSerial(const std::string &serial)
{
    vt::setSerial(*m_state, serial);
}

void VirtualNode::unplug()
{
    // Only the presence flag and the file go; the state stays mapped until the destructor, so
    // state() remains usable after an unplug.
    m_state->present.store(0);
    ::unlink(m_stateFile.c_str());
}

bool preloadLoaded()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vtovrin_v4l2");
}

int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

Capture::Capture(const std::string &path, bool nonBlocking)
{
    m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
}

Capture::~Capture()
{
    close();
}

void Capture::close()
{
    // Lets the destructor run after an explicit close().
    if (m_fd < 0)
        return;
    // The result is ignored because this fails with ENODEV after an unplug, and the mappings and
    // descriptor must still be released.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)xioctl(m_fd, VIDIOC_STREAMOFF, &type);
    for (auto &m : m_maps)
        ::munmap(m.first, m.second);
    m_maps.clear();
    ::close(m_fd);
    m_fd = -1;
}

int Capture::setFormat(uint32_t fourcc, uint32_t width, uint32_t height, v4l2_pix_format *out)
{
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    const int err = xioctl(m_fd, VIDIOC_S_FMT, &f);
    // The driver may adjust the requested size, so keep what it wrote back, not what was asked
    // for.
    if (err == 0)
        m_format = f.fmt.pix;
    if (out)
        *out = f.fmt.pix;
    return err;
}

int Capture::setInterval(uint32_t numerator, uint32_t denominator, v4l2_fract *out)
{
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {numerator, denominator};
    const int err = xioctl(m_fd, VIDIOC_S_PARM, &p);
    if (out)
        *out = p.parm.capture.timeperframe;
    return err;
}

int Capture::requestBuffers(uint32_t count, uint32_t *granted)
{
    v4l2_requestbuffers rb{};
    rb.count = count;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    int err = xioctl(m_fd, VIDIOC_REQBUFS, &rb);
    if (err)
        return err;
    // The driver writes the granted number into rb.count: asking for 2 may leave 1, and only that
    // many are mapped below.
    if (granted)
        *granted = rb.count;
    // Read back so that format() is right even when setFormat() was never called.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if ((err = xioctl(m_fd, VIDIOC_G_FMT, &f)) != 0)
        return err;
    m_format = f.fmt.pix;
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if ((err = xioctl(m_fd, VIDIOC_QUERYBUF, &b)) != 0)
            return err;
        void *p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, b.m.offset);
        if (p == MAP_FAILED)
            return errno;
        // Appended in index order, which data() relies on to find a buffer by its index. After a
        // failure midway, close() unmaps those already added.
        m_maps.emplace_back(p, b.length);
    }
    return 0;
}

int Capture::start()
{
    for (uint32_t i = 0; i < m_maps.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (int err = xioctl(m_fd, VIDIOC_QBUF, &b))
            return err;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(m_fd, VIDIOC_STREAMON, &type);
}

int Capture::wait(int timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_fd, &set);
    // For example, 2500 ms becomes 2 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(m_fd + 1, &set, nullptr, nullptr, &tv);
}

int Capture::dequeue(v4l2_buffer &buffer)
{
    buffer = {};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return xioctl(m_fd, VIDIOC_DQBUF, &buffer);
}

int Capture::requeue(const v4l2_buffer &buffer)
{
    v4l2_buffer b = buffer;
    return xioctl(m_fd, VIDIOC_QBUF, &b);
}

// The frame stays dequeued until the next call, so its mapped bytes can be read until then. A
// caller that requeues it by hand must not call this again, as the same buffer would be queued
// twice.
int Capture::nextFrame(v4l2_buffer &buffer, int timeoutMs)
{
    if (m_held) {
        m_held = false;
        if (int err = requeue(m_heldBuffer))
            return err;
    }
    // Fixed once, so retries after EINTR or EAGAIN do not lengthen the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        const int ready = wait(int(left.count()));
        if (ready < 0 && errno != EINTR)
            return errno;
        // A timeout or a signal goes back to the deadline check, which is what returns ETIMEDOUT.
        if (ready <= 0)
            continue;
        const int err = dequeue(buffer);
        if (err == EAGAIN)
            continue;
        if (err == 0) {
            m_held = true;
            m_heldBuffer = buffer;
        }
        return err;
    }
}

// Rows must be packed without padding, since the strides come from the width alone.
ArgbFrame::ArgbFrame(const uint8_t *data, const v4l2_pix_format &f)
    : m_width(int(f.width)), m_height(int(f.height)), m_argb(std::size_t(f.width) * f.height * 4)
{
    const int w = m_width;
    const int h = m_height;
    uint8_t *dst = m_argb.data();
    switch (f.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        libyuv::YUY2ToARGB(data, 2 * w, dst, 4 * w, w, h);
        break;
    case V4L2_PIX_FMT_NV12:
        libyuv::NV12ToARGB(data, w, data + w * h, w, dst, 4 * w, w, h);
        break;
    // At 640x480, U starts at byte 307200 and V at 307200 + 76800 = 384000.
    case V4L2_PIX_FMT_YUV420:
        libyuv::I420ToARGB(data, w, data + w * h, w / 2, data + w * h + w * h / 4, w / 2, dst,
                           4 * w, w, h);
        break;
    case V4L2_PIX_FMT_ABGR32: // libyuv's ARGB, as the viewer's frames come
        std::memcpy(dst, data, m_argb.size());
        break;
    default:
        // Records a test failure but does not stop, leaving an all-zero image.
        ADD_FAILURE() << "no conversion for this pixel format";
    }
}

vt::Rgb ArgbFrame::at(int x, int y) const
{
    const uint8_t *p = m_argb.data() + (std::size_t(y) * m_width + x) * 4;
    return {p[2], p[1], p[0]}; // libyuv ARGB is B, G, R, A in memory
}

std::string ArgbFrame::readText(const vt::ScreenLayout &l, int x, int y, int count) const
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        uint8_t rows[vt::kGlyphHeight] = {};
        for (int gy = 0; gy < vt::kGlyphHeight; ++gy) {
            for (int gx = 0; gx < vt::kGlyphWidth; ++gx) {
                // Samples the middle of each glyph dot, away from edges blurred by chroma
                // subsampling.
                const vt::Rgb c = at(x + i * l.cellWidth + gx * l.unit + l.unit / 2,
                                     y + gy * l.unit + l.unit / 2);
                // Lit means the channels average above 160. Bit 4 is the leftmost column, so gx =
                // 2 sets 0x04.
                if (c.r + c.g + c.b > 3 * 160)
                    rows[gy] = uint8_t(rows[gy] | (0x10 >> gx));
            }
        }
        const char ch = vt::glyphChar(rows);
        out += ch ? ch : '?';
    }
    return out;
}

bool near(vt::Rgb a, vt::Rgb b, int tolerance)
{
    // Each channel is compared separately and the limit is inclusive: at tolerance 12, 200 matches
    // 212 but not 213.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

std::string describe(vt::Rgb c)
{
    char s[32];
    std::snprintf(s, sizeof s, "(%d, %d, %d)", c.r, c.g, c.b);
    return s;
}

} // namespace vttest

// Test side of the simulated capture node: a temporary node to stream from,
// and a V4L2 capture loop written with plain ioctls, select() and mmap().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <linux/videodev2.h>

#include "vt_screen.h"
#include "vt_state.h"

namespace vttest {

// One simulated node under a temporary testbed directory (UMOCKDEV_DIR).
// The only place that knows how a node is plugged, so the tests can move to
// the full testbed without change.
class VirtualNode
{
public:
    explicit VirtualNode(const std::string &name = "video0");
    // A second node under the same testbed directory as `sibling`, as a
    // second plugged device.
    VirtualNode(const std::string &name, const VirtualNode &sibling);
    ~VirtualNode();
    VirtualNode(const VirtualNode &) = delete;
    VirtualNode &operator=(const VirtualNode &) = delete;

    vt::SharedState &state() { return *m_state; }
    std::string path() const { return "/dev/" + m_name; }
    void setSignal(uint16_t width, uint16_t height, uint8_t flags = 0);
    // What the USB half records from HID reports.
    void setHid(const std::string &text, int32_t x, int32_t y, uint32_t buttons);
    // What the testbed writes when it plugs a device with this serial number.
    void setSerial(const std::string &serial);
    void unplug();

private:
    std::string m_root;
    std::string m_name;
    std::string m_stateFile;
    vt::SharedState *m_state = nullptr;
};

// True when the V4L2 preload library serves this process (LD_PRELOAD).
bool preloadLoaded();

// errno of a failed ioctl, 0 on success; retries EINTR.
int xioctl(int fd, unsigned long request, void *arg);

class Capture
{
public:
    explicit Capture(const std::string &path, bool nonBlocking = true);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    int fd() const { return m_fd; }
    // Each returns errno, 0 on success.
    int setFormat(uint32_t fourcc, uint32_t width, uint32_t height, v4l2_pix_format *out = nullptr);
    int setInterval(uint32_t numerator, uint32_t denominator, v4l2_fract *out = nullptr);
    int requestBuffers(uint32_t count, uint32_t *granted = nullptr);
    int start(); // queue every buffer, stream on
    // select() for readability: 1 readable, 0 timed out, -1 failed.
    int wait(int timeoutMs);
    int dequeue(v4l2_buffer &buffer);
    int requeue(const v4l2_buffer &buffer);
    // Waits for and dequeues one frame (re-queues it with the next call);
    // errno of the dequeue, or ETIMEDOUT.
    int nextFrame(v4l2_buffer &buffer, int timeoutMs = 2000);
    const uint8_t *data(uint32_t index) const
    {
        return static_cast<const uint8_t *>(m_maps[index].first);
    }
    v4l2_pix_format format() const { return m_format; }
    void close();

private:
    int m_fd = -1;
    v4l2_pix_format m_format{};
    std::vector<std::pair<void *, std::size_t>> m_maps;
    bool m_held = false;
    v4l2_buffer m_heldBuffer{};
};

// A captured frame converted to ARGB with libyuv, as the viewer converts it.
class ArgbFrame
{
public:
    ArgbFrame(const uint8_t *data, const v4l2_pix_format &format);
    vt::Rgb at(int x, int y) const;
    // Reads count glyphs starting at the cell (x, y); '?' for an unknown one.
    std::string readText(const vt::ScreenLayout &layout, int x, int y, int count) const;
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    int m_width;
    int m_height;
    std::vector<uint8_t> m_argb;
};

bool near(vt::Rgb a, vt::Rgb b, int tolerance = 12);
std::string describe(vt::Rgb c);

} // namespace vttest

// The video function of the device: a V4L2 streaming client on the device's
// video node, and the frame request that converts and scales what it captures.
// The pixel work is FramePipeline's (framepipeline.h); which buffer a frame is
// made in and which of its rows changed is FrameReuse's (framereuse.h).
//
// Threads: V4l2KvmDevice::doOpen and the report operations run on the
// controller's worker thread, doGetVideoFrame on its video thread, and
// doStopVideo on any thread. The cached input resolution sits behind its own
// mutex; the capture device behind another, which an open holds while it
// replaces the device and a request holds while it starts and ends. The
// V4l2Device is used by one request at a time; its m_buffersQueued is atomic
// because a lent sample may be released elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kvmdevice.h"
#include "linuxhandles.h"

// One video frame in a V4L2 pixel code. The buffer's deleter decides how the
// bytes are released: an owned array, a pooled buffer, or a capture buffer
// that goes back to the driver.
class V4l2KvmSample : public KvmSample
{
public:
    using Deleter = std::function<void(uint8_t *)>;
    using DataPtr = std::unique_ptr<uint8_t[], Deleter>;

    V4l2KvmSample();
    V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height);
    // Copies min(count, frame size) bytes of a frame whose rows lie `stride`
    // bytes apart (0: packed).
    V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height, const uint8_t *source,
                  size_t count, uint64_t stride = 0);
    // Takes the caller's buffer; the byte count is not used, the size follows
    // from the code, the dimensions and the row stride (0: rows packed).
    V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height, uint8_t *buffer, size_t count,
                  Deleter deleter, uint64_t stride = 0);
    ~V4l2KvmSample() override;

    V4l2KvmSample(const V4l2KvmSample &other);
    V4l2KvmSample &operator=(const V4l2KvmSample &other);
    V4l2KvmSample(V4l2KvmSample &&other) noexcept;
    V4l2KvmSample &operator=(V4l2KvmSample &&other) noexcept;
    void swap(V4l2KvmSample &other) noexcept;

    static void defaultDeleter(uint8_t *p);

    // Where the planes of a frame lie, as the conversion reads them. A 4:2:0
    // frame of odd width or height has ceil(w/2) x ceil(h/2) chroma samples
    // and a YUYV row of odd width ends with a whole 4-byte pair, so a frame
    // can need more than width x height x bpp / 8 bytes. The row stride of
    // plane 0 is the driver's bytesperline when it holds a row; a chroma
    // plane of YU12 has half of it, NV12's the same (the kernel's layout),
    // each widened where it cannot hold its row. `bytes` ends with the last
    // byte the conversion reads: a frame with fewer bytes cannot be converted.
    struct Layout
    {
        size_t planes = 0;
        size_t offset[3] = {0, 0, 0};
        size_t stride[3] = {0, 0, 0};
        size_t bytes = 0;
    };
    static Layout layout(uint32_t format, uint64_t width, uint64_t height, uint64_t stride = 0);
    // Layout's bytes: what a frame of this code, size and stride needs.
    static size_t frameSize(uint32_t format, uint64_t width, uint64_t height, uint64_t stride = 0);

    const uint8_t *data() const override;
    size_t size() const override;
    size_t width() const override;
    size_t height() const override;
    size_t lineSize() const override;
    KvmSampleFormat format() override;

    std::shared_ptr<const KvmSharedBlock> sharedBlock() const override;
    // The memory file the buffer lies in; a copy of the sample does not share it.
    void setSharedBlock(std::shared_ptr<const KvmSharedBlock> block);

    uint32_t pixelFormat() const;
    uint8_t *data(size_t plane);
    const uint8_t *data(size_t plane) const;
    size_t lineSize(size_t plane) const;
    size_t planes() const;

private:
    DataPtr m_data;
    std::shared_ptr<const KvmSharedBlock> m_shared;
    uint64_t m_size = 0;
    uint32_t m_format = 0;
    uint64_t m_width = 0;
    uint64_t m_height = 0;
    // Bytes per row of plane 0 (the capture driver's bytesperline, or the
    // packed row); the other planes follow from it (Layout).
    uint64_t m_stride = 0;
};

// One memory-mapped kernel buffer (start, length); unmapped when it goes.
using V4l2Buffer = kvm::MappedRegion;

// A streaming client of one V4L2 node with memory-mapped buffers.
// Thread: the thread that requests frames, after the opening thread set it up
// (V4l2KvmDevice orders the two); the stop descriptor may be signalled from
// any thread.
class V4l2Device
{
public:
    // Makes the sample that receives a copy of a dequeued buffer; the default
    // allocates one of its own.
    using FrameCopier =
        std::function<V4l2KvmSample(uint32_t format, uint32_t width, uint32_t height,
                                    const uint8_t *source, size_t count, uint32_t stride)>;

    explicit V4l2Device(std::string devname);
    ~V4l2Device();

    V4l2Device(const V4l2Device &) = delete;
    V4l2Device &operator=(const V4l2Device &) = delete;

    void setWidth(uint32_t width) { m_reqWidth = width; }
    void setHeight(uint32_t height) { m_reqHeight = height; }
    void setFormat(uint32_t format) { m_reqFormat = format; }
    void setRate(uint32_t numerator, uint32_t denominator);
    void setRate(std::pair<uint32_t, uint32_t> rate) { setRate(rate.first, rate.second); }
    uint32_t width() const { return m_reqWidth; }
    // The driver's bytesperline and sizeimage after format negotiation.
    uint32_t bytesPerLine() const { return m_bytesPerLine; }
    uint32_t imageSize() const { return m_imageSize; }
    uint32_t height() const { return m_reqHeight; }
    uint32_t format() const { return m_reqFormat; }
    std::pair<uint32_t, uint32_t> rate() const
    {
        return {m_reqRateNumerator, m_reqRateDenominator};
    }
    void setInterruptHandler(std::function<int()> handler);
    // A descriptor (not owned) that becomes readable when a waiting frame
    // request should consult the interrupt handler at once rather than at the
    // end of its 500 ms wait; -1 for none. getFrame drains it.
    void setStopFd(int fd) { m_stopFd = fd; }
    void setFrameCopier(FrameCopier copier);
    const std::string &devname() const { return m_devname; }

    bool isValid() const { return m_fd.isValid(); }
    bool openDevice();
    // 0 on success, -1 on failure (already logged). A failure the program
    // cannot go on from (the driver refuses memory-mapped buffers or grants
    // too few) also sets fatalError().
    int initDevice();
    // Why the program cannot go on with this driver; empty when it can.
    const std::string &fatalError() const { return m_fatalError; }
    bool startCapturing();
    // Waits for one frame and reads it into `sample`. Ends with an error code
    // of EINTR (generic category) when the interrupt handler asks to stop.
    bool getFrame(V4l2KvmSample &sample, std::error_code &ec);
    // Waits for one frame as getFrame does and gives its buffer straight
    // back to the driver, neither copied nor lent.
    bool discardFrame(std::error_code &ec);
    enum class ReadResult
    {
        Frame,
        Retry,
        Failed
    };
    ReadResult readFrame(V4l2KvmSample &sample, std::error_code &ec);
    bool stopCapturing();
    bool uninitDevice();
    bool closeDevice();

    size_t bufferCount() const { return m_buffers.size(); }
    // Whether the last frame read was copied out of the driver's buffer (it
    // may then be kept), rather than lent.
    bool lastFrameCopied() const { return m_lastFrameCopied; }
    uint64_t buffersQueued() const { return m_buffersQueued.load(); }

private:
    bool initMmap();
    bool releaseBuffer(uint32_t index);
    // Gives a dequeued buffer back unread and asks for the next one.
    ReadResult skipBuffer(uint32_t index, std::error_code &ec);
    int interruptHandler();

    kvm::UniqueFd m_fd;
    std::string m_devname;
    std::vector<V4l2Buffer> m_buffers;
    std::atomic<uint64_t> m_buffersQueued{0};
    uint32_t m_reqWidth = 0;
    uint32_t m_reqHeight = 0;
    uint32_t m_reqFormat;
    uint32_t m_bytesPerLine = 0;
    uint32_t m_imageSize = 0;
    uint32_t m_reqRateNumerator = 60;
    uint32_t m_reqRateDenominator = 1;
    std::function<int()> m_interruptHandler;
    FrameCopier m_copier;
    int m_stopFd = -1;
    // Set while discardFrame waits: the frame read gives the buffer back.
    bool m_discarding = false;
    bool m_lastFrameCopied = false;
    // STREAMON succeeded and no STREAMOFF since: only then is there a stream
    // to stop.
    bool m_streaming = false;
    std::string m_fatalError;
};

// The state of one video function: the capture device, the stop request,
// the cached input resolution, the frame path and its statistics. Private to
// the implementation.
struct V4l2KvmDevicePriv;

class V4l2KvmDevice : public KvmDevice
{
public:
    explicit V4l2KvmDevice(KvmDevice *parent);
    ~V4l2KvmDevice() override;

protected:
    bool doOpen(const KvmDeviceInfo &info, KvmVideoFormat &hint, bool skipVideo) override;
    bool doSendKeyboardReport(const KvmKeyboardReport &report) override;
    bool doSendMouseReport(const KvmMouseReport &report) override;
    bool doSendTouchReport(const KvmTouchReport &report) override;
    bool doGetSizeReport(KvmInputScreenResolutionReport &report) override;
    bool doSendTouchTypeReport(const KvmTouchTypeReport &report) override;
    bool doSendReenumerateSlaveReport() override;
    bool doGetFirmwareVersion(std::string &version) override;
    bool doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame, uint64_t viewportWidth,
                         uint64_t viewportHeight) const override;
    bool doDiscardVideoFrame() const override;
    void doStopVideo() override;
    std::string doFatalError() const override;

private:
    KvmDevice *const m_parent;
    std::unique_ptr<V4l2KvmDevicePriv> m_priv;
};

// Writes "<text> error <errno>, <description>" to the error stream.
void errno_log(const char *text);
// A four-character code as text, for log lines.
std::string fcc2s(uint32_t code);

namespace kvm {

// Frames of this process's capture devices, for tests and diagnostics: those
// taken from a driver (shown or dropped) and those converted to ARGB.
// Thread-safe.
struct VideoCounters
{
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> converted{0};
};
VideoCounters &videoCounters();

// The largest frame the viewer takes from a driver (8K in both directions):
// a mode above it is never chosen, and a driver that answers with one fails
// the open, so a device cannot make the video thread allocate gigabytes.
constexpr uint32_t kMaxFrameWidth = 8192;
constexpr uint32_t kMaxFrameHeight = 8192;
// A row of the widest frame in the widest code (4 bytes a pixel), twice over
// for padding; strides are passed to libyuv as int.
constexpr uint32_t kMaxBytesPerLine = 8 * kMaxFrameWidth;
constexpr bool frameSizeAllowed(uint64_t width, uint64_t height)
{
    return width <= kMaxFrameWidth && height <= kMaxFrameHeight;
}

// The capture mode an open asks for, chosen from the node's modes by size,
// then pixel format, then rate; nullopt only for an empty list (or one whose
// every mode is above kMaxFrameWidth x kMaxFrameHeight, which is never
// chosen). Logs its weighing on the log stream.
std::optional<KvmVideoFormat> chooseVideoFormat(const std::deque<KvmVideoFormat> &formats,
                                                const KvmVideoFormat &hint);

// The read timeout that TOVRIN3_READ_TIMEOUT asks for: unset or 0 gives 2000 ms;
// a value that is not a plain decimal number, or does not fit 32 bits, also
// gives 2000 ms and sets `malformed`.
std::chrono::milliseconds readTimeoutFromValue(const char *value, bool &malformed);

} // namespace kvm

// The frame path of a capture request with whatever geometry a device
// answers: a pixel code, a size and a row stride from the input, the captured
// frame ending right before a guard page, copied out of the "driver's" buffer
// as the capture copies it, then converted and scaled as a frame request does.
// A read one byte past the frame faults; ASan catches writes past the frames
// the pipeline allocates.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "framepipeline.h"
#include "guardedframe.h"

namespace {

// Geometry the capture can receive: every code the conversion knows, two it
// does not, sizes up to what keeps one input fast.
constexpr uint32_t kCodes[] = {KVM_PIX_FMT_YU12, KVM_PIX_FMT_NV12, KVM_PIX_FMT_YUYV,
                               KVM_PIX_FMT_RGB3, KVM_PIX_FMT_BA24, 0x47504a4d /* MJPG */};
constexpr uint32_t kMaxSide = 400;

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint32_t next(unsigned bytes)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i)
            v = (v << 8) | (m_at < m_size ? m_data[m_at++] : 0);
        return v;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One pipeline per thread count for the whole run, as the device keeps one.
    static FramePipeline solo(1);
    static FramePipeline pair(2);

    Reader in(data, size);
    const uint32_t code = kCodes[in.next(1) % std::size(kCodes)];
    const uint32_t w = in.next(2) % kMaxSide + 1;
    const uint32_t h = in.next(2) % kMaxSide + 1;
    // Any bytesperline a driver may answer, below a row too.
    const uint32_t stride = in.next(2) % (4 * kMaxSide + 256);
    const uint32_t outW = in.next(2) % (kMaxSide + 300) + 1;
    const uint32_t outH = in.next(2) % (kMaxSide + 300) + 1;
    const uint32_t flags = in.next(1);
    FramePipeline &pipeline = (flags & 1) ? pair : solo;
    const bool wantConverted = flags & 2;
    const uint8_t fill = uint8_t(in.next(1));

    const size_t need = V4l2KvmSample::frameSize(code, w, h, stride);
    GuardedFrame frame(need);
    if (!frame.valid())
        return 0;
    for (size_t i = 0; i < need; ++i)
        frame.data()[i] = uint8_t(fill + i * 131);

    // The capture converts a lent buffer or a copy of it; both must stay
    // inside the frame.
    const V4l2KvmSample lent = frame.sample(code, w, h, stride);
    const V4l2KvmSample copied = pipeline.copyCaptured(code, w, h, frame.data(), need, stride);
    if (lent.size() != need || copied.size() != need || lent.lineSize(0) != copied.lineSize(0))
        __builtin_trap();
    for (const V4l2KvmSample *captured : {&lent, &copied}) {
        V4l2KvmSample scaled, converted;
        const int r = pipeline.process(*captured, outW, outH, wantConverted, scaled, converted);
        // A converted frame has the asked size; a failed one the captured size.
        const bool asked = scaled.width() == outW && scaled.height() == outH;
        const bool captureSized = scaled.width() == w && scaled.height() == h;
        if ((r >= 0 && !asked) || (r < 0 && !captureSized))
            __builtin_trap();
        if (scaled.size() != size_t(scaled.width()) * scaled.height() * 4)
            __builtin_trap();
        if (wantConverted && converted.size() != size_t(w) * h * 4)
            __builtin_trap();
    }
    return 0;
}

// The frame path of a capture request with whatever geometry a device
// answers: a pixel code, a size and a row stride from the input, the captured
// frame ending right before a guard page, copied out of the "driver's" buffer
// as the capture copies it, then converted and scaled as a frame request does.
// A read one byte past the frame faults; ASan catches writes past the frames
// the pipeline allocates. A second geometry from the input follows the first
// through the reuse of frames (compare, refresh), as when the resolution or
// the driver's stride changes between two frames.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "framepipeline.h"
#include "framereuse.h"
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

// Two captured frames, each ending at a guard page, through the reuse of
// frames: the second compared with the first and made in the first one's
// buffers where they are alike, both shown at capture size, or both at
// outW x outH when it is not 0. The result must be the whole conversion (and
// scale) of the second frame, whatever the geometry of the first.
bool pairOfFrames(FramePipeline &pipeline, uint32_t code, uint32_t w, uint32_t h, uint32_t stride,
                  uint32_t code2, uint32_t w2, uint32_t h2, uint32_t stride2, uint8_t fill,
                  uint32_t outW, uint32_t outH)
{
    const size_t need = V4l2KvmSample::frameSize(code, w, h, stride);
    const size_t need2 = V4l2KvmSample::frameSize(code2, w2, h2, stride2);
    GuardedFrame first(need), second(need2);
    if (!first.valid() || !second.valid())
        return true;
    for (size_t i = 0; i < need; ++i)
        first.data()[i] = uint8_t(fill + i * 131);
    for (size_t i = 0; i < need2; ++i)
        second.data()[i] = uint8_t(fill + i * 137);
    const V4l2KvmSample a = first.sample(code, w, h, stride);
    const V4l2KvmSample b = second.sample(code2, w2, h2, stride2);
    size_t from = 0, to = 0;
    kvm::changedRows(a, b, from, to);
    kvm::changedRows(b, a, from, to);

    FrameReuse reuse;
    const KvmInputScreenResolutionReport report{0, 0, 0};
    V4l2KvmSample scaled, converted;
    const uint32_t ow1 = outW ? outW : w, oh1 = outW ? outH : h;
    const uint32_t ow2 = outW ? outW : w2, oh2 = outW ? outH : h2;
    FrameReuse::Plan p1 = reuse.plan(a, ow1, oh1, report, false);
    if (FrameReuse::makeFrame(a, p1, pipeline, false, scaled, converted) < 0)
        return true;
    reuse.keep(pipeline.copyCaptured(code, w, h, a.data(), need, stride), p1);
    // Let go of at once: their buffers are the ones the second frame may reuse.
    reuse.share(std::move(scaled), p1.change, true).reset();
    reuse.shareUnscaled(std::move(converted), p1.change, true).reset();

    FrameReuse::Plan p2 = reuse.plan(b, ow2, oh2, report, false);
    V4l2KvmSample reused, reusedConverted;
    const int r = FrameReuse::makeFrame(b, p2, pipeline, false, reused, reusedConverted);
    V4l2KvmSample whole, wholeConverted;
    const int r2 = pipeline.process(b, ow2, oh2, true, whole, wholeConverted);
    if (r < 0 || r2 < 0)
        return (r < 0) == (r2 < 0);
    const auto same = [](const V4l2KvmSample &x, const V4l2KvmSample &y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), y.size()) == 0;
    };
    // The unscaled frame comes with every scaled one.
    return same(reused, whole) &&
           (!reusedConverted.size() || same(reusedConverted, wholeConverted));
}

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
    // The frame after it: each of code, size and stride kept or changed.
    const uint32_t change = in.next(1);
    const uint32_t code2 = (change & 1) ? kCodes[in.next(1) % std::size(kCodes)] : code;
    const uint32_t w2 = (change & 2) ? in.next(2) % kMaxSide + 1 : w;
    const uint32_t h2 = (change & 4) ? in.next(2) % kMaxSide + 1 : h;
    const uint32_t stride2 = (change & 8) ? in.next(2) % (4 * kMaxSide + 256) : stride;
    FramePipeline &pipeline = (flags & 1) ? pair : solo;
    const bool wantConverted = flags & 2;
    const uint8_t fill = uint8_t(in.next(1));
    const bool scaledView = flags & 4;
    if (!pairOfFrames(pipeline, code, w, h, stride, code2, w2, h2, stride2, fill,
                      scaledView ? outW : 0, outH))
        __builtin_trap();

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

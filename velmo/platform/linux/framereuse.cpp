#include "framereuse.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

#include "framepipeline.h"

namespace {

// Records kept: a recycled buffer comes back one or two frames later, a few
// more when painting lags.
constexpr size_t kChangeHistory = 8;

bool sameReport(const KvmInputScreenResolutionReport &a, const KvmInputScreenResolutionReport &b)
{
    return a.width == b.width && a.height == b.height && a.flags == b.flags;
}

} // namespace

FrameReuse::FrameReuse()
    : m_slot(std::make_shared<Slot>()), m_unscaledSlot(std::make_shared<Slot>())
{}

FrameReuse::~FrameReuse() = default;

FrameReuse::Plan FrameReuse::plan(const V4l2KvmSample &captured, uint64_t outWidth,
                                  uint64_t outHeight,
                                  const KvmInputScreenResolutionReport &inputResolution,
                                  bool wantConverted)
{
    const uint64_t srcWidth = captured.width();
    const uint64_t srcHeight = captured.height();
    Plan plan;
    KvmSampleChange source;
    plan.change = compare(captured, outWidth, outHeight, inputResolution, source);
    plan.outWidth = outWidth;
    plan.outHeight = outHeight;
    plan.inputResolution = inputResolution;
    plan.atCaptureSize = outWidth == srcWidth && outHeight == srcHeight;
    record(plan.change, source);

    // At capture size the unscaled frame is made whole anyway when it is
    // wanted: the displayed one is copied from it as it is converted.
    if (plan.atCaptureSize && wantConverted)
        return plan;
    uint64_t holds = 0;
    plan.buffer = take(*m_slot, holds);
    size_t first = 0, end = 0;
    plan.refresh = plan.buffer.size() != 0 && plan.buffer.width() == outWidth &&
                   plan.buffer.height() == outHeight &&
                   kvm::rowsChangedSince(m_history, holds, first, end);
    size_t sourceFirst = first, sourceEnd = end;
    if (plan.refresh && !plan.atCaptureSize) {
        // The shown rows are scaled again from the unscaled frame, which must
        // be brought up to date first, in rows of the capture.
        uint64_t unscaledHolds = 0;
        plan.unscaled = take(*m_unscaledSlot, unscaledHolds);
        plan.refresh =
            plan.unscaled.size() != 0 && plan.unscaled.width() == srcWidth &&
            plan.unscaled.height() == srcHeight &&
            kvm::rowsChangedSince(m_sourceHistory, unscaledHolds, sourceFirst, sourceEnd) &&
            (end - first) * 2 < outHeight;
    }
    plan.refresh = plan.refresh && (sourceEnd - sourceFirst) * 2 < srcHeight;
    if (plan.refresh) {
        plan.first = first;
        plan.end = end;
        plan.sourceFirst = sourceFirst;
        plan.sourceEnd = sourceEnd;
    }
    return plan;
}

KvmSampleChange FrameReuse::compare(const V4l2KvmSample &captured, uint64_t outWidth,
                                    uint64_t outHeight,
                                    const KvmInputScreenResolutionReport &inputResolution,
                                    KvmSampleChange &source)
{
    const uint64_t srcHeight = captured.height();
    KvmSampleChange change;
    size_t first = 0, end = srcHeight;
    if (m_kept.sequence != 0 && m_kept.outWidth == outWidth && m_kept.outHeight == outHeight &&
        sameReport(m_kept.inputResolution, inputResolution) &&
        kvm::changedRows(m_kept.captured, captured, first, end)) {
        change.base = m_kept.sequence;
        source.base = change.base;
        source.firstRow = first;
        source.endRow = end;
        if (outHeight != srcHeight && first < end) {
            // A scaled row reads the source rows under it and more on either
            // side; enlarged, one source row feeds several output rows.
            const size_t srcFirst = first, srcEnd = end;
            kvm::scaledRows(srcHeight, outHeight, srcFirst, srcEnd, first, end);
        }
        change.firstRow = first;
        change.endRow = end;
    }
    change.sequence = kvm::nextFrameSequence();
    source.sequence = change.sequence;
    // Compared once: only a delivered frame is kept again.
    m_kept.sequence = 0;
    return change;
}

void FrameReuse::record(const KvmSampleChange &change, const KvmSampleChange &source)
{
    // A frame shown another way has no base, which ends the way back from
    // it: a buffer of another size is never brought up to date across it.
    m_history.push_back(change);
    m_sourceHistory.push_back(source);
    if (m_history.size() > kChangeHistory) {
        m_history.pop_front();
        m_sourceHistory.pop_front();
    }
}

int FrameReuse::makeFrame(const V4l2KvmSample &captured, Plan &plan, FramePipeline &pipeline,
                          bool wantConverted, V4l2KvmSample &scaled, V4l2KvmSample &converted)
{
    if (!plan.refresh) {
        // A scaled frame is scaled from the unscaled one, which costs nothing
        // more to keep and is what the next frame is brought up from.
        return pipeline.process(captured, plan.outWidth, plan.outHeight,
                                wantConverted || !plan.atCaptureSize, scaled, converted);
    }
    int result = 0;
    if (plan.atCaptureSize) {
        if (plan.first < plan.end)
            result = refreshRows(captured, plan.first, plan.end, plan.buffer, *pipeline.pool());
        scaled = std::move(plan.buffer);
        return result;
    }
    if (plan.sourceFirst < plan.sourceEnd)
        result = refreshRows(captured, plan.sourceFirst, plan.sourceEnd, plan.unscaled,
                             *pipeline.pool());
    if (result >= 0)
        result = kvm::scaleRows(plan.unscaled, plan.buffer, plan.first, plan.end);
    if (result < 0) {
        // What a failed whole conversion delivers: zeros at capture size.
        scaled = pipeline.pool()->acquire(KVM_PIX_FMT_BA24, captured.width(), captured.height());
        std::memset(scaled.data(0), 0, scaled.size());
        converted = std::move(plan.unscaled);
        std::memset(converted.data(0), 0, converted.size());
        return result;
    }
    scaled = std::move(plan.buffer);
    converted = std::move(plan.unscaled);
    return result;
}

V4l2KvmSample FrameReuse::take(Slot &slot, uint64_t &holds)
{
    std::lock_guard<std::mutex> lock(slot.mutex);
    holds = slot.holds;
    slot.holds = 0;
    return std::move(slot.buffer);
}

void FrameReuse::keep(V4l2KvmSample captured, const Plan &plan)
{
    m_kept.captured = std::move(captured);
    m_kept.sequence = plan.change.sequence;
    m_kept.outWidth = plan.outWidth;
    m_kept.outHeight = plan.outHeight;
    m_kept.inputResolution = plan.inputResolution;
}

KvmSamplePtr FrameReuse::share(V4l2KvmSample frame, const KvmSampleChange &change,
                               bool recycle) const
{
    return shareInto(m_slot, std::move(frame), change, recycle);
}

KvmSamplePtr FrameReuse::shareUnscaled(V4l2KvmSample frame, const KvmSampleChange &change,
                                       bool recycle) const
{
    recycle = recycle && frame.pixelFormat() == KVM_PIX_FMT_BA24 && frame.size() != 0;
    return shareInto(m_unscaledSlot, std::move(frame), change, recycle);
}

KvmSamplePtr FrameReuse::shareInto(const std::shared_ptr<Slot> &slot, V4l2KvmSample frame,
                                   const KvmSampleChange &change, bool recycle)
{
    auto *shown = new V4l2KvmSample(std::move(frame));
    shown->setChange(change);
    if (!recycle)
        return KvmSamplePtr(shown);
    return KvmSamplePtr(shown, [slot, sequence = change.sequence](KvmSample *s) {
        auto *sample = static_cast<V4l2KvmSample *>(s);
        // Released after the lock: it goes back to the pool.
        V4l2KvmSample older;
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            older = std::move(slot->buffer);
            slot->buffer = std::move(*sample);
            slot->holds = sequence;
        }
        delete sample;
    });
}

int FrameReuse::refreshRows(const V4l2KvmSample &captured, size_t first, size_t end,
                            V4l2KvmSample &frame, FrameBufferPool &pool)
{
    const uint64_t w = captured.width();
    const uint64_t h = captured.height();
    const size_t argbStride = w * 4;
    if (frame.pixelFormat() != KVM_PIX_FMT_BA24 || frame.width() != w || frame.height() != h ||
        frame.lineSize(0) != argbStride || !frame.data(0)) {
        frame = pool.acquire(KVM_PIX_FMT_BA24, w, h);
        first = 0;
        end = h;
    }
    // Whole pairs of rows: the conversion starts a pair at an even row.
    first = std::min<size_t>(first & ~size_t(1), h);
    end = std::max(end, first);
    end = std::min<size_t>(end + (end & 1), h);
    if (first >= end)
        return 0;
    uint8_t *dst = frame.data(0);
    const int r = kvm::convertRows(captured, dst + first * argbStride, first, end);
    if (r < 0)
        std::memset(dst, 0, frame.size());
    return r;
}

namespace kvm {

uint64_t nextFrameSequence()
{
    static std::atomic<uint64_t> sequence{0};
    return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool rowsChangedSince(const std::deque<KvmSampleChange> &history, uint64_t since, size_t &first,
                      size_t &end)
{
    first = end = 0;
    if (since == 0)
        return false;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->sequence == since)
            return true;
        if (it->base == 0 ||
            (std::next(it) != history.rend() && std::next(it)->sequence != it->base))
            return false;
        if (it->firstRow < it->endRow) {
            const bool none = first >= end;
            first = none ? it->firstRow : std::min(first, it->firstRow);
            end = none ? it->endRow : std::max(end, it->endRow);
        }
        if (it->base == since)
            return true;
    }
    return false;
}

bool changedRows(const V4l2KvmSample &a, const V4l2KvmSample &b, size_t &first, size_t &end)
{
    const size_t h = a.height();
    first = 0;
    end = h;
    const uint32_t code = a.pixelFormat();
    if (code != KVM_PIX_FMT_YU12 && code != KVM_PIX_FMT_NV12 && code != KVM_PIX_FMT_YUYV)
        return false;
    if (!sameLayout(a, b) || !a.data(0) || !b.data(0))
        return false;
    // The bytes of a row the conversion reads; the padding after them is
    // the driver's and may hold anything, and the last row of a plane has
    // none at all.
    const size_t halfWidth = (a.width() + 1) / 2;
    const size_t rowBytes[3] = {code == KVM_PIX_FMT_YUYV ? 4 * halfWidth : a.width(),
                                code == KVM_PIX_FMT_NV12 ? 2 * halfWidth : halfWidth, halfWidth};
    first = h;
    end = 0;
    for (size_t plane = 0; plane < a.planes(); ++plane) {
        // 4:2:0 chroma planes have a row for every two rows of the picture.
        const size_t step = plane == 0 ? 1 : 2;
        const size_t rows = (h + step - 1) / step;
        const size_t stride = a.lineSize(plane);
        const size_t bytes = rowBytes[plane];
        const uint8_t *pa = a.data(plane);
        const uint8_t *pb = b.data(plane);
        auto same = [&](size_t r) {
            return std::memcmp(pa + r * stride, pb + r * stride, bytes) == 0;
        };
        size_t top = 0;
        while (top < rows && same(top))
            ++top;
        if (top == rows)
            continue;
        size_t bottom = rows;
        while (bottom > top && same(bottom - 1))
            --bottom;
        first = std::min(first, top * step);
        end = std::max(end, std::min(h, bottom * step));
    }
    if (first >= end)
        first = end = 0;
    return true;
}

bool sameLayout(const V4l2KvmSample &a, const V4l2KvmSample &b)
{
    if (a.pixelFormat() != b.pixelFormat() || a.width() != b.width() || a.height() != b.height() ||
        a.planes() != b.planes() || a.size() != b.size())
        return false;
    for (size_t plane = 0; plane < a.planes(); ++plane) {
        if (a.lineSize(plane) != b.lineSize(plane) ||
            a.data(plane) - a.data(0) != b.data(plane) - b.data(0))
            return false;
    }
    return true;
}

} // namespace kvm

#include "framepipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unistd.h>

#include <sys/mman.h>

#include <libyuv/convert_argb.h>

#include "argbscale.h"

KvmSharedBlock::~KvmSharedBlock()
{
    ::munmap(base, size);
    ::close(fd);
}

namespace {

constexpr size_t kAlignment = 64;
// A free buffer not taken for this many acquisitions (about 1.5 s of frames
// at 60 per second, three buffers a frame) is given back to the system, so a
// size that is no longer streamed does not keep its memory.
constexpr uint64_t kIdleAcquisitions = 270;
// How long the helper may hold the poster up (by waking late, taking its
// core, or finishing late) before the poster works alone for kSoloCalls jobs.
constexpr std::chrono::microseconds kLateHelper{300};
constexpr unsigned kSoloCalls = 64;
// Bytes of ARGB converted in one band, small enough to stay in a core's L2
// cache until the band has been scaled or copied.
constexpr size_t kBandBytes = 128 * 1024;

size_t bandRows(size_t argbStride)
{
    size_t rows = argbStride ? kBandBytes / argbStride : 64;
    rows = std::clamp<size_t>(rows, 8, 64);
    return rows & ~size_t(1);
}

// Which source rows a destination row of a vertical scale may read: libyuv's
// filters read at most the rows under the destination row's footprint and one
// more on either side, the two-thirds area filter only the rows under it; two
// rows of margin cover every filter the scale picks.
struct RowNeeds
{
    uint64_t srcRows;
    uint64_t dstRows;

    size_t begin(size_t j) const
    {
        const uint64_t lo = j * srcRows / dstRows;
        return lo > 2 ? lo - 2 : 0;
    }
    size_t end(size_t j) const
    {
        const uint64_t hi = ((j + 1) * srcRows + dstRows - 1) / dstRows + 2;
        return std::min<uint64_t>(hi, srcRows);
    }
    // The first destination row that reads a source row at or above `split`.
    size_t lastReadingBelow(size_t split) const
    {
        size_t j = 0;
        while (j < dstRows && end(j) <= split)
            ++j;
        return j;
    }
    // The first destination row that reads no source row below `split`.
    size_t firstReadingFrom(size_t split) const
    {
        size_t j = 0;
        while (j < dstRows && begin(j) < split)
            ++j;
        return j;
    }
};

// A block of memory the X server can map as well (an unnamed memory file),
// so a frame made in it can be put on the screen without another copy; null
// where the system gives none, and the pool then takes ordinary memory.
std::shared_ptr<KvmSharedBlock> sharedBlock(size_t capacity)
{
    const int fd = ::memfd_create("velmo-frame", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *base = MAP_FAILED;
    if (::ftruncate(fd, off_t(capacity)) == 0)
        base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<KvmSharedBlock>(fd, static_cast<uint8_t *>(base), capacity);
}

// Rows [begin, end) of part `part` out of `parts`, split on an even row so
// that 4:2:0 chroma rows are never shared by two parts.
std::pair<size_t, size_t> splitRows(size_t rows, unsigned part, unsigned parts, bool even)
{
    auto edge = [&](unsigned p) {
        size_t r = rows * p / parts;
        if (even && p != parts)
            r &= ~size_t(1);
        return r;
    };
    return {edge(part), edge(part + 1)};
}

} // namespace

std::shared_ptr<FrameBufferPool> FrameBufferPool::create()
{
    return std::shared_ptr<FrameBufferPool>(new FrameBufferPool());
}

FrameBufferPool::~FrameBufferPool()
{
    for (Block &b : m_free)
        freeBlock(b);
}

void FrameBufferPool::freeBlock(Block &block)
{
    // A shared block goes with its last holder.
    if (!block.shared)
        ::operator delete(block.data, std::align_val_t(kAlignment));
    block.shared.reset();
}

V4l2KvmSample FrameBufferPool::acquire(uint32_t format, uint64_t width, uint64_t height,
                                       uint64_t stride)
{
    const size_t need = V4l2KvmSample::frameSize(format, width, height, stride);
    if (need == 0)
        return V4l2KvmSample(format, width, height, nullptr, 0, nullptr, stride);

    uint8_t *data = nullptr;
    size_t capacity = 0;
    std::shared_ptr<KvmSharedBlock> shared;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_tick;
        auto best = m_free.end();
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->capacity >= need && (best == m_free.end() || it->capacity < best->capacity))
                best = it;
        }
        if (best != m_free.end()) {
            data = best->data;
            capacity = best->capacity;
            shared = std::move(best->shared);
            m_free.erase(best);
        }
        auto idle = std::remove_if(m_free.begin(), m_free.end(), [&](Block &b) {
            if (m_tick - b.lastUse <= kIdleAcquisitions)
                return false;
            freeBlock(b);
            return true;
        });
        m_free.erase(idle, m_free.end());
        if (!data)
            ++m_allocations;
    }
    if (!data) {
        capacity = need;
        // Only frames to be shown go to the X server. Captured copies stay in
        // ordinary memory, where the address sanitizer guards their edges.
        if (format == KVM_PIX_FMT_BA24)
            shared = sharedBlock(capacity);
        data = shared
                   ? shared->base
                   : static_cast<uint8_t *>(::operator new(capacity, std::align_val_t(kAlignment)));
    }
    // The sample keeps the pool alive: it may be released after the device
    // that made it is gone.
    auto self = shared_from_this();
    V4l2KvmSample sample(
        format, width, height, data, capacity,
        [self, capacity, shared](uint8_t *p) { self->release(p, capacity, shared); }, stride);
    sample.setSharedBlock(std::move(shared));
    return sample;
}

void FrameBufferPool::release(uint8_t *data, size_t capacity,
                              const std::shared_ptr<KvmSharedBlock> &shared)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(Block{data, capacity, m_tick, shared});
}

size_t FrameBufferPool::freeBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_free.size();
}

size_t FrameBufferPool::allocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocations;
}

FramePipeline::FramePipeline(unsigned threads) : m_pool(FrameBufferPool::create())
{
    if (threads == 0)
        threads = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    if (threads >= 2)
        m_helper = std::thread(&FramePipeline::helperLoop, this);
}

FramePipeline::~FramePipeline()
{
    if (m_helper.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        m_helper.join();
    }
}

unsigned FramePipeline::partsFor(size_t rows) const
{
    // A few parts more than threads, so that a helper the scheduler wakes
    // late still finds work, and one that never wakes costs nothing.
    return m_helper.joinable() && rows >= 64 ? 4 : 1;
}

bool FramePipeline::claim(uint32_t generation, unsigned parts, unsigned &part)
{
    uint64_t current = m_claims.load();
    for (;;) {
        if (uint32_t(current >> 32) != generation || uint32_t(current) >= parts)
            return false;
        if (m_claims.compare_exchange_weak(current, current + 1)) {
            part = unsigned(uint32_t(current));
            return true;
        }
    }
}

unsigned FramePipeline::runClaimed(uint32_t generation, unsigned parts, const Job &job)
{
    unsigned part;
    unsigned done = 0;
    while (claim(generation, parts, part)) {
        ++done;
        job(part, parts);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_completed == parts)
            m_done.notify_one();
    }
    return done;
}

void FramePipeline::helperLoop()
{
    uint32_t seen = 0;
    for (;;) {
        const Job *job;
        unsigned parts;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_quit || m_generation != seen; });
            if (m_quit)
                return;
            seen = m_generation;
            job = m_job;
            parts = m_parts;
        }
        // The job is only touched after a successful claim, and the poster
        // waits for every claimed part: a helper that wakes after the poster
        // has moved on finds nothing to claim.
        runClaimed(seen, parts, *job);
    }
}

void FramePipeline::parallel(unsigned parts, const Job &job)
{
    if (parts <= 1 || !m_helper.joinable() || m_soloCalls > 0) {
        if (m_soloCalls > 0)
            --m_soloCalls;
        for (unsigned p = 0; p < parts; ++p)
            job(p, parts);
        return;
    }
    uint32_t generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        generation = ++m_generation;
        m_job = &job;
        m_parts = parts;
        m_completed = 0;
        m_claims.store(uint64_t(generation) << 32);
    }
    const auto posted = std::chrono::steady_clock::now();
    m_wake.notify_one();
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned own = runClaimed(generation, parts, job);
    const auto t1 = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [&] { return m_completed == parts; });
    }
    // On a busy machine the two threads end up taking turns on one core:
    // the woken helper takes this thread's core and does every part, or it
    // is taken off its core in the middle of a part and holds this thread up
    // for a whole time slice. One thread alone is faster then, for a while.
    const auto waited = std::chrono::steady_clock::now() - t1;
    const bool late =
        own == 0 || t0 - posted > kLateHelper ||
        waited > std::max<std::chrono::steady_clock::duration>(kLateHelper, (t1 - t0) / 2);
    if (late)
        m_soloCalls = kSoloCalls;
}

V4l2KvmSample FramePipeline::copyCaptured(uint32_t format, uint32_t width, uint32_t height,
                                          const uint8_t *source, size_t count, uint32_t stride)
{
    V4l2KvmSample sample = m_pool->acquire(format, width, height, stride);
    const size_t bytes = std::min(count, sample.size());
    uint8_t *dst = sample.data(0);
    parallel(partsFor(height), [&](unsigned part, unsigned parts) {
        // Split on cache lines so that two threads never write the same line.
        size_t begin = (bytes * part / parts) & ~size_t(63);
        size_t end = part + 1 == parts ? bytes : (bytes * (part + 1) / parts) & ~size_t(63);
        if (end > begin)
            std::memcpy(dst + begin, source + begin, end - begin);
    });
    return sample;
}

int FramePipeline::process(const V4l2KvmSample &captured, uint64_t outWidth, uint64_t outHeight,
                           bool wantConverted, V4l2KvmSample &scaled, V4l2KvmSample &converted)
{
    const uint64_t w = captured.width();
    const uint64_t h = captured.height();
    const size_t argbStride = w * 4;
    const size_t band = bandRows(argbStride);
    const unsigned partCount = partsFor(h);
    std::atomic<int> convertResult{0};
    std::atomic<int> scaleResult{0};
    auto fail = [](std::atomic<int> &result, int r) {
        if (r < 0)
            result.store(r);
    };

    if (outWidth == w && outHeight == h) {
        // No scaling: convert straight into the displayed frame and, when the
        // unscaled frame is wanted too, copy each band while it is still hot.
        scaled = m_pool->acquire(KVM_PIX_FMT_BA24, w, h);
        if (wantConverted)
            converted = m_pool->acquire(KVM_PIX_FMT_BA24, w, h);
        uint8_t *dst = scaled.data(0);
        uint8_t *copy = wantConverted ? converted.data(0) : nullptr;
        parallel(partCount, [&](unsigned part, unsigned parts) {
            auto [r0, r1] = splitRows(h, part, parts, true);
            for (size_t b = r0; b < r1; b += band) {
                const size_t e = std::min(r1, b + band);
                const int r = kvm::convertRows(captured, dst + b * argbStride, b, e);
                if (r < 0) {
                    fail(convertResult, r);
                    std::memset(dst + r0 * argbStride, 0, (r1 - r0) * argbStride);
                    if (copy)
                        std::memset(copy + r0 * argbStride, 0, (r1 - r0) * argbStride);
                    return;
                }
                // The band is still in the cache: copying it now costs no
                // second trip to memory.
                if (copy)
                    std::memcpy(copy + b * argbStride, dst + b * argbStride, (e - b) * argbStride);
            }
        });
        return convertResult.load();
    }

    converted = m_pool->acquire(KVM_PIX_FMT_BA24, w, h);
    uint8_t *argb = converted.data(0);
    if (h == 0 || outWidth == 0 || outHeight == 0) {
        convertResult = -1;
    } else {
        scaled = m_pool->acquire(KVM_PIX_FMT_BA24, outWidth, outHeight);
        uint8_t *out = scaled.data(0);
        const size_t outStride = outWidth * 4;
        auto scaleRows = [&](size_t j0, size_t j1) {
            if (j1 <= j0)
                return;
            // Each destination row comes out exactly as in one whole-frame
            // call, so the pieces join seamlessly.
            fail(scaleResult,
                 kvm::scaleArgb(argb, int(argbStride), int(w), int(h), out, int(outStride),
                                int(outWidth), int(outHeight), int(j0), int(j1)));
        };

        // Each part converts its source rows band by band and scales, while
        // they are still in the cache, the destination rows that read only
        // rows it has converted itself. The few destination rows that read
        // from two parts are scaled once every part is done.
        const RowNeeds needs{h, outHeight};
        std::vector<std::pair<size_t, size_t>> inner(partCount);
        for (unsigned k = 0; k < partCount; ++k) {
            auto [r0, r1] = splitRows(h, k, partCount, true);
            inner[k] = {needs.firstReadingFrom(r0), needs.lastReadingBelow(r1)};
        }
        parallel(partCount, [&](unsigned part, unsigned parts) {
            auto [r0, r1] = splitRows(h, part, parts, true);
            size_t next = inner[part].first;
            const size_t last = inner[part].second;
            for (size_t b = r0; b < r1; b += band) {
                const size_t e = std::min(r1, b + band);
                const int r = kvm::convertRows(captured, argb + b * argbStride, b, e);
                if (r < 0) {
                    fail(convertResult, r);
                    std::memset(argb + r0 * argbStride, 0, (r1 - r0) * argbStride);
                    return;
                }
                size_t ready = next;
                while (ready < last && needs.end(ready) <= e)
                    ++ready;
                scaleRows(next, ready);
                next = std::max(next, ready);
            }
        });
        if (convertResult.load() >= 0) {
            size_t cursor = 0;
            for (const auto &[first, end] : inner) {
                if (first >= end)
                    continue;
                scaleRows(cursor, first);
                cursor = std::max(cursor, end);
            }
            scaleRows(cursor, outHeight);
        }
    }

    int result = convertResult.load();
    if (result < 0) {
        // Nothing to scale: the displayed frame is a copy at the captured size.
        scaled = m_pool->acquire(KVM_PIX_FMT_BA24, w, h);
        if (scaled.size())
            std::memcpy(scaled.data(0), argb, scaled.size());
    } else {
        result = scaleResult.load();
        if (result < 0)
            std::memset(scaled.data(0), 0, scaled.size());
    }
    if (!wantConverted)
        converted = V4l2KvmSample();
    return result;
}

namespace kvm {

void scaledRows(uint64_t srcRows, uint64_t dstRows, size_t srcFirst, size_t srcEnd, size_t &first,
                size_t &end)
{
    first = end = 0;
    if (srcRows == 0 || dstRows == 0 || srcFirst >= srcEnd)
        return;
    // The same footprint the scale's parts are split by, so a row the
    // picture is scaled from is never left out here either. Both ends move
    // monotonically with the row: a search finds the band.
    const RowNeeds needs{srcRows, dstRows};
    size_t lo = 0, hi = size_t(dstRows);
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (needs.end(mid) <= srcFirst)
            lo = mid + 1;
        else
            hi = mid;
    }
    first = lo;
    hi = size_t(dstRows);
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (needs.begin(mid) < srcEnd)
            lo = mid + 1;
        else
            hi = mid;
    }
    end = lo;
}

int scaleRows(const V4l2KvmSample &argb, V4l2KvmSample &scaled, size_t first, size_t end)
{
    const uint64_t w = argb.width(), h = argb.height();
    const uint64_t ow = scaled.width(), oh = scaled.height();
    end = std::min<size_t>(end, oh);
    if (first >= end)
        return 0;
    return kvm::scaleArgb(argb.data(0), int(argb.lineSize(0)), int(w), int(h), scaled.data(0),
                          int(scaled.lineSize(0)), int(ow), int(oh), int(first), int(end));
}

int convertRows(const V4l2KvmSample &captured, uint8_t *dst, size_t row0, size_t row1)
{
    const size_t w = captured.width();
    const int rows = int(row1 - row0);
    if (!captured.data(0) || rows <= 0)
        return -1;
    const int dstStride = int(w * 4);
    const uint8_t *y = captured.data(0) + row0 * captured.lineSize(0);
    const int yStride = int(captured.lineSize(0));
    switch (captured.pixelFormat()) {
    case KVM_PIX_FMT_NV12: {
        const size_t uvStride = captured.lineSize(1);
        return libyuv::NV12ToARGB(y, yStride, captured.data(1) + (row0 / 2) * uvStride,
                                  int(uvStride), dst, dstStride, int(w), rows);
    }
    case KVM_PIX_FMT_YUYV:
        return libyuv::YUY2ToARGB(y, yStride, dst, dstStride, int(w), rows);
    case KVM_PIX_FMT_YU12: {
        const size_t chroma = captured.lineSize(1);
        return libyuv::I420ToARGB(y, yStride, captured.data(1) + (row0 / 2) * chroma, int(chroma),
                                  captured.data(2) + (row0 / 2) * chroma, int(chroma), dst,
                                  dstStride, int(w), rows);
    }
    default:
        return -1;
    }
}

} // namespace kvm

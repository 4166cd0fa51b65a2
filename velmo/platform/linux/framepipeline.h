// The pixel work of a frame request: copying a captured buffer out of the
// driver's memory, converting it to ARGB with libyuv and scaling it
// (argbscale.h).
//
// Two things make it cheap enough for 4K at full rate. Buffers come from a
// pool, so a steady stream neither allocates nor faults pages in (glibc hands
// freed multi-megabyte blocks back to the kernel, and taking them again costs a
// page fault per 4 KiB). And each pass is split by rows between the calling
// thread and one helper thread; the splits fall on rows that libyuv computes
// independently, so the result is byte for byte that of one call.
//
// Threads: a FramePipeline is used by one thread at a time (the video thread);
// the pool is thread-safe, as samples may be released on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "v4l2kvmdevice.h"

class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool>
{
public:
    static std::shared_ptr<FrameBufferPool> create();
    ~FrameBufferPool();

    FrameBufferPool(const FrameBufferPool &) = delete;
    FrameBufferPool &operator=(const FrameBufferPool &) = delete;

    // A sample whose buffer comes from the pool and returns to it when the
    // sample is destroyed; contents undefined. Throws std::bad_alloc when the
    // system has no memory for it.
    V4l2KvmSample acquire(uint32_t format, uint64_t width, uint64_t height, uint64_t stride = 0);

    size_t freeBuffers() const;
    size_t allocations() const;

private:
    FrameBufferPool() = default;

    struct Block
    {
        uint8_t *data;
        size_t capacity;
        uint64_t lastUse;
        // The memory file data lies in, if the system gave one.
        std::shared_ptr<KvmSharedBlock> shared;
    };

    void release(uint8_t *data, size_t capacity, const std::shared_ptr<KvmSharedBlock> &shared);
    static void freeBlock(Block &block);

    // Protects m_free, m_tick and m_allocations.
    mutable std::mutex m_mutex;
    std::vector<Block> m_free;
    uint64_t m_tick = 0;
    size_t m_allocations = 0;
};

class FramePipeline
{
public:
    // threads 0: one helper when the machine has two or more cores.
    explicit FramePipeline(unsigned threads = 0);
    ~FramePipeline();

    FramePipeline(const FramePipeline &) = delete;
    FramePipeline &operator=(const FramePipeline &) = delete;

    // A pooled copy of min(count, frame size) captured bytes, rows `stride`
    // bytes apart (0: packed).
    V4l2KvmSample copyCaptured(uint32_t format, uint32_t width, uint32_t height,
                               const uint8_t *source, size_t count, uint32_t stride = 0);

    // Converts `captured` to ARGB at its size and scales that to outWidth x
    // outHeight. `scaled` always receives the frame to display; `converted`
    // receives the unscaled frame when wantConverted is set (a buffer of its
    // own, never shared with `scaled`). The result is libyuv's: negative when
    // the code cannot be converted or the scale failed; the frame then holds
    // zeros.
    int process(const V4l2KvmSample &captured, uint64_t outWidth, uint64_t outHeight,
                bool wantConverted, V4l2KvmSample &scaled, V4l2KvmSample &converted);

    const std::shared_ptr<FrameBufferPool> &pool() const { return m_pool; }
    unsigned threads() const { return m_helper.joinable() ? 2 : 1; }

private:
    using Job = std::function<void(unsigned part, unsigned parts)>;
    unsigned partsFor(size_t rows) const;
    // Runs job(0..parts-1) on this thread and the helper, whichever claims a
    // part first; returns when every part is done.
    void parallel(unsigned parts, const Job &job);
    bool claim(uint32_t generation, unsigned parts, unsigned &part);
    // Runs parts while any are left to claim; returns how many it ran.
    unsigned runClaimed(uint32_t generation, unsigned parts, const Job &job);
    void helperLoop();

    std::shared_ptr<FrameBufferPool> m_pool;

    // Generation of the posted job in the high half, next unclaimed part in
    // the low half: a claim succeeds only for the job it was meant for.
    std::atomic<uint64_t> m_claims{0};
    // Protects m_job, m_parts, m_generation, m_completed and m_quit.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const Job *m_job = nullptr;
    unsigned m_parts = 0;
    uint32_t m_generation = 0;
    unsigned m_completed = 0;
    bool m_quit = false;
    // Jobs still to run without the helper after it was late; poster only.
    unsigned m_soloCalls = 0;
    std::thread m_helper;
};

namespace kvm {

// libyuv's conversion of rows [row0, row1) of a captured frame into ARGB rows
// of 4 x width bytes starting at dst; -1 for a code it cannot convert. row0
// is even. Reads the planes where the sample's Layout puts them, nothing
// past its size.
int convertRows(const V4l2KvmSample &captured, uint8_t *dst, size_t row0, size_t row1);

// The rows [first, end) of a picture scaled from `srcRows` to `dstRows` rows
// that may read a source row in [srcFirst, srcEnd): every row the scale can
// change when those source rows change. It grows with the factor: enlarged
// four times, one source row feeds a dozen output rows.
void scaledRows(uint64_t srcRows, uint64_t dstRows, size_t srcFirst, size_t srcEnd, size_t &first,
                size_t &end);

// Rows [first, end) of `scaled` scaled again from `argb`, an ARGB frame at
// capture size, byte for byte as FramePipeline::process() scales the whole
// frame. The result is libyuv's.
int scaleRows(const V4l2KvmSample &argb, V4l2KvmSample &scaled, size_t first, size_t end);

} // namespace kvm

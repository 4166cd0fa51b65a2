// Frame reuse: a frame is made in the pixel buffer of an earlier frame that
// nobody holds any more, converting (and, for a scaled frame, scaling) only
// the rows that changed since that frame. A desktop mostly stands still, so a
// frame then costs the conversion of a few rows instead of a whole frame
// written to fresh memory; and a view showing the earlier frame repaints only
// those rows.
//
// The rule:
//
// Who may hold a buffer. A frame that share() or shareUnscaled() hands out
// for recycling belongs to whoever holds its KvmSamplePtr (the view, the main
// window's copy for still images, a test). While anyone does, the frame
// request never writes to its buffer. The request writes only to a buffer it
// has taken out of a slot, or to a fresh one; so a buffer is always in
// exactly one place: held by the frame's owners, in a slot, or being written
// by the request.
//
// When it returns. The frame's deleter, run by whoever lets go of the frame
// last, on whatever thread, puts the buffer in its slot under the slot's
// mutex, with the number of the frame whose pixels it has. There are two
// slots: one for frames as shown, one for unscaled frames (the ARGB frame at
// capture size that a scaled frame is scaled from). A slot keeps one buffer,
// the last one given back; the one it held before goes back to the pool. Only
// a frame whose conversion succeeded is given back; any other frame's buffer
// goes back to the pool when it is let go. A request takes the buffer out of
// the shown slot for a frame shown at capture size for which nobody asked the
// unscaled frame too, and out of both slots for a scaled frame.
//
// Which rows are fresh. Every frame gets a change record (KvmSampleChange):
// the rows [firstRow, endRow) in which it differs from the frame delivered
// just before it (its base), when that one was kept for comparison and shown
// the same way (same output size and input resolution) and its captured
// bytes compare (same code, size and stride); otherwise the record has no
// base and every row counts as changed. A record's rows are rows of the
// frame as shown: for a scaled frame they are widened to every output row
// whose filter reads a changed source row. The last eight records are kept
// twice: as shown, and in rows of the capture. A buffer that holds frame N is
// brought up to the new frame M by converting the union of the records after
// N up to M again, widened to whole pairs of rows (a 4:2:0 chroma row colours
// two), and only when the records lead back from M to N unbroken and that
// union is less than half the frame's rows; otherwise the frame is converted
// whole into a fresh buffer. A scaled frame is brought up to date when both
// its buffers can be: the unscaled one first (rows of the capture), then the
// shown one is scaled again from it where the records as shown say. Either
// way the pixels are byte for byte a whole conversion (and scale) of M.
//
// Threads: a FrameReuse is used by the video thread's frame requests, one at
// a time; the deleters of the frames it shares run on any thread and touch
// only the slots, which outlive the FrameReuse as long as a frame does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "v4l2kvmdevice.h"

class FrameBufferPool;
class FramePipeline;

class FrameReuse
{
public:
    // What a frame request does with the frame it captured, decided before
    // any pixel is written.
    struct Plan
    {
        // The new frame's record, numbered.
        KvmSampleChange change;
        uint64_t outWidth = 0, outHeight = 0;
        KvmInputScreenResolutionReport inputResolution{0, 0, 0};
        // Shown at capture size: the shown frame is the unscaled one.
        bool atCaptureSize = false;
        // Set when `buffer`, taken from the shown slot, becomes the new frame
        // by converting rows [first, end) of the capture again (none when the
        // range is empty); for a scaled frame, by scaling those rows again
        // from `unscaled`, itself brought up to date first by converting rows
        // [sourceFirst, sourceEnd) of the capture.
        bool refresh = false;
        size_t first = 0, end = 0;
        size_t sourceFirst = 0, sourceEnd = 0;
        // The buffers taken from the slots; when they are not refreshed they
        // go back to the pool with the plan.
        V4l2KvmSample buffer;
        V4l2KvmSample unscaled;
    };

    FrameReuse();
    ~FrameReuse();

    FrameReuse(const FrameReuse &) = delete;
    FrameReuse &operator=(const FrameReuse &) = delete;

    // Numbers the captured frame, works out its change record against the
    // frame kept last, and takes the slot's buffer when the frame is made in
    // it. Until keep() the next frame has nothing to compare with.
    Plan plan(const V4l2KvmSample &captured, uint64_t outWidth, uint64_t outHeight,
              const KvmInputScreenResolutionReport &inputResolution, bool wantConverted);

    // Makes the frame to show as the plan says: the slots' buffers brought up
    // to date, or a whole conversion and scale by `pipeline`. The unscaled
    // frame comes with it when it is wanted, and always with a scaled frame
    // (to be given back through shareUnscaled()). The result is libyuv's.
    // Throws std::bad_alloc when there is no memory for a new buffer.
    static int makeFrame(const V4l2KvmSample &captured, Plan &plan, FramePipeline &pipeline,
                         bool wantConverted, V4l2KvmSample &scaled, V4l2KvmSample &converted);

    // Keeps the captured frame of a delivered plan to compare the next one
    // with. Only a copy of its own: a buffer lent by the driver must go back.
    void keep(V4l2KvmSample captured, const Plan &plan);

    // The frame to deliver, carrying its change record; with `recycle` its
    // buffer comes back to the slot when the last holder lets go of it.
    KvmSamplePtr share(V4l2KvmSample frame, const KvmSampleChange &change, bool recycle) const;
    // The same for the unscaled frame made with it; only an ARGB frame at
    // capture size comes back.
    KvmSamplePtr shareUnscaled(V4l2KvmSample frame, const KvmSampleChange &change,
                               bool recycle) const;

    // Brings `frame`, an ARGB frame at capture size made from an earlier
    // capture, up to date with `captured` where rows [first, end) differ
    // (widened to whole pairs of rows). Byte for byte the whole conversion of
    // `captured`. A frame of another size or layout is replaced by a buffer
    // from `pool` and converted whole. One thread: a whole-frame change is
    // better served by FramePipeline::process(). The result is libyuv's; a
    // failed conversion leaves the frame zeroed.
    static int refreshRows(const V4l2KvmSample &captured, size_t first, size_t end,
                           V4l2KvmSample &frame, FrameBufferPool &pool);

private:
    // The last frame delivered, as captured (a copy of its own), and how it
    // was shown.
    struct Kept
    {
        V4l2KvmSample captured;
        uint64_t sequence = 0;
        uint64_t outWidth = 0, outHeight = 0;
        KvmInputScreenResolutionReport inputResolution{0, 0, 0};
    };
    // Where the last frame's owners give its buffer back.
    struct Slot
    {
        std::mutex mutex; // protects buffer and holds
        V4l2KvmSample buffer;
        uint64_t holds = 0; // the number of the frame whose pixels it has
    };

    // The record as shown; `source` gets the same record in rows of the
    // capture.
    KvmSampleChange compare(const V4l2KvmSample &captured, uint64_t outWidth, uint64_t outHeight,
                            const KvmInputScreenResolutionReport &inputResolution,
                            KvmSampleChange &source);
    void record(const KvmSampleChange &change, const KvmSampleChange &source);
    // A slot's buffer and the number of the frame it holds (0: none).
    static V4l2KvmSample take(Slot &slot, uint64_t &holds);
    static KvmSamplePtr shareInto(const std::shared_ptr<Slot> &slot, V4l2KvmSample frame,
                                  const KvmSampleChange &change, bool recycle);

    Kept m_kept;
    // The records of the last frames, oldest first, as shown and in rows of
    // the capture: the way from the frame a recycled buffer holds to the new
    // one.
    std::deque<KvmSampleChange> m_history;
    std::deque<KvmSampleChange> m_sourceHistory;
    std::shared_ptr<Slot> m_slot;
    std::shared_ptr<Slot> m_unscaledSlot;
};

namespace kvm {

// A new frame number, unique in the process (KvmSampleChange::sequence).
uint64_t nextFrameSequence();

// Rows [first, end) that differ between the frame numbered `since` and the
// last one in `history` (change records of consecutive frames, oldest
// first): the union of the records after `since`. False when the history
// does not lead back to that frame unbroken.
bool rowsChangedSince(const std::deque<KvmSampleChange> &history, uint64_t since, size_t &first,
                      size_t &end);

// Rows [first, end) of plane 0 outside which two captured frames of the same
// code, size and stride hold the same bytes (a chroma row counts for the two
// rows it colours); an empty range when they are equal. False when the
// frames cannot be compared (another layout, or a code that is not
// converted), and then every row counts as changed.
bool changedRows(const V4l2KvmSample &a, const V4l2KvmSample &b, size_t &first, size_t &end);

// Whether two frames are laid out alike: the same code and size, and plane
// by plane the same stride and place in the buffer. Only such frames are
// compared row by row or made one from the other.
bool sameLayout(const V4l2KvmSample &a, const V4l2KvmSample &b);

} // namespace kvm

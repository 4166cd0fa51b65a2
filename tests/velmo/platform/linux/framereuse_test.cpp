// The reuse of frame buffers on synthetic captured frames: which rows two
// frames differ in, how the records of several frames add up, and a buffer
// given back by the frames' owners brought up to date, always byte for byte
// the whole conversion of the new frame.
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framepipeline.h"
#include "framereuse.h"
#include "guardedframe.h"
#include "syntheticframes.h"
#include "velmo/reference_scale.h"

namespace {

using synthetic::randomFrame;
using synthetic::referenceConvert;
using synthetic::sameBytes;

std::vector<uint8_t> referenceScale(const V4l2KvmSample &captured, uint64_t ow, uint64_t oh)
{
    const std::vector<uint8_t> argb = referenceConvert(captured);
    const int w = int(captured.width()), h = int(captured.height());
    return reference::scaleArgb(argb, w, h, int(ow), int(oh));
}

struct ChangeCase
{
    const char *name;
    uint32_t code;
    size_t plane; // where one byte changes
    size_t row;   // in that plane's rows
};

class ChangedRows : public ::testing::TestWithParam<ChangeCase>
{
protected:
    static constexpr uint64_t w = 64, h = 48;

    // A random frame, and the same frame with the case's byte changed.
    static std::pair<V4l2KvmSample, V4l2KvmSample> framesWithChange(const ChangeCase &c)
    {
        V4l2KvmSample a = randomFrame(c.code, w, h, 7);
        V4l2KvmSample b = a;
        b.data(c.plane)[c.row * b.lineSize(c.plane) + 5] ^= 0x5a;
        return {std::move(a), std::move(b)};
    }
};

// Catches a view that keeps stale rows on screen: a change in a chroma row
// (which colours two picture rows) or in the last rows reported at the wrong
// rows, or a range that leaves out a row whose converted pixels differ.
TEST_P(ChangedRows, CoverEveryConvertedRowThatDiffers)
{
    const ChangeCase &c = GetParam();
    const auto [a, b] = framesWithChange(c);

    size_t first = 99, end = 99;
    ASSERT_TRUE(kvm::changedRows(a, b, first, end)) << c.name;
    ASSERT_LT(first, end) << c.name;
    const std::vector<uint8_t> ca = referenceConvert(a), cb = referenceConvert(b);
    const size_t row = w * 4;
    for (size_t y = 0; y < h; ++y) {
        const bool differs = std::memcmp(ca.data() + y * row, cb.data() + y * row, row) != 0;
        if (differs) {
            EXPECT_TRUE(y >= first && y < end)
                << c.name << ": row " << y << " outside [" << first << ", " << end << ")";
        }
    }
    // No wider than the rows the changed byte colours.
    const size_t step = c.plane == 0 ? 1 : 2;
    EXPECT_EQ(first, c.row * step) << c.name;
    EXPECT_EQ(end, std::min<size_t>(h, (c.row + 1) * step)) << c.name;

    // Equal frames: nothing to repaint.
    ASSERT_TRUE(kvm::changedRows(a, a, first, end));
    EXPECT_EQ(first, end);
}

// Catches a frame brought up to date in place that differs from a whole
// conversion: a changed row left as it was, or a pair of picture rows split
// at an odd first row (the pair's chroma row then colours the wrong rows).
TEST_P(ChangedRows, RefreshingOnlyThemGivesTheWholeConversion)
{
    const ChangeCase &c = GetParam();
    auto [a, b] = framesWithChange(c);
    // A luma change starting at an odd row and running into the next pair.
    if (c.plane == 0 && c.code != KVM_PIX_FMT_YUYV) {
        b = a;
        b.data(0)[(c.row | 1) % h * b.lineSize(0) + 9] ^= 0x33;
        b.data(0)[((c.row | 1) + 1) % h * b.lineSize(0) + 9] ^= 0x33;
    }

    FramePipeline pipeline(1);
    V4l2KvmSample frame, whole, unused;
    ASSERT_GE(pipeline.process(a, w, h, false, frame, unused), 0);
    ASSERT_GE(pipeline.process(b, w, h, false, whole, unused), 0);
    size_t first = 0, end = 0;
    ASSERT_TRUE(kvm::changedRows(a, b, first, end));
    ASSERT_GE(FrameReuse::refreshRows(b, first, end, frame, *pipeline.pool()), 0);
    ASSERT_EQ(frame.size(), whole.size());
    EXPECT_EQ(std::memcmp(frame.data(0), whole.data(0), whole.size()), 0) << c.name;

    // A buffer of another size cannot be refreshed: the whole frame is made.
    V4l2KvmSample other = randomFrame(KVM_PIX_FMT_BA24, 8, 8, 1);
    ASSERT_GE(FrameReuse::refreshRows(b, first, end, other, *pipeline.pool()), 0);
    ASSERT_EQ(other.size(), whole.size());
    EXPECT_EQ(std::memcmp(other.data(0), whole.data(0), whole.size()), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Codes, ChangedRows,
                         ::testing::Values(ChangeCase{"yu12-y-top", KVM_PIX_FMT_YU12, 0, 0},
                                           ChangeCase{"yu12-y-last", KVM_PIX_FMT_YU12, 0, 47},
                                           ChangeCase{"yu12-u", KVM_PIX_FMT_YU12, 1, 10},
                                           ChangeCase{"yu12-v-last", KVM_PIX_FMT_YU12, 2, 23},
                                           ChangeCase{"nv12-uv", KVM_PIX_FMT_NV12, 1, 17},
                                           ChangeCase{"yuyv", KVM_PIX_FMT_YUYV, 0, 30}),
                         [](const ::testing::TestParamInfo<ChangeCase> &param) {
                             std::string n = param.param.name;
                             for (char &ch : n)
                                 ch = ch == '-' ? '_' : ch;
                             return n;
                         });

// Catches a recycled buffer brought up to date through a broken or too short
// history (rows changed in a frame it never saw would stay stale), and the
// union of the ranges on the way.
TEST(RowsChangedSince, FollowsTheChainBackToTheHeldFrame)
{
    // Frames 10 <- 11 <- 12 <- 13, each naming the one before as its base.
    const std::deque<KvmSampleChange> history = {{11, 10, 4, 6}, {12, 11, 0, 0}, {13, 12, 20, 22}};
    struct Case
    {
        uint64_t since;
        bool known;
        size_t first, end;
    } cases[] = {
        {12, true, 20, 22}, // one frame back
        {11, true, 20, 22}, // through a frame that changed nothing
        {10, true, 4, 22},  // the union of both ranges
        {9, false, 0, 0},   // older than the history
        {0, false, 0, 0},   // holds nothing known
    };
    for (const Case &c : cases) {
        size_t first = 99, end = 99;
        EXPECT_EQ(kvm::rowsChangedSince(history, c.since, first, end), c.known) << c.since;
        if (c.known) {
            EXPECT_EQ(first, c.first) << c.since;
            EXPECT_EQ(end, c.end) << c.since;
        }
    }
    // A frame in between that was not compared (another size, a new stream).
    const std::deque<KvmSampleChange> broken = {{11, 10, 4, 6}, {12, 0, 0, 48}, {13, 12, 1, 2}};
    size_t first = 0, end = 0;
    EXPECT_FALSE(kvm::rowsChangedSince(broken, 10, first, end));
    EXPECT_TRUE(kvm::rowsChangedSince(broken, 12, first, end));
    // A gap in the records.
    const std::deque<KvmSampleChange> gap = {{11, 10, 4, 6}, {13, 12, 1, 2}};
    EXPECT_FALSE(kvm::rowsChangedSince(gap, 10, first, end));
}

// Catches rows compared across frames that are laid out differently (another
// size or code), which would let a view keep the old picture.
TEST(ChangedRowsOf, FramesOfAnotherLayoutCannotBeCompared)
{
    const V4l2KvmSample a = randomFrame(KVM_PIX_FMT_YU12, 64, 48, 1);
    size_t first = 0, end = 0;
    EXPECT_FALSE(kvm::changedRows(a, randomFrame(KVM_PIX_FMT_YU12, 64, 46, 1), first, end));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(end, 48u);
    EXPECT_FALSE(kvm::changedRows(a, randomFrame(KVM_PIX_FMT_NV12, 64, 48, 1), first, end));
    EXPECT_FALSE(kvm::changedRows(randomFrame(KVM_PIX_FMT_BA24, 8, 8, 1),
                                  randomFrame(KVM_PIX_FMT_BA24, 8, 8, 1), first, end));
}

// Catches a compare that reads a whole stride of a plane's last row: a
// driver's padded frame ends with the last row's pixels, so that read runs
// past the buffer (into the guard page here); and frames whose planes lie
// elsewhere compared as if alike.
TEST(ChangedRowsOf, PaddedFramesAreReadOnlyInsideTheirRows)
{
    struct Case
    {
        uint32_t code;
        uint64_t w, h, stride;
    };
    for (const Case c : {Case{KVM_PIX_FMT_YU12, 64, 48, 128}, Case{KVM_PIX_FMT_YU12, 63, 47, 100},
                         Case{KVM_PIX_FMT_NV12, 64, 48, 128}, Case{KVM_PIX_FMT_YUYV, 31, 9, 200}}) {
        const size_t bytes = V4l2KvmSample::frameSize(c.code, c.w, c.h, c.stride);
        GuardedFrame ga(bytes), gb(bytes);
        ASSERT_TRUE(ga.valid() && gb.valid());
        for (size_t i = 0; i < bytes; ++i)
            ga.data()[i] = gb.data()[i] = uint8_t(i * 7);
        // The padding differs: it is not part of the picture.
        const V4l2KvmSample a = ga.sample(c.code, c.w, c.h, c.stride);
        V4l2KvmSample b = gb.sample(c.code, c.w, c.h, c.stride);
        b.data(0)[b.lineSize(0) - 1] ^= 0xff;
        size_t first = 1, end = 1;
        ASSERT_TRUE(kvm::changedRows(a, b, first, end)) << c.code;
        EXPECT_EQ(first, end) << c.code;
        // The last byte of the last plane changed: the last row.
        b.data(b.planes() - 1)[bytes - 1 - (b.data(b.planes() - 1) - b.data(0))] ^= 0xff;
        ASSERT_TRUE(kvm::changedRows(a, b, first, end)) << c.code;
        EXPECT_EQ(end, c.h) << c.code;
        EXPECT_LT(first, end) << c.code;
    }
    // Same code and size, another stride: another layout, never compared.
    const V4l2KvmSample packed = randomFrame(KVM_PIX_FMT_NV12, 64, 48, 1);
    const size_t bytes = V4l2KvmSample::frameSize(KVM_PIX_FMT_NV12, 64, 48, 96);
    GuardedFrame g(bytes);
    ASSERT_TRUE(g.valid());
    const V4l2KvmSample padded = g.sample(KVM_PIX_FMT_NV12, 64, 48, 96);
    size_t first = 0, end = 0;
    EXPECT_FALSE(kvm::changedRows(packed, padded, first, end));
    EXPECT_FALSE(kvm::changedRows(padded, packed, first, end));
    EXPECT_FALSE(kvm::sameLayout(packed, padded));
    EXPECT_TRUE(kvm::sameLayout(padded, g.sample(KVM_PIX_FMT_NV12, 64, 48, 96)));
}

// Frame requests as the device makes them, on captured frames the test gives
// instead of a driver's.
class Stream
{
public:
    static constexpr uint64_t w = 64, h = 48;

    struct Delivered
    {
        FrameReuse::Plan plan; // as planned, before the frame was made
        KvmSamplePtr frame;
        KvmSamplePtr unscaled; // when it was wanted
    };

    // `kept` false: the capture was a buffer lent by the driver, which the
    // request gives back instead of keeping.
    Delivered deliver(const V4l2KvmSample &captured, uint64_t ow = w, uint64_t oh = h,
                      bool wantConverted = false, bool kept = true)
    {
        FrameReuse::Plan plan = m_reuse.plan(captured, ow, oh, {0, 0, 0}, wantConverted);
        Delivered d{plan, nullptr, nullptr};
        V4l2KvmSample scaled, converted;
        const int result =
            FrameReuse::makeFrame(captured, plan, m_pipeline, wantConverted, scaled, converted);
        EXPECT_GE(result, 0);
        if (kept)
            m_reuse.keep(captured, plan);
        d.frame = m_reuse.share(std::move(scaled), plan.change, result >= 0);
        KvmSamplePtr unscaled =
            m_reuse.shareUnscaled(std::move(converted), plan.change, result >= 0);
        if (wantConverted)
            d.unscaled = std::move(unscaled);
        return d;
    }

    // `before` with luma rows [row, row + rows) changed.
    static V4l2KvmSample changed(const V4l2KvmSample &before, size_t row, size_t rows)
    {
        V4l2KvmSample after = before;
        for (size_t r = row; r < row + rows; ++r)
            after.data(0)[r * after.lineSize(0) + 3] ^= 0x81;
        return after;
    }

private:
    FramePipeline m_pipeline{1};
    FrameReuse m_reuse;
};

// Catches a buffer that does not come back when its last holder lets go of
// the frame (on the video thread or the view's), comes back with the wrong
// frame number, or is brought up to date at the wrong rows.
TEST(FrameReuse, AFrameLetGoOfBecomesTheNext)
{
    for (bool otherThread : {false, true}) {
        Stream stream;
        const V4l2KvmSample f0 = randomFrame(KVM_PIX_FMT_YU12, Stream::w, Stream::h, 3);
        Stream::Delivered d0 = stream.deliver(f0);
        EXPECT_FALSE(d0.plan.refresh);
        const uint8_t *buffer = d0.frame->data();
        if (otherThread)
            std::thread([frame = std::move(d0.frame)]() mutable { frame.reset(); }).join();
        else
            d0.frame.reset();

        const V4l2KvmSample f1 = Stream::changed(f0, 10, 3);
        const Stream::Delivered d1 = stream.deliver(f1);
        EXPECT_TRUE(d1.plan.refresh) << otherThread;
        EXPECT_EQ(d1.plan.first, 10u);
        EXPECT_EQ(d1.plan.end, 13u);
        EXPECT_EQ(d1.plan.change.base, d0.plan.change.sequence);
        EXPECT_EQ(d1.frame->data(), buffer) << otherThread;
        EXPECT_TRUE(sameBytes(*d1.frame, referenceConvert(f1))) << otherThread;
        EXPECT_EQ(d1.frame->change().firstRow, 10u);
        EXPECT_EQ(d1.frame->change().endRow, 13u);
    }
}

// Catches a scaled view that never reuses its buffers (a desktop shown
// scaled would cost a whole conversion and scale every frame), and one that
// reuses them with rows left stale: the shown frame and the unscaled one it
// is scaled from come back, are written only once nobody holds them, and are
// brought up to date where the frames since differ, byte for byte the whole
// conversion and scale.
TEST(FrameReuse, AScaledFrameLetGoOfBecomesTheNext)
{
    for (uint32_t code : {KVM_PIX_FMT_YU12, KVM_PIX_FMT_NV12, KVM_PIX_FMT_YUYV}) {
        for (auto [ow, oh] :
             {std::pair<uint64_t, uint64_t>{48, 36}, {32, 24}, {21, 13}, {100, 75}}) {
            for (bool wanted : {true, false}) {
                const std::string what = std::to_string(code) + " " + std::to_string(ow) + "x" +
                                         std::to_string(oh) + (wanted ? " wanted" : "");
                Stream stream;
                const V4l2KvmSample f0 = randomFrame(code, Stream::w, Stream::h, 9);
                Stream::Delivered d0 = stream.deliver(f0, ow, oh, wanted);
                EXPECT_FALSE(d0.plan.refresh) << what;
                const uint8_t *buffer = d0.frame->data();
                d0 = {};

                const V4l2KvmSample f1 = Stream::changed(f0, 10, 3);
                Stream::Delivered d1 = stream.deliver(f1, ow, oh, wanted);
                EXPECT_TRUE(d1.plan.refresh) << what;
                EXPECT_EQ(d1.plan.sourceFirst, 10u) << what;
                EXPECT_EQ(d1.plan.sourceEnd, 13u) << what;
                EXPECT_EQ(d1.frame->data(), buffer) << what;
                EXPECT_TRUE(sameBytes(*d1.frame, referenceScale(f1, ow, oh))) << what;
                if (wanted) {
                    EXPECT_TRUE(sameBytes(*d1.unscaled, referenceConvert(f1))) << what;
                }

                // Held as the view and the main window hold them: never
                // written, the next frame is made whole.
                const V4l2KvmSample f2 = Stream::changed(f1, 30, 2);
                const Stream::Delivered d2 = stream.deliver(f2, ow, oh, wanted);
                EXPECT_NE(d2.frame->data(), d1.frame->data()) << what;
                EXPECT_TRUE(sameBytes(*d1.frame, referenceScale(f1, ow, oh))) << what;
                EXPECT_FALSE(d2.plan.refresh) << what;
                if (wanted) {
                    EXPECT_TRUE(sameBytes(*d1.unscaled, referenceConvert(f1))) << what;
                }

                // Let go of, two frames back: the rows of both changes.
                d1 = {};
                const V4l2KvmSample f3 = Stream::changed(f2, 40, 1);
                const Stream::Delivered d3 = stream.deliver(f3, ow, oh, wanted);
                EXPECT_TRUE(d3.plan.refresh) << what;
                EXPECT_TRUE(sameBytes(*d3.frame, referenceScale(f3, ow, oh))) << what;
                if (wanted) {
                    EXPECT_TRUE(sameBytes(*d3.unscaled, referenceConvert(f3))) << what;
                }
            }
        }
    }
}

// Catches a request that writes into a frame the view still shows.
TEST(FrameReuse, AHeldFrameIsNeverWritten)
{
    Stream stream;
    const V4l2KvmSample f0 = randomFrame(KVM_PIX_FMT_NV12, Stream::w, Stream::h, 4);
    const Stream::Delivered d0 = stream.deliver(f0);
    const V4l2KvmSample f1 = Stream::changed(f0, 20, 2);
    const Stream::Delivered d1 = stream.deliver(f1);
    EXPECT_FALSE(d1.plan.refresh);
    EXPECT_NE(d1.frame->data(), d0.frame->data());
    EXPECT_TRUE(sameBytes(*d0.frame, referenceConvert(f0)));
    EXPECT_TRUE(sameBytes(*d1.frame, referenceConvert(f1)));
}

// Catches a buffer brought up to date with the last frame's change only: it
// holds a frame two back, and the rows changed in the frame between are stale
// in it too.
TEST(FrameReuse, RowsChangedInFramesBetweenAreConvertedToo)
{
    Stream stream;
    const V4l2KvmSample f0 = randomFrame(KVM_PIX_FMT_YU12, Stream::w, Stream::h, 5);
    Stream::Delivered d0 = stream.deliver(f0);
    const uint8_t *buffer = d0.frame->data();
    const V4l2KvmSample f1 = Stream::changed(f0, 10, 2);
    const Stream::Delivered d1 = stream.deliver(f1); // still held
    d0.frame.reset();
    const V4l2KvmSample f2 = Stream::changed(f1, 18, 1);
    const Stream::Delivered d2 = stream.deliver(f2);
    EXPECT_TRUE(d2.plan.refresh);
    EXPECT_EQ(d2.plan.first, 10u);
    EXPECT_EQ(d2.plan.end, 19u);
    EXPECT_EQ(d2.frame->data(), buffer);
    EXPECT_TRUE(sameBytes(*d2.frame, referenceConvert(f2)));
    // The frame's own record names only its own change, against the frame
    // before it.
    EXPECT_EQ(d2.frame->change().base, d1.plan.change.sequence);
    EXPECT_EQ(d2.frame->change().firstRow, 18u);
    EXPECT_EQ(d2.frame->change().endRow, 19u);
}

struct WholeCase
{
    const char *name;
    // Delivers frames after f0 (already delivered and let go of); returns
    // the last one and what it was made from.
    std::function<std::pair<Stream::Delivered, V4l2KvmSample>(Stream &, const V4l2KvmSample &)>
        next;
};

class FrameReuseWhole : public ::testing::TestWithParam<WholeCase>
{
};

// Catches a recycled buffer refreshed where the rule says the frame is made
// whole: rows left stale, or the unscaled frame (made whole) missing.
TEST_P(FrameReuseWhole, TheFrameIsConvertedWhole)
{
    const WholeCase &c = GetParam();
    Stream stream;
    const V4l2KvmSample f0 = randomFrame(KVM_PIX_FMT_YU12, Stream::w, Stream::h, 6);
    stream.deliver(f0).frame.reset();
    const auto [d, captured] = c.next(stream, f0);
    EXPECT_FALSE(d.plan.refresh) << c.name;
    EXPECT_TRUE(sameBytes(*d.frame, referenceConvert(captured))) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReuseWhole,
    ::testing::Values(WholeCase{"UnscaledFrameWanted",
                                [](Stream &s, const V4l2KvmSample &f0) {
                                    const V4l2KvmSample f1 = Stream::changed(f0, 8, 1);
                                    return std::make_pair(s.deliver(f1, Stream::w, Stream::h, true),
                                                          f1);
                                }},
                      WholeCase{"ScaledFrameBetween",
                                [](Stream &s, const V4l2KvmSample &f0) {
                                    const V4l2KvmSample f1 = Stream::changed(f0, 8, 1);
                                    s.deliver(f1, Stream::w / 2, Stream::h / 2).frame.reset();
                                    const V4l2KvmSample f2 = Stream::changed(f1, 9, 1);
                                    return std::make_pair(s.deliver(f2), f2);
                                }},
                      WholeCase{"LentCaptureNotKept",
                                [](Stream &s, const V4l2KvmSample &f0) {
                                    const V4l2KvmSample f1 = Stream::changed(f0, 8, 1);
                                    s.deliver(f1, Stream::w, Stream::h, false, false).frame.reset();
                                    const V4l2KvmSample f2 = Stream::changed(f1, 9, 1);
                                    auto d = s.deliver(f2);
                                    EXPECT_EQ(d.plan.change.base, 0u);
                                    return std::make_pair(std::move(d), f2);
                                }},
                      WholeCase{"HalfTheRowsChanged",
                                [](Stream &s, const V4l2KvmSample &f0) {
                                    const V4l2KvmSample f1 = Stream::changed(f0, 0, Stream::h / 2);
                                    auto d = s.deliver(f1);
                                    EXPECT_NE(d.plan.change.base, 0u);
                                    return std::make_pair(std::move(d), f1);
                                }},
                      WholeCase{"AnotherCaptureSize",
                                [](Stream &s, const V4l2KvmSample &) {
                                    const V4l2KvmSample f1 =
                                        randomFrame(KVM_PIX_FMT_YU12, Stream::w, Stream::h - 2, 7);
                                    return std::make_pair(s.deliver(f1, Stream::w, Stream::h - 2),
                                                          f1);
                                }}),
    [](const ::testing::TestParamInfo<WholeCase> &p) { return std::string(p.param.name); });

// Catches a scaled frame's record given in source rows, or widened by a fixed
// margin that strong enlarging outgrows: the view would repaint the wrong or
// too narrow a band of the scaled picture and keep stale rows.
TEST(FrameReuse, AScaledFramesRecordCoversEveryOutputRowThatDiffers)
{
    // Shrunk, enlarged a little, and enlarged four times and more, where one
    // source row feeds many output rows and a fixed margin falls short; and
    // whole factors, which the scale takes without a filter.
    for (auto [ow, oh] : {std::pair<uint64_t, uint64_t>{32, 24},
                          {50, 37},
                          {96, 72},
                          {256, 192},
                          {300, 215},
                          {384, 288},
                          {512, 400},
                          // Whole factors, enlarged unfiltered.
                          {128, 96},
                          {192, 144}}) {
        Stream stream;
        const V4l2KvmSample f0 = randomFrame(KVM_PIX_FMT_YUYV, Stream::w, Stream::h, 8);
        const Stream::Delivered d0 = stream.deliver(f0, ow, oh);
        const V4l2KvmSample f1 = Stream::changed(f0, 21, 2);
        const Stream::Delivered d1 = stream.deliver(f1, ow, oh);
        const KvmSampleChange &change = d1.frame->change();
        ASSERT_EQ(change.base, d0.plan.change.sequence) << ow;
        const size_t row = ow * 4;
        bool any = false;
        for (size_t y = 0; y < oh; ++y) {
            if (std::memcmp(d0.frame->data() + y * row, d1.frame->data() + y * row, row) == 0)
                continue;
            any = true;
            EXPECT_TRUE(y >= change.firstRow && y < change.endRow)
                << ow << "x" << oh << ": row " << y << " outside [" << change.firstRow << ", "
                << change.endRow << ")";
        }
        EXPECT_TRUE(any) << ow;
    }
}

} // namespace

/*
 * Holds the fixed mode tables of the virtual video sources, fits requests to them and works out
 * how frames lie in memory. modeTable picks the table of a profile; defaultFormat, adjustFormat
 * and adjustInterval turn it and a request into a StreamFormat. frameLayout gives planes, strides
 * and size for such a format; bytesPerLine and imageSize read them from it, and repackFrame copies
 * a picture between two layouts. The tables are built on first use and handed out as const, and
 * the functions keep no other state.
 */
#include "vt_modes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vt {

namespace {

std::vector<FrameSizeMode> standardSizes()
{
    // Order matters: the first size and its first interval become the default. Intervals are
    // seconds per frame, so {1, 60} is 60 frames a second, and the fastest comes first because
    // adjustInterval answers a zero request with the front entry.
    return {
        {1920, 1080, {{1, 60}, {1, 30}}},
        {1280, 720, {{1, 60}}},
        {640, 480, {{1, 60}}},
        {3840, 2160, {{1, 30}}},
    };
}

PixelFormatMode mjpg()
{
    return {V4L2_PIX_FMT_MJPEG,
            "Motion-JPEG",
            V4L2_FMT_FLAG_COMPRESSED,
            {{1920, 1080, {{1, 60}, {1, 30}}}, {1280, 720, {{1, 60}}}}};
}

// The three raw formats, each with the same sizes.
ModeTable rawFormats(const std::vector<FrameSizeMode> &sizes)
{
    ModeTable t;
    t.formats = {
        {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", 0, sizes},
        {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", 0, sizes},
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, sizes},
    };
    return t;
}

ModeTable makeStandard()
{
    ModeTable t;
    // The compressed format sits between the raw ones, so a reader that stops
    // at the first format it cannot use misses YUYV.
    t.formats = {
        {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", 0, standardSizes()},
        {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", 0, standardSizes()},
        mjpg(),
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, standardSizes()},
    };
    return t;
}

ModeTable makeMjpgOnly()
{
    ModeTable t;
    // There is no YUYV to fall back on, so defaultFormat and adjustFormat end up with this first
    // entry.
    t.formats = {mjpg()};
    return t;
}

ModeTable makeStepwise()
{
    ModeTable t;
    // The size list is empty because range describes the sizes; code must look at stepwise before
    // it touches sizes.front().
    t.formats = {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, {}}};
    t.stepwise = true;
    // Minimum, maximum and step of the width, then of the height. Both maxima lie on the grid: 640
    // + 80 * 16 = 1920 and 480 + 75 * 8 = 1080.
    t.range = {640, 1920, 16, 480, 1080, 8};
    t.rangeIntervals = {{1, 60}, {1, 30}};
    return t;
}

ModeTable makeOddSizes()
{
    // Sizes whose chroma rows and columns do not halve evenly; YUYV first, so
    // a default open takes an odd width.
    ModeTable t;
    t.formats = {
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, {{1365, 767, {{1, 60}}}}},
        {V4L2_PIX_FMT_YUV420,
         "Planar YUV 4:2:0",
         0,
         {{1920, 1081, {{1, 60}}}, {720, 487, {{1, 60}}}, {1, 1, {{1, 60}}}}},
        {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", 0, {{641, 480, {{1, 60}}}}},
    };
    return t;
}

ModeTable makeBroadcastRates()
{
    // A source at the television rate: 1001/60000 s per frame, which a
    // reader must not round to 60.
    const std::vector<FrameSizeMode> sizes = {{1920, 1080, {{1, 60}}},
                                              {1280, 720, {{1001, 60000}}}};
    return rawFormats(sizes);
}

ModeTable makeTextModes()
{
    // A capture that offers the sizes of BIOS text (720x400) and graphics
    // (640x400) screens, so such a target is captured pixel for pixel.
    std::vector<FrameSizeMode> sizes = standardSizes();
    // Appended at the end, so the default size remains 1920x1080.
    sizes.push_back({720, 400, {{1, 60}}});
    sizes.push_back({640, 400, {{1, 60}}});
    return rawFormats(sizes);
}

ModeTable makeNoAnswer()
{
    ModeTable t = makeStandard();
    // The table stays filled; only this flag tells it from the standard one.
    t.answers = false;
    return t;
}

double seconds(v4l2_fract f)
{
    // A zero denominator counts as 0 seconds instead of dividing by zero.
    return f.denominator == 0 ? 0.0 : double(f.numerator) / double(f.denominator);
}

const PixelFormatMode *findFormat(const ModeTable &table, uint32_t fourcc)
{
    for (const PixelFormatMode &f : table.formats) {
        if (f.fourcc == fourcc)
            return &f;
    }
    return nullptr;
}

uint32_t clampStep(uint32_t v, uint32_t lo, uint32_t hi, uint32_t step)
{
    // Clamps first, then rounds down to the grid that starts at lo: 1000 in 640 to 1920 by 16
    // gives 640 + 22 * 16 = 992. The result stays within lo and hi; step must not be 0.
    v = std::max(lo, std::min(v, hi));
    return lo + (v - lo) / step * step;
}

} // namespace

const ModeTable &modeTable(VideoProfile profile)
{
    // Local statics are built once, even with several threads calling, and live until the program
    // ends, so callers may keep the reference.
    static const ModeTable standard = makeStandard();
    static const ModeTable mjpgOnly = makeMjpgOnly();
    static const ModeTable stepwise = makeStepwise();
    static const ModeTable noAnswer = makeNoAnswer();
    static const ModeTable oddSizes = makeOddSizes();
    static const ModeTable broadcastRates = makeBroadcastRates();
    static const ModeTable textModes = makeTextModes();
    switch (profile) {
    case VideoProfile::Standard:
        return standard;
    case VideoProfile::MjpgOnly:
        return mjpgOnly;
    case VideoProfile::StepwiseOnly:
        return stepwise;
    case VideoProfile::NoAnswer:
        return noAnswer;
    case VideoProfile::OddSizes:
        return oddSizes;
    case VideoProfile::BroadcastRates:
        return broadcastRates;
    case VideoProfile::TextModes:
        return textModes;
    }
    // Reached only by a value outside the listed profiles.
    return standard;
}

// Null means that the table does not offer this format at this size. Otherwise the pointer leads
// into the table and lives as long as it does.
const std::vector<v4l2_fract> *intervalsFor(const ModeTable &table, uint32_t fourcc, uint32_t width,
                                            uint32_t height)
{
    const PixelFormatMode *f = findFormat(table, fourcc);
    if (!f)
        return nullptr;
    if (table.stepwise) {
        const v4l2_frmsize_stepwise &r = table.range;
        // The minimum is tested before the subtraction, which would wrap around below it. A width
        // of 1366 is refused: 726 past the minimum leaves a remainder of 6 by 16.
        if (width < r.min_width || width > r.max_width || height < r.min_height ||
            height > r.max_height || (width - r.min_width) % r.step_width != 0 ||
            (height - r.min_height) % r.step_height != 0)
            return nullptr;
        return &table.rangeIntervals;
    }
    for (const FrameSizeMode &s : f->sizes) {
        if (s.width == width && s.height == height)
            return &s.intervals;
    }
    return nullptr;
}

StreamFormat defaultFormat(const ModeTable &table)
{
    // YUYV is preferred wherever it stands in the table, even last. The table needs at least one
    // format, and each listed size at least one interval.
    const PixelFormatMode *f = findFormat(table, V4L2_PIX_FMT_YUYV);
    if (!f)
        f = &table.formats.front();
    StreamFormat out;
    out.fourcc = f->fourcc;
    if (table.stepwise) {
        // A range has no first size, so its largest one is the default.
        out.width = table.range.max_width;
        out.height = table.range.max_height;
        out.interval = table.rangeIntervals.front();
    } else {
        out.width = f->sizes.front().width;
        out.height = f->sizes.front().height;
        out.interval = f->sizes.front().intervals.front();
    }
    return out;
}

v4l2_fract adjustInterval(const ModeTable &table, const StreamFormat &format, v4l2_fract requested)
{
    const std::vector<v4l2_fract> *offered =
        intervalsFor(table, format.fourcc, format.width, format.height);
    // With nothing to choose from, the interval already in format stands.
    if (!offered || offered->empty())
        return format.interval;
    // A zero interval asks for the fastest rate, as the driver reads it.
    if (requested.numerator == 0 || requested.denominator == 0)
        return offered->front();
    // Nearness is measured in seconds per frame, not in rate. A request of 1/50 lies 0.0033 from
    // 1/60 and 0.0133 from 1/30, so 1/60 wins; on a tie the earlier entry stays.
    const double want = seconds(requested);
    v4l2_fract best = offered->front();
    double bestDistance = std::numeric_limits<double>::max();
    for (const v4l2_fract &f : *offered) {
        const double d = std::fabs(seconds(f) - want);
        if (d < bestDistance) {
            bestDistance = d;
            best = f;
        }
    }
    return best;
}

StreamFormat adjustFormat(const ModeTable &table, uint32_t fourcc, uint32_t width, uint32_t height,
                          v4l2_fract interval)
{
    const PixelFormatMode *f = findFormat(table, fourcc);
    // An unknown format is replaced, not refused: by YUYV if the table has it, else by the first
    // entry.
    if (!f)
        f = findFormat(table, V4L2_PIX_FMT_YUYV);
    if (!f)
        f = &table.formats.front();
    StreamFormat out;
    out.fourcc = f->fourcc;
    if (table.stepwise) {
        const v4l2_frmsize_stepwise &r = table.range;
        out.width = clampStep(width, r.min_width, r.max_width, r.step_width);
        out.height = clampStep(height, r.min_height, r.max_height, r.step_height);
    } else {
        // uvcvideo's distance: the area the two sizes do not share.
        uint64_t bestDistance = std::numeric_limits<uint64_t>::max();
        for (const FrameSizeMode &s : f->sizes) {
            // For 1024x768 against 1280x720 the common area is 1024 * 720 = 737280, so the
            // distance is 921600 + 786432 - 1474560 = 233472. For 640x480 it is 479232, so
            // 1280x720 is nearer. The casts keep the products in 64 bits.
            const uint64_t common =
                uint64_t(std::min(s.width, width)) * uint64_t(std::min(s.height, height));
            const uint64_t d = uint64_t(s.width) * s.height + uint64_t(width) * height - 2 * common;
            if (d < bestDistance) {
                bestDistance = d;
                out.width = s.width;
                out.height = s.height;
            }
        }
    }
    // Set beforehand because adjustInterval returns it when no intervals are offered. The size
    // must be chosen by now too, as the offer depends on it.
    out.interval = interval;
    out.interval = adjustInterval(table, out, interval);
    return out;
}

FrameLayout frameLayout(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t padding)
{
    FrameLayout l;
    const std::size_t w = width, h = height;
    // Rounded up, so an odd last column or row still has chroma: 641 pixels need 321 samples.
    const std::size_t halfWidth = (w + 1) / 2, chromaRows = (h + 1) / 2;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        l.planes = 1;
        // Two pixels share four bytes, so an odd width is filled up to a whole pair: 1365 pixels
        // take 683 pairs, or 2732 bytes.
        l.rowBytes[0] = 4 * halfWidth;
        l.unit[0] = 4;
        l.stride[0] = l.rowBytes[0] + padding;
        l.rows[0] = h;
        break;
    case V4L2_PIX_FMT_YUV420: {
        // Chroma rows carry half the luma row's padding, as the kernel lays
        // out a padded YU12 frame; an odd width still gets whole samples.
        const std::size_t s0 = w + padding;
        // For a width of 1 without padding s0 / 2 is 0, and halfWidth raises the stride to the one
        // byte that the row needs.
        const std::size_t s1 = std::max(s0 / 2, halfWidth);
        l.planes = 3;
        l.stride[0] = s0;
        l.stride[1] = l.stride[2] = s1;
        l.rowBytes[0] = w;
        l.rowBytes[1] = l.rowBytes[2] = halfWidth;
        l.rows[0] = h;
        l.rows[1] = l.rows[2] = chromaRows;
        l.offset[1] = s0 * h;
        l.offset[2] = s0 * h + s1 * chromaRows;
        break;
    }
    case V4L2_PIX_FMT_NV12: {
        const std::size_t s0 = w + padding;
        l.planes = 2;
        l.stride[0] = s0;
        // Cb and Cr alternate in one plane, so an odd width needs a byte more than luma: 641
        // pixels give 642 bytes.
        l.stride[1] = std::max(s0, 2 * halfWidth);
        l.rowBytes[0] = w;
        l.rowBytes[1] = 2 * halfWidth;
        l.unit[1] = 2;
        l.rows[0] = h;
        l.rows[1] = chromaRows;
        l.offset[1] = s0 * h;
        break;
    }
    default:
        // A compressed frame is at most as large as its raw YUYV picture.
        l.planes = 0;
        // Without planes repackFrame has nothing to copy, and the early return keeps planes - 1
        // below from wrapping around.
        l.stride[0] = w * 2;
        l.bytes = w * h * 2;
        return l;
    }
    // The last plane ends the frame, so its offset plus its rows give the whole size, padding
    // included.
    const std::size_t last = l.planes - 1;
    l.bytes = l.offset[last] + l.stride[last] * l.rows[last];
    return l;
}

uint32_t bytesPerLine(uint32_t fourcc, uint32_t width, uint32_t padding)
{
    // A compressed format has no fixed line length, which V4L2 expresses as 0.
    if (fourcc != V4L2_PIX_FMT_YUYV && fourcc != V4L2_PIX_FMT_NV12 && fourcc != V4L2_PIX_FMT_YUV420)
        return 0;
    // The stride does not depend on the height, so one row is enough to ask for.
    return uint32_t(frameLayout(fourcc, width, 1, padding).stride[0]);
}

uint32_t imageSize(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t padding)
{
    return uint32_t(frameLayout(fourcc, width, height, padding).bytes);
}

// Copies plane by plane without scaling or conversion, so both layouts should be of the same pixel
// format. A larger target is filled up by repeating the edge, a smaller one cuts the picture at
// the right and bottom.
void repackFrame(const FrameLayout &from, const uint8_t *src, const FrameLayout &to, uint8_t *dst)
{
    constexpr uint8_t kPadByte = 0xE5; // visible as a bright streak in a sheared picture
    for (std::size_t p = 0; p < to.planes; ++p) {
        // Grey where the source has nothing for the plane.
        constexpr uint8_t blank = 0x80;
        for (std::size_t r = 0; r < to.rows[p]; ++r) {
            uint8_t *row = dst + to.offset[p] + r * to.stride[p];
            std::size_t copied = 0;
            if (p < from.planes && from.rows[p] > 0 && from.rowBytes[p] > 0) {
                // Rows below the end of the source repeat its last row.
                const std::size_t sr = std::min(r, from.rows[p] - 1);
                copied = std::min(from.rowBytes[p], to.rowBytes[p]);
                std::memcpy(row, src + from.offset[p] + sr * from.stride[p], copied);
            }
            // The rest of the row repeats the last whole unit, so YUYV keeps its byte order: with
            // 4 bytes copied and a unit of 4, bytes 4 to 7 take bytes 0 to 3. With less than a
            // unit copied the fill is grey.
            const std::size_t unit = to.unit[p];
            for (std::size_t x = copied; x < to.rowBytes[p]; ++x)
                row[x] = copied >= unit ? row[x - unit] : blank;
            // frameLayout never gives a stride below rowBytes, so the difference cannot wrap
            // around.
            std::memset(row + to.rowBytes[p], kPadByte, to.stride[p] - to.rowBytes[p]);
        }
    }
}

} // namespace vt

/*
 * Paints the test picture of a capture frame directly in YUYV, NV12 or planar 4:2:0: colour bars,
 * a frame counter, typed text, button cells, a pointer and a serial. screenLayout() derives the
 * positions from the frame size and the signal, and rebuildBase() paints the unchanging parts once
 * per signal. For each frame render() uses the buffer's Memo to restore what was last drawn there
 * and then draws the new overlays, so a Memo must stay with its buffer. With motion on, it copies
 * a shifting window of a larger prepared picture instead. Rectangles are widened to even
 * coordinates because neighbouring pixels share chroma.
 */
#include "vt_screen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <linux/videodev2.h>

#include "vt_state.h"

namespace vt {

// The index is the bar's place from the left, as barRect() numbers them.
const Rgb kBarColours[kBarCount] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {128, 128, 128},
};

namespace {

// Clamps before rounding, so the result always fits a byte: 254.6 gives 255 and -3 gives 0.
uint8_t clampByte(double v)
{
    return uint8_t(std::lround(std::min(255.0, std::max(0.0, v))));
}

// Rounds up to an even number: 7 becomes 8 and 8 stays 8.
int alignUp(int v)
{
    return (v + 1) & ~1;
}

} // namespace

// BT.601 in limited range. White gives Y = 16 + 219 = 235 with both chroma values at 128, black
// gives 16, 128, 128, and pure red gives 81, 90, 240.
Yuv toYuv(Rgb c)
{
    const double r = c.r, g = c.g, b = c.b;
    return {clampByte(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0),
            clampByte(128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0),
            clampByte(128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0)};
}

// A pure function of its arguments, so equal inputs give the same positions.
ScreenLayout screenLayout(int frameWidth, int frameHeight, uint64_t signal)
{
    ScreenLayout l;
    l.targetWidth = signalWidth(signal);
    l.targetHeight = signalHeight(signal);
    l.picture = {0, 0, frameWidth, frameHeight};
    // The same bands a viewer computes from the resolution report: the picture
    // keeps the target's aspect ratio and is centred, the odd pixel goes right
    // or down.
    if ((signalFlags(signal) & 1) && l.targetWidth > 0 && l.targetHeight > 0) {
        const double sx = double(frameWidth) / l.targetWidth;
        const double sy = double(frameHeight) / l.targetHeight;
        // Equal scales mean equal aspect ratios, and the picture then fills the frame.
        if (std::fabs(sx - sy) > DBL_EPSILON) {
            const double s = std::min(sx, sy);
            // A 1024x768 target in a 1920x1080 frame has scales 1.875 and 1.40625; the smaller
            // gives a 1440x1080 picture with bands of 240 pixels at each side.
            const int pw = int(l.targetWidth * s);
            const int ph = int(l.targetHeight * s);
            l.picture = {(frameWidth - pw) / 2, (frameHeight - ph) / 2, pw, ph};
        }
    }
    const Rect &p = l.picture;
    // The size of one glyph dot: 4 for a 1920x1080 picture, 2 for 1280x720. It is kept even so
    // that dots cover whole chroma samples, and at least 2 because 640x480 would otherwise yield
    // 0.
    l.unit = std::max(2, (std::min(p.w, p.h * 16 / 9) / 480) & ~1);
    const int u = l.unit;
    l.cellWidth = 6 * u;
    l.cellHeight = 9 * u;
    l.bars = {p.x, p.y, p.w, p.h * 2 / 5};
    l.counterX = alignUp(p.x + 4 * u);
    l.counterY = alignUp(l.bars.y + l.bars.h + 3 * u);
    // Right-aligned with the same 4-unit margin that the counter has on the left.
    l.buttonsX = alignUp(p.x + p.w - 4 * u - kButtonCount * l.cellWidth);
    l.buttonsY = l.counterY;
    l.textX = l.counterX;
    l.textY = l.counterY + 2 * l.cellHeight;
    // At least 1, because firstShownChar() divides by it. A full 1920-wide picture has (1920 - 16
    // - 16) / 24 = 78 columns.
    l.textColumns = std::max(1, (p.x + p.w - 4 * u - l.textX) / l.cellWidth);
    l.serialX = l.textX;
    l.serialY = (p.y + p.h - 2 * u - kGlyphHeight * u) & ~1;
    l.serialColumns = std::max(0, (p.x + p.w - 4 * u - l.serialX) / l.cellWidth);
    // Typed text stops a line above the serial: a long text must neither
    // hide it nor be read as part of it.
    l.textRows = std::max(0, (l.serialY - l.textY) / l.cellHeight);
    return l;
}

Rect barRect(const ScreenLayout &l, int bar)
{
    // Both edges come from the full width, so rounding never adds up: neighbours share an edge and
    // the last bar ends exactly at the right. Eight bars over 100 pixels start at 0, 12, 25, 37
    // and so on.
    const int x0 = l.bars.x + l.bars.w * bar / kBarCount;
    const int x1 = l.bars.x + l.bars.w * (bar + 1) / kBarCount;
    return {x0, l.bars.y, x1 - x0, l.bars.h};
}

Rect cellRect(const ScreenLayout &l, int x, int y)
{
    return {x, y, kGlyphWidth * l.unit, kGlyphHeight * l.unit};
}

// Maps a position in target pixels to the marker's top left corner in the frame. Without a known
// target size it stays at the picture's corner.
Rect pointerRect(const ScreenLayout &l, int x, int y)
{
    const int size = 3 * l.unit;
    const Rect &p = l.picture;
    int px = p.x;
    int py = p.y;
    if (l.targetWidth > 0 && l.targetHeight > 0) {
        // Multiplied in 64 bits so that a large coordinate cannot overflow. With the 1024-wide
        // target above, x = 512 gives 240 + 720 = 960.
        px = p.x + int(int64_t(x) * p.w / l.targetWidth);
        py = p.y + int(int64_t(y) * p.h / l.targetHeight);
    }
    // Keeps the whole marker inside the picture, so it never spills into the bands.
    px = std::max(p.x, std::min(px, p.x + p.w - size));
    py = std::max(p.y, std::min(py, p.y + p.h - size));
    return {px & ~1, py & ~1, size, size};
}

// With 10 columns and 3 rows, 30 characters fit and start at 0; 35 need a fourth line, so the
// first is dropped and the text starts at character 10.
std::size_t firstShownChar(const ScreenLayout &l, std::size_t length)
{
    const std::size_t cols = std::size_t(l.textColumns);
    const std::size_t rows = std::size_t(l.textRows);
    if (rows == 0 || length <= cols * rows)
        return 0;
    // Scroll by whole lines so the newest characters stay visible.
    const std::size_t lastLine = (length - 1) / cols;
    return (lastLine + 1 - rows) * cols;
}

FrameRenderer::FrameRenderer(uint32_t fourcc, int width, int height, std::string serial)
    : m_fourcc(fourcc), m_width(width), m_height(height), m_serial(std::move(serial))
{
    std::size_t bytes = std::size_t(width) * std::size_t(height);
    // YUYV takes 2 bytes a pixel and the 4:2:0 formats 1.5: a 1280x720 frame is 1843200 or 1382400
    // bytes.
    bytes = fourcc == V4L2_PIX_FMT_YUYV ? bytes * 2 : bytes * 3 / 2;
    m_base.resize(bytes);
}

// Grows a rectangle outwards to even edges and then clips it to the frame: {3, 5, 4, 2} becomes
// {2, 4, 6, 4}. fill() and restore() both use it, so a restore covers all that a fill touched. The
// right and lower edges stay even only if the frame's size is even.
Rect FrameRenderer::clipAligned(Rect r) const
{
    int x0 = std::max(0, r.x) & ~1;
    int y0 = std::max(0, r.y) & ~1;
    int x1 = std::min(m_width, alignUp(r.x + r.w));
    int y1 = std::min(m_height, alignUp(r.y + r.h));
    return {x0, y0, x1 - x0, y1 - y0};
}

void FrameRenderer::fill(uint8_t *frame, Rect r, Yuv c) const
{
    r = clipAligned(r);
    if (r.empty())
        return;
    const std::size_t w = std::size_t(m_width);
    const std::size_t h = std::size_t(m_height);
    if (m_fourcc == V4L2_PIX_FMT_YUYV) {
        uint8_t *first = frame + std::size_t(r.y) * w * 2 + std::size_t(r.x) * 2;
        // Two pixels share four bytes, Y U Y V, hence half as many steps as pixels. Only the first
        // row is built this way; the others are copies of it.
        for (int i = 0; i < r.w / 2; ++i) {
            first[4 * i] = c.y;
            first[4 * i + 1] = c.u;
            first[4 * i + 2] = c.y;
            first[4 * i + 3] = c.v;
        }
        for (int row = 1; row < r.h; ++row)
            std::memcpy(first + std::size_t(row) * w * 2, first, std::size_t(r.w) * 2);
        return;
    }
    for (int row = r.y; row < r.y + r.h; ++row)
        std::memset(frame + std::size_t(row) * w + std::size_t(r.x), c.y, std::size_t(r.w));
    uint8_t *chroma = frame + w * h;
    // Chroma has half the rows. NV12 keeps U and V in pairs, so its rows are still w bytes long;
    // the planar format has rows of w / 2, and V starts w * h / 4 after U.
    for (int row = r.y / 2; row < (r.y + r.h) / 2; ++row) {
        if (m_fourcc == V4L2_PIX_FMT_NV12) {
            uint8_t *p = chroma + std::size_t(row) * w + std::size_t(r.x);
            for (int i = 0; i < r.w / 2; ++i) {
                p[2 * i] = c.u;
                p[2 * i + 1] = c.v;
            }
        } else {
            const std::size_t off = std::size_t(row) * (w / 2) + std::size_t(r.x) / 2;
            std::memset(chroma + off, c.u, std::size_t(r.w) / 2);
            std::memset(chroma + w * h / 4 + off, c.v, std::size_t(r.w) / 2);
        }
    }
}

// Copies a rectangle back from the base picture. Frame and base have the same format and size, so
// one offset serves both.
void FrameRenderer::restore(uint8_t *frame, Rect r) const
{
    r = clipAligned(r);
    if (r.empty())
        return;
    const std::size_t w = std::size_t(m_width);
    const std::size_t h = std::size_t(m_height);
    auto copyRows = [&](std::size_t offset, std::size_t stride, std::size_t x, std::size_t bytes,
                        int y0, int y1) {
        for (int row = y0; row < y1; ++row) {
            const std::size_t at = offset + std::size_t(row) * stride + x;
            std::memcpy(frame + at, m_base.data() + at, bytes);
        }
    };
    if (m_fourcc == V4L2_PIX_FMT_YUYV) {
        copyRows(0, w * 2, std::size_t(r.x) * 2, std::size_t(r.w) * 2, r.y, r.y + r.h);
        return;
    }
    copyRows(0, w, std::size_t(r.x), std::size_t(r.w), r.y, r.y + r.h);
    if (m_fourcc == V4L2_PIX_FMT_NV12) {
        copyRows(w * h, w, std::size_t(r.x), std::size_t(r.w), r.y / 2, (r.y + r.h) / 2);
    } else {
        copyRows(w * h, w / 2, std::size_t(r.x) / 2, std::size_t(r.w) / 2, r.y / 2,
                 (r.y + r.h) / 2);
        copyRows(w * h + w * h / 4, w / 2, std::size_t(r.x) / 2, std::size_t(r.w) / 2, r.y / 2,
                 (r.y + r.h) / 2);
    }
}

// Draws only the lit dots and leaves the background, so older text must be restored first. The
// returned rectangle spans all n cells, for the Memo to restore later.
Rect FrameRenderer::drawText(uint8_t *frame, int x, int y, const char *text, std::size_t n,
                             Yuv c) const
{
    const int u = m_layout.unit;
    for (std::size_t i = 0; i < n; ++i) {
        // A character without a glyph leaves its cell blank but still takes up its place.
        const uint8_t *rows = glyphRows(text[i]);
        if (!rows)
            continue;
        const int cx = x + int(i) * m_layout.cellWidth;
        // Bit 0x10 is the leftmost dot of a row: 0x11 lights columns 0 and 4.
        for (int gy = 0; gy < kGlyphHeight; ++gy) {
            for (int gx = 0; gx < kGlyphWidth; ++gx) {
                if (rows[gy] & (0x10 >> gx))
                    fill(frame, {cx + gx * u, y + gy * u, u, u}, c);
            }
        }
    }
    return {x, y, int(n) * m_layout.cellWidth, kGlyphHeight * u};
}

void FrameRenderer::rebuildBase(uint64_t signal)
{
    m_signal = signal;
    // A new number makes each buffer's Memo and the motion picture stale, so they are renewed at
    // their next use.
    ++m_baseSerial;
    m_layout = screenLayout(m_width, m_height, signal);
    uint8_t *base = m_base.data();
    fill(base, {0, 0, m_width, m_height}, toYuv(kBandColour));
    fill(base, m_layout.picture, toYuv(kDesktopColour));
    for (int i = 0; i < kBarCount; ++i)
        fill(base, barRect(m_layout, i), toYuv(kBarColours[i]));
    // Part of the base picture: it never changes while the device is
    // plugged, and overlays that move over it (the pointer) restore it.
    // Only where it fits below the counter line, so that a tiny frame keeps
    // its counter readable.
    drawSerial(base);
}

void FrameRenderer::drawSerial(uint8_t *frame) const
{
    if (m_layout.serialY >= m_layout.counterY + m_layout.cellHeight) {
        const std::size_t n = std::min(m_serial.size(), std::size_t(m_layout.serialColumns));
        drawText(frame, m_layout.serialX, m_layout.serialY, m_serial.data(), n, toYuv(kInkColour));
    }
}

namespace {

// A triangle wave of period 256 between 0 and 127.
int tri(int v)
{
    // The mask also brings negative input into range: -1 becomes 255 and gives 0.
    v &= 255;
    return v < 128 ? v : 255 - v;
}

Yuv motionYuv(int x, int y)
{
    // Diagonal ramps of two periods and a checkerboard: every row varies
    // along x, so a window moving right changes every row, and nothing in it
    // is bright enough to be taken for ink.
    const int r = tri(2 * x + y) * kMotionMaxChannel / 128;
    const int g = tri(3 * y - x) * kMotionMaxChannel / 128;
    const int b = (((x >> 3) + (y >> 3)) & 1) ? kMotionMaxChannel - 8 : 24;
    // The conversion of toYuv() in fixed point with 8 fractional bits; adding 128 before the shift
    // rounds.
    return {uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

} // namespace

// One period larger than the frame in each direction, so a window shifted by less than a period
// always lies inside.
void FrameRenderer::buildMotion()
{
    m_motionSerial = m_baseSerial;
    const std::size_t w = std::size_t(m_width + kMotionPeriodX);
    const std::size_t h = std::size_t(m_height + kMotionPeriodY);
    m_motion.assign(m_fourcc == V4L2_PIX_FMT_YUYV ? w * h * 2 : w * h * 3 / 2, 0);
    uint8_t *p = m_motion.data();
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const Yuv c = motionYuv(int(x), int(y));
            if (m_fourcc == V4L2_PIX_FMT_YUYV) {
                uint8_t *px = p + (y * w + x) * 2;
                px[0] = c.y;
                // Even pixels carry U and odd ones V, each taken from its own pixel.
                px[1] = (x & 1) ? c.v : c.u;
                continue;
            }
            p[y * w + x] = c.y;
            // In 4:2:0 the top left pixel of each 2x2 block supplies the chroma for all four.
            if ((x & 1) || (y & 1))
                continue;
            if (m_fourcc == V4L2_PIX_FMT_NV12) {
                uint8_t *uv = p + w * h + (y / 2) * w + x;
                uv[0] = c.u;
                uv[1] = c.v;
            } else {
                p[w * h + (y / 2) * (w / 2) + x / 2] = c.u;
                p[w * h + w * h / 4 + (y / 2) * (w / 2) + x / 2] = c.v;
            }
        }
    }
}

// dx and dy must be even: an odd dx would start a YUYV row on a V sample, and dy / 2 would
// misplace the chroma rows.
void FrameRenderer::copyMotion(uint8_t *frame, Rect r, int dx, int dy) const
{
    r = clipAligned(r);
    if (r.empty())
        return;
    const std::size_t w = std::size_t(m_width);
    const std::size_t h = std::size_t(m_height);
    const std::size_t mw = w + std::size_t(kMotionPeriodX);
    const std::size_t mh = h + std::size_t(kMotionPeriodY);
    auto copyRows = [&](std::size_t to, std::size_t from, std::size_t stride, std::size_t mstride,
                        std::size_t x, std::size_t mx, std::size_t bytes, int y0, int y1, int my) {
        for (int row = y0; row < y1; ++row)
            std::memcpy(frame + to + std::size_t(row) * stride + x,
                        m_motion.data() + from + std::size_t(row + my) * mstride + mx, bytes);
    };
    const std::size_t x = std::size_t(r.x);
    const std::size_t mx = std::size_t(r.x + dx);
    if (m_fourcc == V4L2_PIX_FMT_YUYV) {
        copyRows(0, 0, w * 2, mw * 2, x * 2, mx * 2, std::size_t(r.w) * 2, r.y, r.y + r.h, dy);
        return;
    }
    copyRows(0, 0, w, mw, x, mx, std::size_t(r.w), r.y, r.y + r.h, dy);
    const int cy0 = r.y / 2, cy1 = (r.y + r.h) / 2;
    if (m_fourcc == V4L2_PIX_FMT_NV12) {
        copyRows(w * h, mw * mh, w, mw, x, mx, std::size_t(r.w), cy0, cy1, dy / 2);
    } else {
        const std::size_t cw = std::size_t(r.w) / 2;
        copyRows(w * h, mw * mh, w / 2, mw / 2, x / 2, mx / 2, cw, cy0, cy1, dy / 2);
        copyRows(w * h + w * h / 4, mw * mh + mw * mh / 4, w / 2, mw / 2, x / 2, mx / 2, cw, cy0,
                 cy1, dy / 2);
    }
}

void FrameRenderer::render(uint8_t *frame, Memo &memo, uint64_t signal, uint32_t counter,
                           const HidView &hid, bool motion)
{
    // Comes first, because the layout and the base number used below depend on it.
    if (signal != m_signal)
        rebuildBase(signal);
    // The buffer was last painted from another base or in the other mode, so its rectangles are
    // worthless and the whole base is copied in.
    const bool fresh = memo.baseSerial != m_baseSerial || memo.motion != motion;
    if (fresh) {
        std::memcpy(frame, m_base.data(), m_base.size());
        memo = Memo{};
        memo.baseSerial = m_baseSerial;
        memo.motion = motion;
    }
    const Yuv ink = toYuv(kInkColour);
    char digits[16];
    // The counter wraps at eight digits: 100000005 shows as 00000005.
    std::snprintf(digits, sizeof digits, "%08u", counter % 100000000u);
    if (motion) {
        if (m_motionSerial != m_baseSerial)
            buildMotion();
        // The offset cycles through multiples of the step and stays below the period, as the
        // motion picture's size requires.
        const int dx = int(counter % uint32_t(kMotionPeriodX / kMotionStepX)) * kMotionStepX;
        const int dy = int(counter % uint32_t(kMotionPeriodY / kMotionStepY)) * kMotionStepY;
        // This overwrites the whole picture area, so nothing is restored and the serial, counter
        // and input overlays are all drawn again on each frame.
        copyMotion(frame, m_layout.picture, dx, dy);
        drawSerial(frame);
        memo.counter =
            drawText(frame, m_layout.counterX, m_layout.counterY, digits, kCounterDigits, ink);
        drawHid(frame, memo, hid);
        return;
    }
    bool hidDirty = !memo.hidValid || memo.hidGeneration != hid.generation;
    if (!fresh) {
        // Erasing the old digits also erases any overlay on top of them, such as the pointer, so
        // an overlap forces a redraw even when the input is unchanged.
        restore(frame, memo.counter);
        for (const Rect &r : memo.hid)
            hidDirty = hidDirty || r.intersects(memo.counter);
        // Done before the new counter is drawn, since restoring an overlapping rectangle
        // afterwards would wipe digits.
        if (hidDirty) {
            for (const Rect &r : memo.hid)
                restore(frame, r);
        }
    }

    memo.counter =
        drawText(frame, m_layout.counterX, m_layout.counterY, digits, kCounterDigits, ink);
    // Drawn after the counter so that the pointer stays on top of it.
    if (hidDirty)
        drawHid(frame, memo, hid);
}

void FrameRenderer::drawHid(uint8_t *frame, Memo &memo, const HidView &hid) const
{
    const Yuv ink = toYuv(kInkColour);
    // The old rectangles must already be restored or overwritten, since the Memo forgets them
    // here.
    memo.hid.clear();
    const std::size_t cols = std::size_t(m_layout.textColumns);
    for (std::size_t i = firstShownChar(m_layout, hid.text.size()), line = 0;
         i < hid.text.size() && line < std::size_t(m_layout.textRows); i += cols, ++line) {
        const std::size_t n = std::min(cols, hid.text.size() - i);
        memo.hid.push_back(drawText(frame, m_layout.textX,
                                    m_layout.textY + int(line) * m_layout.cellHeight,
                                    hid.text.data() + i, n, ink));
    }
    for (int i = 0; i < kButtonCount; ++i) {
        // The first five cells test bits 0 to 4; a later cell tests 0x100.
        const uint32_t bit = i < 5 ? (1u << i) : 0x100u;
        const Rect r{m_layout.buttonsX + i * m_layout.cellWidth, m_layout.buttonsY,
                     m_layout.cellWidth - m_layout.unit, kGlyphHeight * m_layout.unit};
        fill(frame, r, toYuv((hid.buttons & bit) ? kButtonDownColour : kButtonUpColour));
        memo.hid.push_back(r);
    }
    // Drawn last, so it lies over text and buttons.
    const Rect pointer = pointerRect(m_layout, hid.pointerX, hid.pointerY);
    fill(frame, pointer, toYuv(kPointerColour));
    memo.hid.push_back(pointer);
    // Lets render() skip this work until the generation changes or the counter overlaps an
    // overlay.
    memo.hidGeneration = hid.generation;
    memo.hidValid = true;
}

} // namespace vt

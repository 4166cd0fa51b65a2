// The virtual target screen that the simulated capture node delivers: the
// picture a test reads back from captured frames and a person watching the
// demo sees. Shared by the preload library (which draws it) and the tests
// (which find colours, text and the pointer at the same places).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

struct Rect
{
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    bool intersects(const Rect &o) const
    {
        return !empty() && !o.empty() && x < o.x + o.w && o.x < x + w && y < o.y + o.h &&
               o.y < y + h;
    }
};

struct Rgb
{
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

// Colour bars, left to right, in the upper part of the picture.
constexpr int kBarCount = 8;
extern const Rgb kBarColours[kBarCount];
constexpr Rgb kBandColour{0, 0, 0};        // letterbox and pillarbox bands
constexpr Rgb kDesktopColour{16, 48, 96};  // background under the text
constexpr Rgb kInkColour{255, 255, 255};   // counter and typed text
constexpr Rgb kPointerColour{255, 0, 0};   // the target's pointer
constexpr Rgb kButtonUpColour{80, 80, 80}; // a released button
constexpr Rgb kButtonDownColour{0, 255, 0};
constexpr int kButtonCount = 6; // mouse buttons 0..4, then the pen tip
constexpr int kCounterDigits = 8;

// A BT.601 limited-range colour, as UVC devices deliver it.
struct Yuv
{
    uint8_t y;
    uint8_t u;
    uint8_t v;
};
Yuv toYuv(Rgb c);

// 5x7 bitmap font of printable ASCII. Rows top down, bit 4 the leftmost pixel.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
const uint8_t *glyphRows(char c);    // nullptr outside printable ASCII
char glyphChar(const uint8_t *rows); // 0 when no glyph has these rows

// Where everything sits in a frame of the given size for the given signal
// (packSignal()).
struct ScreenLayout
{
    Rect picture; // the target's picture; the rest of the frame is black bands
    int unit = 2; // edge of one font pixel in frame pixels (even, for chroma)
    int cellWidth = 0;
    int cellHeight = 0;
    Rect bars;        // kBarCount bars of width bars.w / kBarCount
    int counterX = 0; // first digit of the frame counter
    int counterY = 0;
    int buttonsX = 0; // first of kButtonCount boxes, one cell each
    int buttonsY = 0;
    int textX = 0; // first cell of the typed text
    int textY = 0;
    int textColumns = 0;
    int textRows = 0;
    // The device's serial number, in the bottom left corner on a line of its
    // own below the typed text, so that two devices' pictures differ.
    int serialX = 0;
    int serialY = 0;
    int serialColumns = 0; // characters that fit; a longer serial is cut off
    int targetWidth = 0;
    int targetHeight = 0;
};
ScreenLayout screenLayout(int frameWidth, int frameHeight, uint64_t signal);

Rect barRect(const ScreenLayout &layout, int bar);
Rect cellRect(const ScreenLayout &layout, int x, int y); // a glyph's pixels at a cell origin
// The square marking the target's pointer at target position (x, y).
Rect pointerRect(const ScreenLayout &layout, int x, int y);
// Index of the first typed character shown when the text is longer than the area.
std::size_t firstShownChar(const ScreenLayout &layout, std::size_t length);

// What the device received over HID, as the frame shows it.
struct HidView
{
    uint32_t generation = 0;
    std::string text;
    int32_t pointerX = 0;
    int32_t pointerY = 0;
    uint32_t buttons = 0;
};

// Draws the screen into frames of one pixel format and size. The picture
// without the counter and HID overlays is made once per signal; a frame that
// already holds it only gets the changed overlays redrawn. Not thread-safe:
// one renderer per generator thread.
class FrameRenderer
{
public:
    // What one frame buffer holds on top of the base picture.
    struct Memo
    {
        uint64_t baseSerial = 0;
        bool motion = false; // the picture under the overlays moves
        uint32_t hidGeneration = 0;
        bool hidValid = false;
        Rect counter;
        std::vector<Rect> hid;
    };

    // serial: drawn into every frame (nothing when empty).
    FrameRenderer(uint32_t fourcc, int width, int height, std::string serial = {});

    // motion: the picture under the overlays moves with every frame (by
    // counter), so every row changes; the overlays are drawn all the same.
    void render(uint8_t *frame, Memo &memo, uint64_t signal, uint32_t counter, const HidView &hid,
                bool motion = false);

    // Whole-frame size in bytes.
    std::size_t frameBytes() const { return m_base.size(); }

private:
    void rebuildBase(uint64_t signal);
    void fill(uint8_t *frame, Rect r, Yuv c) const;
    void restore(uint8_t *frame, Rect r) const;
    Rect drawText(uint8_t *frame, int x, int y, const char *text, std::size_t n, Yuv c) const;
    Rect clipAligned(Rect r) const;
    void drawSerial(uint8_t *frame) const;
    void drawHid(uint8_t *frame, Memo &memo, const HidView &hid) const;
    // The moving picture: a pattern larger than the frame by one period each
    // way, built once per signal, of which every frame copies a window that
    // moves with the counter. The cost is one frame copy, as a fresh frame's.
    void buildMotion();
    void copyMotion(uint8_t *frame, Rect r, int dx, int dy) const;

    uint32_t m_fourcc;
    int m_width;
    int m_height;
    std::string m_serial;
    std::vector<uint8_t> m_base;
    uint64_t m_signal = ~uint64_t(0);
    uint64_t m_baseSerial = 0;
    ScreenLayout m_layout;
    std::vector<uint8_t> m_motion; // m_fourcc layout, m_width + kMotionPeriodX wide
    uint64_t m_motionSerial = 0;   // m_baseSerial it was built for
};

// How the moving picture moves: the window it shows steps right and down by
// this many pixels a frame and wraps after a period (all even, for chroma).
constexpr int kMotionStepX = 6;
constexpr int kMotionStepY = 2;
constexpr int kMotionPeriodX = 240;
constexpr int kMotionPeriodY = 120;
// The moving picture keeps every channel below this, so the ink of text, the
// pointer and the buttons stay apart from it.
constexpr int kMotionMaxChannel = 128;

} // namespace vt

// The pointer rules: which pointer events reach the target, and the mouse
// and touch reports they become in each mouse mode (relative steps from the
// view's centre, local offsets, absolute positions in the image area),
// motion split into steps one report carries, wheel steps, and what is let
// go when control goes back to the host.
//
// Plain values in, report records out: the view hands in positions in its
// own coordinates and the held buttons as report bits, and sends what comes
// back, so a table of cases tests the rules without a window.
//
// Threads: one thread (the view's GUI thread).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KvmReports.h"

// How the local mouse drives the target's pointer.
enum KvmMouseType : int32_t
{
    Relative = 0,    // pointer hidden, re-centred; offsets from the centre as motion
    Absolute = 1,    // position in the image area through the touch interface
    LocalOffset = 2, // pointer free; offsets from the last position as motion
};

namespace input {

struct Point
{
    int x = 0;
    int y = 0;
};

// A rectangle in view coordinates, both edges included.
struct Area
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    int right() const { return left + width - 1; }
    int bottom() const { return top + height - 1; }
    bool contains(Point p) const
    {
        return p.x >= left && p.x <= right() && p.y >= top && p.y <= bottom();
    }
};

// Where pointer events happen: the picture's area (absolute positions map
// into it; events outside it are the black borders) and the view's size
// (relative mode measures from its centre).
struct PointerView
{
    Area imageArea;
    int width = 0;
    int height = 0;
    // The absolute report values of the event's position when the view has
    // worked them out itself (a picture at a whole factor maps each block to
    // its target pixel, see viewscale.h); unset, the position is spread over
    // the image area.
    std::optional<Point> absolute;
};

// The button bits of the mouse report's first byte.
namespace button {
constexpr uint8_t Left = 1u << 0;
constexpr uint8_t Right = 1u << 1;
constexpr uint8_t Middle = 1u << 2;
constexpr uint8_t Back = 1u << 3;
constexpr uint8_t Forward = 1u << 4;
} // namespace button

// What one pointer event sends, in this order: the touch report first (a
// click then lands where the pointer is), then the mouse reports.
struct PointerReports
{
    std::optional<KvmTouchReport> touch;
    std::vector<KvmMouseReport> mouse;
};

class Pointer
{
public:
    // Which reports the current event has produced (bit set).
    enum MouseReportFlags : uint32_t
    {
        IfaceNone = 0,
        IfaceMouse = 1,
        IfaceTouch = 2,
    };

    Pointer();

    KvmMouseType mouseType() const { return m_mouseGrabbing; }
    // Sets the mode; true when it changed (the view then grabs anew, so
    // that cursor and pointer set-up follow the mode).
    bool setPointerMode(KvmMouseType type);
    void sendMouseButtonsViaTouchInterface(bool enable)
    {
        m_sendMouseButtonsViaTouchIface = enable;
    }
    bool isMouseButtonsSendsViaTouchInterface() const { return m_sendMouseButtonsViaTouchIface; }
    // Whether a button, the pen's tip or its barrel is down on the target.
    bool holdsButton() const;
    // The mouse report last built (the last step of a split motion).
    const KvmMouseReport &lastMouseReport() const { return m_mouseReport; }

    // Where the local pointer is, outside relative mode: the next event's
    // motion is measured from here.
    void setPointerPosition(Point pos) { m_pos = pos; }

    // Grabbing has started: the press and release of the click that started
    // it are the host's, and the first motion re-arms everything.
    void skipGrabbingClick();
    // Whether a press, release or motion event while grabbed is to be
    // processed; they keep the count of held buttons.
    bool acceptPress();
    bool acceptRelease();
    bool acceptMove();

    // One event (position, held buttons as report bits): updates the stored
    // reports; false when nothing changed. Outside relative mode the view
    // gives only events inside the image area, and releases clamped into it.
    // In relative mode the view then puts its pointer back at the centre.
    bool pointerStep(const PointerView &view, Point pos, uint8_t buttons);
    // What the step of a mouse event sends.
    PointerReports takeMouseEventReports();
    // What a wheel event sends after its step: a wheel step of
    // `angleDeltaY` (eighths of a degree), without motion, after any motion
    // the event brought; never a touch report.
    PointerReports takeWheelReports(bool changed, int angleDeltaY);

    // The touch report to send again while a button is held (absolute
    // mode keeps a resting, pressed pointer alive on the target).
    std::optional<KvmTouchReport> touchResend() const;

    // Control goes back to the host: the reports that let go of held buttons
    // and of the pen's tip and barrel, each only when something was down.
    std::optional<KvmMouseReport> releaseMouseButtons();
    std::optional<KvmTouchReport> releaseTouch();

protected:
    KvmMouseType m_mouseGrabbing = Relative;
    KvmMouseReport m_mouseReport{};
    KvmTouchReport m_touchReport{};
    uint32_t m_miceReportFlags = IfaceNone;
    Point m_pos;
    // Motion of the current event in the relative modes; may exceed what one
    // report carries, and is then sent over several.
    Point m_motion;
    // Presses minus releases seen while grabbed, never below 0.
    uint32_t m_mousePressedButtons = 0;
    bool m_sendMouseButtonsViaTouchIface = false;
    bool m_skipMousePress = false;
    bool m_skipMouseRelease = false;
    bool m_skipMouseMove = false;

private:
    std::vector<KvmMouseReport> takeMotion();
};

} // namespace input

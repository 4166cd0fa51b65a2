#include "input/pointer.h"

#include <algorithm>
#include <cstring>

namespace input {

namespace {

// Largest motion one relative report carries in each direction; the
// symmetric range keeps a split motion the same in both directions.
constexpr int kMaxReportMotion = 127;

constexpr uint8_t kButtonBits = 0x1f;

uint8_t buttonsOf(const KvmMouseReport &r)
{
    uint8_t byte = 0;
    std::memcpy(&byte, &r, 1);
    return uint8_t(byte & kButtonBits);
}

KvmMouseReport mouseReportOf(uint8_t buttons, int dx, int dy)
{
    KvmMouseReport r{};
    const auto byte = uint8_t(buttons & kButtonBits);
    std::memcpy(&r, &byte, 1);
    r.dx = int8_t(dx);
    r.dy = int8_t(dy);
    r.wheel = 0;
    return r;
}

// 0..32767 across [first, last]; a one-pixel-wide area maps to 0.
uint16_t absoluteCoordinate(int pos, int first, int last)
{
    if (last <= first)
        return 0;
    const double v = double(pos - first) / double(last - first) * 32767.0;
    return uint16_t(std::clamp(v, 0.0, 32767.0));
}

} // namespace

Pointer::Pointer()
{
    // At rest in the middle of the target's screen until the first event.
    m_touchReport.x = 0x3fff;
    m_touchReport.y = 0x3fff;
}

bool Pointer::setPointerMode(KvmMouseType type)
{
    if (type == m_mouseGrabbing)
        return false;
    m_mouseGrabbing = type;
    return true;
}

void Pointer::skipGrabbingClick()
{
    m_skipMousePress = true;
    m_skipMouseRelease = true;
    m_skipMouseMove = true;
}

bool Pointer::acceptPress()
{
    if (m_skipMousePress) {
        m_skipMousePress = false;
        return false;
    }
    ++m_mousePressedButtons;
    return true;
}

bool Pointer::acceptRelease()
{
    if (m_skipMouseRelease) {
        m_skipMouseRelease = false;
        return false;
    }
    if (m_mousePressedButtons > 0)
        --m_mousePressedButtons;
    return true;
}

bool Pointer::acceptMove()
{
    if (m_skipMouseMove) {
        m_skipMousePress = false;
        m_skipMouseRelease = false;
        m_skipMouseMove = false;
        return false;
    }
    return true;
}

bool Pointer::holdsButton() const
{
    return buttonsOf(m_mouseReport) != 0 || m_touchReport.tipSwitch || m_touchReport.barrelSwitch;
}

bool Pointer::pointerStep(const PointerView &view, Point pos, uint8_t buttons)
{
    Point motion;
    if (m_mouseGrabbing == Relative) {
        motion = {pos.x - view.width / 2, pos.y - view.height / 2};
    } else {
        motion = {pos.x - m_pos.x, pos.y - m_pos.y};
        m_pos = pos;
    }
    const auto bits = uint8_t(buttons & kButtonBits);
    m_motion = Point();

    if (m_mouseGrabbing == Absolute) {
        const Area &area = view.imageArea;
        m_touchReport = KvmTouchReport{};
        m_touchReport.inRange = 1;
        if (m_sendMouseButtonsViaTouchIface) {
            if (bits & button::Right) {
                m_touchReport.tipSwitch = 1;
                m_touchReport.barrelSwitch = 1;
            } else if (bits & button::Left) {
                m_touchReport.tipSwitch = 1;
            }
        }
        if (view.absolute) {
            m_touchReport.x = uint16_t(std::clamp(view.absolute->x, 0, 32767));
            m_touchReport.y = uint16_t(std::clamp(view.absolute->y, 0, 32767));
        } else {
            m_touchReport.x = absoluteCoordinate(m_pos.x, area.left, area.right());
            m_touchReport.y = absoluteCoordinate(m_pos.y, area.top, area.bottom());
        }
        m_miceReportFlags |= IfaceTouch;
        if (!m_sendMouseButtonsViaTouchIface &&
            (bits != buttonsOf(m_mouseReport) || m_mouseReport.dx != 0 || m_mouseReport.dy != 0)) {
            m_mouseReport = mouseReportOf(bits, 0, 0);
            m_miceReportFlags |= IfaceMouse;
        }
        return true;
    }

    const bool still = motion.x == 0 && motion.y == 0;
    if (still && bits == buttonsOf(m_mouseReport))
        return false;
    // Motion is sent whenever there is some, even the same step as last
    // time: two equal steps are two movements of the target's pointer, not
    // a repeated state.
    m_mouseReport = mouseReportOf(bits, 0, 0);
    m_motion = motion;
    m_miceReportFlags |= IfaceMouse;
    return true;
}

std::vector<KvmMouseReport> Pointer::takeMotion()
{
    // In the relative modes the motion may be more than one report can
    // carry: send it in steps, each with the buttons, so none is lost and
    // none wraps around. The last step is the stored report.
    std::vector<KvmMouseReport> steps;
    const uint8_t buttons = buttonsOf(m_mouseReport);
    int dx = m_motion.x;
    int dy = m_motion.y;
    do {
        const int sx = std::clamp(dx, -kMaxReportMotion, kMaxReportMotion);
        const int sy = std::clamp(dy, -kMaxReportMotion, kMaxReportMotion);
        dx -= sx;
        dy -= sy;
        m_mouseReport = mouseReportOf(buttons, sx, sy);
        steps.push_back(m_mouseReport);
    } while (dx != 0 || dy != 0);
    m_motion = Point();
    return steps;
}

PointerReports Pointer::takeMouseEventReports()
{
    PointerReports out;
    if (m_miceReportFlags & IfaceTouch)
        out.touch = m_touchReport;
    if (m_miceReportFlags & IfaceMouse)
        out.mouse = takeMotion();
    m_miceReportFlags = IfaceNone;
    return out;
}

PointerReports Pointer::takeWheelReports(bool changed, int angleDeltaY)
{
    PointerReports out;
    m_miceReportFlags &= ~uint32_t(IfaceTouch);
    const bool moved = changed && (m_miceReportFlags & IfaceMouse);
    if (angleDeltaY != 0) {
        // Motion that came with the wheel event goes first, on its own;
        // the wheel step then carries no motion, so the last motion is
        // not sent twice.
        if (moved && (m_motion.x != 0 || m_motion.y != 0))
            out.mouse = takeMotion();
        m_miceReportFlags |= IfaceMouse;
        m_mouseReport.dx = 0;
        m_mouseReport.dy = 0;
        m_mouseReport.wheel = int8_t(std::clamp(angleDeltaY * 127 / 2880, -127, 127));
        out.mouse.push_back(m_mouseReport);
    } else if (moved) {
        out.mouse = takeMotion();
    }
    m_miceReportFlags = IfaceNone;
    return out;
}

std::optional<KvmTouchReport> Pointer::touchResend() const
{
    if (m_mousePressedButtons == 0)
        return std::nullopt;
    return m_touchReport;
}

std::optional<KvmMouseReport> Pointer::releaseMouseButtons()
{
    m_mousePressedButtons = 0;
    if (buttonsOf(m_mouseReport) == 0)
        return std::nullopt;
    m_mouseReport = mouseReportOf(0, 0, 0);
    return m_mouseReport;
}

std::optional<KvmTouchReport> Pointer::releaseTouch()
{
    if (!m_touchReport.tipSwitch && !m_touchReport.barrelSwitch)
        return std::nullopt;
    m_touchReport.tipSwitch = 0;
    m_touchReport.barrelSwitch = 0;
    return m_touchReport;
}

} // namespace input

// The pointer rules without a window: relative steps from the view's centre
// and their splitting, absolute positions in the image area, buttons through
// the chosen interface, wheel steps, and the releases when control goes back
// to the host.
//
// A session does what the view does with a pointer event (ignore it outside
// the picture, take its step, send what comes back) on an 800x600 view with
// the frame painted in its middle; every report lands in one ordered log.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/pointer.h"

namespace {

using Log = std::vector<std::string>;
using input::Point;

uint8_t firstByte(const void *report)
{
    uint8_t b = 0;
    std::memcpy(&b, report, 1);
    return b;
}

std::string line(const KvmMouseReport &r)
{
    return "M " + std::to_string(firstByte(&r)) + " " + std::to_string(r.dx) + " " +
           std::to_string(r.dy) + " " + std::to_string(r.wheel);
}

std::string line(const KvmTouchReport &r)
{
    return "T " + std::to_string(firstByte(&r)) + " " + std::to_string(r.x) + " " +
           std::to_string(r.y);
}

constexpr Point kCentre{400, 300};

class Session : public input::Pointer
{
public:
    // The frame, of `frame` width and height, centred in the 800x600 view
    // as the view paints it; the local pointer rests at the centre.
    Session(KvmMouseType mode, int frameWidth = 800, int frameHeight = 600, bool viaTouch = false)
    {
        setPointerMode(mode);
        sendMouseButtonsViaTouchInterface(viaTouch);
        m_view.imageArea = {(800 - frameWidth) / 2, (600 - frameHeight) / 2, frameWidth,
                            frameHeight};
        m_view.width = 800;
        m_view.height = 600;
        // Grabbing: the pointer's place is remembered outside relative mode,
        // and the first motion re-arms the buttons.
        setPointerPosition(kCentre);
        skipGrabbingClick();
        move(kCentre);
        log.clear();
    }

    void move(Point pos, uint8_t buttons = 0)
    {
        if (acceptMove())
            event(pos, buttons);
    }
    void press(Point pos, uint8_t button)
    {
        if (acceptPress())
            event(pos, button);
    }
    void release(Point pos)
    {
        if (acceptRelease())
            event(pos, 0);
    }
    void wheel(Point pos, int angleDeltaY, uint8_t buttons = 0)
    {
        if (!m_view.imageArea.contains(pos))
            return;
        const bool changed = pointerStep(m_view, pos, buttons);
        record(takeWheelReports(changed, angleDeltaY));
    }
    // What the view sends when the grab ends or the focus goes.
    void releaseAll()
    {
        if (const std::optional<KvmMouseReport> m = releaseMouseButtons())
            log.push_back(line(*m));
        if (const std::optional<KvmTouchReport> t = releaseTouch())
            log.push_back(line(*t));
    }

    Log log;

private:
    void event(Point pos, uint8_t buttons)
    {
        if (!m_view.imageArea.contains(pos))
            return;
        const bool changed = pointerStep(m_view, pos, buttons);
        const input::PointerReports reports = takeMouseEventReports();
        if (changed)
            record(reports);
    }
    void record(const input::PointerReports &reports)
    {
        if (reports.touch)
            log.push_back(line(*reports.touch));
        for (const KvmMouseReport &m : reports.mouse)
            log.push_back(line(m));
    }

    input::PointerView m_view;
};

struct RelativeCase
{
    const char *name;
    uint8_t button; // held from a press at the centre on
    std::vector<Point> moves;
    Log expected;
};

class RelativeMotion : public testing::TestWithParam<RelativeCase>
{
};

struct AbsoluteCase
{
    const char *name;
    int frameWidth;
    int frameHeight;
    Point pos;
    Log expected;
};

class AbsoluteMapping : public testing::TestWithParam<AbsoluteCase>
{
};

struct ButtonCase
{
    const char *name;
    bool viaTouch;
    uint8_t button;
    Log onPress;
    Log onRelease;
};

class AbsoluteButtons : public testing::TestWithParam<ButtonCase>
{
};

struct WheelCase
{
    const char *name;
    std::optional<Point> moveFirst;
    Point pos;
    int angle;
    Log expected;
};

class Wheel : public testing::TestWithParam<WheelCase>
{
};

class OutsideImage : public testing::TestWithParam<KvmMouseType>
{
};

template <typename Case> std::string caseName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

using input::button::Left;
using input::button::Right;

} // namespace

// Catches relative motion taken from somewhere other than the centre, and
// the re-centring motion sent as a movement back.
TEST(Pointer, RelativeMotionIsTheOffsetFromTheCentre)
{
    Session s(Relative);
    s.move({410, 295});
    s.move(kCentre);
    EXPECT_EQ(s.log, Log({"M 0 10 -5 0"}));
}

// Catches large motions wrapped around in the 8-bit fields or clipped (the
// target's pointer then lands short or goes the wrong way), split steps that
// drop the held buttons, and a steady movement (equal consecutive steps)
// taken for a repeated report and dropped.
TEST_P(RelativeMotion, EveryPixelArrivesInRange)
{
    const RelativeCase &c = GetParam();
    Session s(Relative);
    if (c.button != 0)
        s.press(kCentre, c.button);
    for (const Point &p : c.moves)
        s.move(p, c.button);
    EXPECT_EQ(s.log, c.expected);
    EXPECT_EQ(line(s.lastMouseReport()), c.expected.back());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RelativeMotion,
    testing::Values(
        RelativeCase{"AtTheLimit", 0, {{527, 300}}, {"M 0 127 0 0"}},
        RelativeCase{"JustOver", 0, {{528, 300}}, {"M 0 127 0 0", "M 0 1 0 0"}},
        RelativeCase{
            "BothAxes", 0, {{700, 100}}, {"M 0 127 -127 0", "M 0 127 -73 0", "M 0 46 0 0"}},
        RelativeCase{
            "NegativeWithButton",
            Left,
            {{0, 599}},
            {"M 1 0 0 0", "M 1 -127 127 0", "M 1 -127 127 0", "M 1 -127 45 0", "M 1 -19 0 0"}},
        RelativeCase{
            "EqualStepsTwice", 0, {{410, 295}, {410, 295}}, {"M 0 10 -5 0", "M 0 10 -5 0"}}),
    caseName<RelativeCase>);

// Catches local-offset motion measured from the centre instead of the last
// position, and a still pointer sent as motion.
TEST(Pointer, LocalOffsetMotionIsTheOffsetFromTheLastPosition)
{
    Session s(LocalOffset);
    s.move({410, 295});
    s.move({410, 295});
    s.move({405, 300});
    EXPECT_EQ(s.log, Log({"M 0 10 -5 0", "M 0 -5 5 0"}));
}

// Catches a mapping that is not relative to where the frame was painted, is
// off by one at the far edge, rounds instead of truncating, divides by zero
// for a one-pixel-wide picture, or sends events from the black borders.
TEST_P(AbsoluteMapping, PositionsMapIntoTheImageArea)
{
    const AbsoluteCase &c = GetParam();
    Session s(Absolute, c.frameWidth, c.frameHeight);
    s.move(c.pos);
    EXPECT_EQ(s.log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AbsoluteMapping,
    testing::Values(AbsoluteCase{"TopLeft", 640, 480, {80, 60}, {"T 2 0 0"}},
                    AbsoluteCase{"BottomRight", 640, 480, {719, 539}, {"T 2 32767 32767"}},
                    AbsoluteCase{"Centre", 640, 480, {400, 300}, {"T 2 16409 16417"}},
                    AbsoluteCase{"LeftBorder", 640, 480, {79, 300}, {}},
                    AbsoluteCase{"RightBorder", 640, 480, {720, 300}, {}},
                    AbsoluteCase{"BottomBorder", 640, 480, {400, 540}, {}},
                    AbsoluteCase{"OnePixelWide", 1, 480, {399, 300}, {"T 2 0 16417"}},
                    AbsoluteCase{"OnePixel", 1, 1, {399, 299}, {"T 2 0 0"}}),
    caseName<AbsoluteCase>);

// Catches buttons sent through the wrong interface, a mouse report before the
// touch report (the target would click where the pointer was), wrong tip and
// barrel bits, and a release that leaves the button down.
TEST_P(AbsoluteButtons, GoThroughTheChosenInterface)
{
    const ButtonCase &c = GetParam();
    Session s(Absolute, 640, 480, c.viaTouch);
    s.press(kCentre, c.button);
    EXPECT_EQ(s.log, c.onPress);
    s.log.clear();
    s.release(kCentre);
    EXPECT_EQ(s.log, c.onRelease);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AbsoluteButtons,
    testing::Values(
        ButtonCase{"LeftViaMouse",
                   false,
                   Left,
                   {"T 2 16409 16417", "M 1 0 0 0"},
                   {"T 2 16409 16417", "M 0 0 0 0"}},
        ButtonCase{"RightViaMouse",
                   false,
                   Right,
                   {"T 2 16409 16417", "M 2 0 0 0"},
                   {"T 2 16409 16417", "M 0 0 0 0"}},
        ButtonCase{"LeftViaTouch", true, Left, {"T 3 16409 16417"}, {"T 2 16409 16417"}},
        ButtonCase{"RightViaTouch", true, Right, {"T 7 16409 16417"}, {"T 2 16409 16417"}}),
    caseName<ButtonCase>);

// Catches a touch that is not renewed while a button is held (a target that
// times out touches lets go while the user still holds the button), and one
// renewed after the release.
TEST(Pointer, TouchIsResentOnlyWhileAButtonIsHeld)
{
    Session s(Absolute, 640, 480, true);
    EXPECT_FALSE(s.touchResend());
    s.press(kCentre, Left);
    const std::optional<KvmTouchReport> held = s.touchResend();
    ASSERT_TRUE(held);
    EXPECT_EQ(line(*held), "T 3 16409 16417");
    s.release(kCentre);
    EXPECT_FALSE(s.touchResend());
}

// Catches a wheel step that repeats the last motion (the target's pointer
// jumps with every notch), a wrong scale, a wrapped large delta, a step below
// one unit that is dropped, and motion that came with the wheel event lost.
TEST_P(Wheel, StepsCarryNoMotion)
{
    const WheelCase &c = GetParam();
    Session s(Relative);
    if (c.moveFirst)
        s.move(*c.moveFirst);
    s.wheel(c.pos, c.angle);
    EXPECT_EQ(s.log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Wheel,
    testing::Values(
        WheelCase{"NotchUp", {}, {400, 300}, 120, {"M 0 0 0 5"}},
        WheelCase{"NotchDown", {}, {400, 300}, -120, {"M 0 0 0 -5"}},
        WheelCase{"BelowOneUnit", {}, {400, 300}, 22, {"M 0 0 0 0"}},
        WheelCase{"Clamped", {}, {400, 300}, 3000, {"M 0 0 0 127"}},
        WheelCase{"ClampedDown", {}, {400, 300}, -3000, {"M 0 0 0 -127"}},
        WheelCase{"HorizontalOnly", {}, {400, 300}, 0, {}},
        WheelCase{"AfterMotion", Point{410, 295}, {400, 300}, 120, {"M 0 10 -5 0", "M 0 0 0 5"}},
        WheelCase{"WithMotion", {}, {410, 295}, 120, {"M 0 10 -5 0", "M 0 0 0 5"}}),
    caseName<WheelCase>);

// Catches pointer events from the black borders around the picture reaching
// the target in any mode.
TEST_P(OutsideImage, EventsAreIgnored)
{
    Session s(GetParam(), 640, 480);
    const Point border{10, 10};
    s.move(border);
    s.press(border, Left);
    s.release(border);
    s.wheel(border, 120);
    EXPECT_EQ(s.log, Log());
}

INSTANTIATE_TEST_SUITE_P(Rules, OutsideImage, testing::Values(Relative, Absolute, LocalOffset),
                         [](const testing::TestParamInfo<KvmMouseType> &mode) {
                             return std::to_string(int(mode.param));
                         });

// Catches the click that starts grabbing (or its release, or the motion
// right after) reaching the target: it was meant for the host.
TEST(Pointer, TheClickThatStartsGrabbingSendsNothing)
{
    Session s(Relative);
    s.skipGrabbingClick();
    s.press({410, 295}, Left);
    s.release({410, 295});
    s.move({410, 295});
    EXPECT_EQ(s.log, Log());
    s.move({410, 295});
    EXPECT_EQ(s.log, Log({"M 0 10 -5 0"}));
}

// Catches buttons or a pen left down on the target when control goes back to
// the host, releases sent for nothing, and a button count that survives the
// release (the touch would keep being renewed).
TEST(Pointer, ReleaseLetsGoOfWhatIsDown)
{
    {
        Session s(Relative);
        s.releaseAll();
        EXPECT_EQ(s.log, Log());
    }
    {
        Session s(Relative);
        s.press(kCentre, Left);
        s.releaseAll();
        EXPECT_EQ(s.log, Log({"M 1 0 0 0", "M 0 0 0 0"}));
    }
    {
        Session s(Absolute, 640, 480, true);
        s.press(kCentre, Right);
        s.releaseAll();
        EXPECT_EQ(s.log, Log({"T 7 16409 16417", "T 2 16409 16417"}));
        EXPECT_FALSE(s.touchResend());
    }
}

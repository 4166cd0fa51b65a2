// The video view's input half, driven through a real shown view with
// synthetic key, mouse, wheel and focus events: key reports, the host key and
// its combinations, grabbing, relative and absolute pointer reports, and the
// releases sent when control goes back to the host.
//
// The rules' full tables run without a window with the input rules
// (tests/velmo/input/); the tables here keep the cases that show the view
// feeds them what its events carry (native scan codes, auto-repeat, the
// grab, the painted image area, the re-centred pointer, the buttons and
// wheel of Qt's events) and turns their answers into signals.
//
// Every report, action and grabbing change lands in one ordered log, so a
// case states the whole conversation with the target, including what must
// not be said.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStringList>
#include <QTest>
#include <QWheelEvent>

#include "KvmWidget.h"
#include "app_test_main.h"
#include "test_sample.h"

namespace {

using Log = std::vector<std::string>;

// X11 keycodes (Linux input code + 8) of the keys the cases press, with the
// toolkit key the X server would pair with them (only Tab's matters: the
// toolkit treats it as a focus move unless the view declines).
struct NamedKey
{
    const char *name;
    quint32 x11;
    int qtKey;
};

const NamedKey kKeys[] = {
    {"A", 38, Qt::Key_A},        {"B", 56, Qt::Key_B},
    {"C", 54, Qt::Key_C},        {"D", 40, Qt::Key_D},
    {"E", 26, Qt::Key_E},        {"F", 41, Qt::Key_F},
    {"G", 42, Qt::Key_G},        {"LShift", 50, Qt::Key_Shift},
    {"LAlt", 64, Qt::Key_Alt},   {"RCtrl", 105, Qt::Key_Control},
    {"Tab", 23, Qt::Key_Tab},    {"Space", 65, Qt::Key_Space},
    {"Menu", 135, Qt::Key_Menu},
};

std::string hex(const void *data, size_t size)
{
    std::string s;
    char byte[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<const uint8_t *>(data)[i]);
        s += byte;
    }
    return s;
}

uint8_t firstByte(const void *report)
{
    uint8_t b = 0;
    std::memcpy(&b, report, 1);
    return b;
}

// "K <8 bytes hex>", "M <buttons> <dx> <dy> <wheel>", "T <flags> <x> <y>",
// "A<id>" (host action), "FS" (full screen), "G+" / "G-" (grabbing on/off).
void record(KvmWidget &view, Log &log)
{
    QObject::connect(&view, &KvmWidget::keyboardReport, &view,
                     [&log](KvmKeyboardReport r) { log.push_back("K " + hex(&r, sizeof r)); });
    QObject::connect(&view, &KvmWidget::mouseReport, &view, [&log](KvmMouseReport r) {
        log.push_back("M " + std::to_string(firstByte(&r)) + " " + std::to_string(r.dx) + " " +
                      std::to_string(r.dy) + " " + std::to_string(r.wheel));
    });
    QObject::connect(&view, &KvmWidget::touchReport, &view, [&log](KvmTouchReport r) {
        log.push_back("T " + std::to_string(firstByte(&r)) + " " + std::to_string(r.x) + " " +
                      std::to_string(r.y));
    });
    QObject::connect(&view, &KvmWidget::hostAction, &view,
                     [&log](size_t id) { log.push_back("A" + std::to_string(id)); });
    QObject::connect(&view, &KvmWidget::toggleFullScreen, &view, [&log] { log.push_back("FS"); });
    QObject::connect(&view, &KvmWidget::inputGrabbingActivated, &view,
                     [&log] { log.push_back("G+"); });
    QObject::connect(&view, &KvmWidget::inputGrabbingDeactivated, &view,
                     [&log] { log.push_back("G-"); });
}

// One key event as the X server delivers it: the physical key in the native
// scan code. "#<n>" is a raw keycode.
void sendKey(QWidget &target, const QString &name, bool press, bool autoRepeat,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    quint32 x11 = 0;
    int qtKey = Qt::Key_unknown;
    if (name.startsWith('#')) {
        x11 = name.mid(1).toUInt();
    } else {
        bool found = false;
        for (const NamedKey &k : kKeys) {
            if (name == QLatin1String(k.name)) {
                x11 = k.x11;
                qtKey = k.qtKey;
                found = true;
            }
        }
        ASSERT_TRUE(found) << "no key named " << name.toStdString();
    }
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, modifiers, x11, 0, 0,
                    QString(), autoRepeat);
    QApplication::sendEvent(&target, &event);
}

void sendMouse(KvmWidget &view, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), QPointF(pos), QPointF(view.mapToGlobal(pos)), button,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(&view, &event);
}

void sendWheel(KvmWidget &view, QPoint pos, QPoint angle, Qt::MouseButtons buttons = Qt::NoButton)
{
    QWheelEvent event(QPointF(pos), QPointF(view.mapToGlobal(pos)), QPoint(), angle, buttons,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &event);
}

void sendFocusOut(QWidget &target)
{
    QFocusEvent event(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(&target, &event);
}

// Runs a script of space-separated steps on the view:
//   +Name / -Name   press / release (Name from kKeys, or #<keycode>)
//   *+Name / *-Name the same as an auto-repeat
//   toggle          the grabbing slot
//   focusout        the view loses the keyboard focus
//   deactivate      the application stops being the active one
void play(KvmWidget &view, const char *script)
{
    for (const QString &step : QString::fromLatin1(script).split(' ', Qt::SkipEmptyParts)) {
        if (step == "toggle") {
            view.toggleInputGrabbing();
        } else if (step == "focusout") {
            sendFocusOut(view);
        } else if (step == "deactivate") {
            emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        } else {
            const bool repeat = step.startsWith('*');
            const QString s = repeat ? step.mid(1) : step;
            ASSERT_TRUE(s.startsWith('+') || s.startsWith('-')) << step.toStdString();
            sendKey(view, s.mid(1), s.startsWith('+'), repeat);
        }
    }
}

class Input : public testing::Test
{
public:
    void SetUp() override { record(view, log); }

    // Shows the view at 800x600, exposed and active.
    void showActive()
    {
        view.resize(800, 600);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(waitUntil([&] { return view.size() == QSize(800, 600); }, 2000));
        view.activateWindow();
        // A deactivation left over from the previous test's window would
        // otherwise arrive in the middle of this one and release everything.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    }

    // Shows the view at 800x600 and paints one frame of `frame` size, centred,
    // so that the image area is where pointer events are mapped.
    void show(QSize frame = QSize(800, 600))
    {
        ASSERT_NO_FATAL_FAILURE(showActive());
        sample =
            std::make_shared<TestSample>(frame.width(), frame.height(), KvmSampleFormat::Argb32);
        QSize viewport;
        view.handleFrame(sample, viewport);
        const QRect area(QPoint((800 - frame.width()) / 2, (600 - frame.height()) / 2), frame);
        ASSERT_TRUE(waitUntil([&] { return view.imageArea() == area; }, 5000));
        // The real pointer rests where relative mode puts it, so that a motion
        // event of the X server's own, arriving late in a case, moves nothing.
        QCursor::setPos(view.mapToGlobal(kCentre));
        ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == view.mapToGlobal(kCentre); }, 5000));
        QCoreApplication::processEvents();
    }

    // Starts grabbing and lets the motion that starts it pass, so that the
    // next pointer event is sent; the log starts empty.
    void grab()
    {
        view.toggleInputGrabbing();
        ASSERT_TRUE(view.isGrabbingActive());
        move(kCentre);
        if (view.mouseType() == Relative) {
            ASSERT_TRUE(
                waitUntil([&] { return QCursor::pos() == view.mapToGlobal(kCentre); }, 5000));
        }
        QCoreApplication::processEvents();
        log.clear();
    }

    void move(QPoint pos, Qt::MouseButtons buttons = Qt::NoButton)
    {
        sendMouse(view, QEvent::MouseMove, pos, Qt::NoButton, buttons);
    }
    void press(QPoint pos, Qt::MouseButton button)
    {
        sendMouse(view, QEvent::MouseButtonPress, pos, button, button);
    }
    void release(QPoint pos, Qt::MouseButton button)
    {
        sendMouse(view, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
    }

    static constexpr QPoint kCentre{400, 300};

    // Before the view: a view that goes while grabbed may still report.
    Log log;
    KvmWidget view;
    KvmSamplePtr sample;
};

// --- Keyboard ---------------------------------------------------------------

struct KeyCase
{
    const char *name;
    bool grabbed;
    const char *script;
    Log expected;
};

class Keys : public Input, public testing::WithParamInterface<KeyCase>
{
};

// --- Host key -----------------------------------------------------------------

struct HostCase
{
    const char *name;
    bool grabbed;
    const char *script;
    Log expected;
    bool grabbedAtEnd;
};

class HostKey : public Input, public testing::WithParamInterface<HostCase>
{
};

// --- Pointer ------------------------------------------------------------------

struct RelativeCase
{
    const char *name;
    Qt::MouseButton button; // held from a press at the centre on
    std::vector<QPoint> moves;
    Log expected;
};

class RelativeMotion : public Input, public testing::WithParamInterface<RelativeCase>
{
};

struct AbsoluteCase
{
    const char *name;
    QSize frame;
    QPoint pos;
    Log expected;
};

class AbsoluteMapping : public Input, public testing::WithParamInterface<AbsoluteCase>
{
};

struct ButtonCase
{
    const char *name;
    bool viaTouch;
    Qt::MouseButton button;
    Log onPress;
    Log onRelease;
};

class AbsoluteButtons : public Input, public testing::WithParamInterface<ButtonCase>
{
};

struct WheelCase
{
    const char *name;
    std::optional<QPoint> moveFirst;
    QPoint pos;
    QPoint angle;
    Log expected;
};

class Wheel : public Input, public testing::WithParamInterface<WheelCase>
{
};

struct BandCase
{
    const char *name;
    KvmMouseType mode;
    bool pressInside; // press over the picture, then move to the band and let go there
    Log expected;
};

class OutsideImage : public Input, public testing::WithParamInterface<BandCase>
{
};

// --- Releases -----------------------------------------------------------------

struct ReleaseCase
{
    const char *name;
    KvmMouseType mode;
    bool viaTouch;
    // Holds something down on the target (pointer events at the centre).
    std::function<void(Input &)> hold;
    const char *script;
    Log expected;
};

class Releases : public Input, public testing::WithParamInterface<ReleaseCase>
{
};

template <typename Case> std::string caseName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

constexpr const char *kZero = "K 0000000000000000";

} // namespace

// Catches keys translated from the character instead of the physical key,
// lost or doubled reports, the seventh key pushed into the report, a report
// for a repeated press or an auto-repeat, unknown codes reaching the target,
// and keys sent while not grabbed.
TEST_P(Keys, ReportsFollowThePhysicalKeys)
{
    const KeyCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(show());
    if (c.grabbed) {
        ASSERT_NO_FATAL_FAILURE(grab());
    }
    play(view, c.script);
    EXPECT_EQ(log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    View, Keys,
    testing::Values(KeyCase{"Keycode38", true, "+A -A", {"K 0000040000000000", kZero}},
                    // The view asks the X server for detectable auto-repeat:
                    // a held key comes as presses without releases, whatever
                    // Qt flags them as.
                    KeyCase{"AutoRepeat", true, "+A *+A +A *+A -A", {"K 0000040000000000", kZero}},
                    // Qt calls a release followed at once by a press of the
                    // same key a repeat; with the server's repeats told apart,
                    // it is a doubled letter.
                    KeyCase{"DoubledLetterQtTakesForARepeat",
                            true,
                            "+A *-A *+A *-A *+A -A",
                            {"K 0000040000000000", kZero, "K 0000040000000000", kZero,
                             "K 0000040000000000", kZero}},
                    KeyCase{"UnknownAndOutOfRangeCodes", true, "+#92 -#92 +#300 -#300", {}},
                    KeyCase{"NotGrabbed", false, "+LShift +A -A -LShift", {}}),
    caseName<KeyCase>);

// Catches every way the host-key state machine can go wrong: a host key that
// reaches the target or fails to toggle, a combination that also toggles or
// leaks keys, an action matched out of order or not at all after an early
// host release, a meta key that does not bypass, a bypass that outlives the
// host press, and an action that fires only once while held.
TEST_P(HostKey, SequencesGiveTheirOutcome)
{
    const HostCase &c = GetParam();
    view.addHostAction({Hid::KEY_LeftShift, Hid::KEY_Tab}, size_t(1));
    view.addHostAction({Hid::KEY_LeftAlt, Hid::KEY_Space}, size_t(2));
    ASSERT_NO_FATAL_FAILURE(show());
    if (c.grabbed) {
        ASSERT_NO_FATAL_FAILURE(grab());
    }
    play(view, c.script);
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(view.isGrabbingActive(), c.grabbedAtEnd);
}

INSTANTIATE_TEST_SUITE_P(
    View, HostKey,
    testing::Values(HostCase{"AloneUngrabs", true, "+RCtrl -RCtrl", {"G-"}, false},
                    HostCase{"AloneGrabsWhenOff", false, "+RCtrl -RCtrl", {"G+"}, true},
                    HostCase{"HostF", true, "+RCtrl +F -F -RCtrl", {"FS"}, true},
                    HostCase{
                        "ShiftTab", true, "+RCtrl +LShift +Tab -Tab -LShift -RCtrl", {"A1"}, true},
                    HostCase{"MetaFirstAfterAnotherCombination",
                             true,
                             "+RCtrl +F -F +LAlt +Space -Space -LAlt -RCtrl",
                             {"FS", "A2"},
                             true}),
    caseName<HostCase>);

// Catches relative motion taken from somewhere other than the centre, a
// pointer left where the event put it, and the re-centring motion sent as a
// movement back.
TEST_F(Input, RelativeMotionIsTheOffsetFromTheCentre)
{
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_NO_FATAL_FAILURE(grab());
    move({410, 295});
    EXPECT_EQ(log, Log({"M 0 10 -5 0"}));
    ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == view.mapToGlobal(kCentre); }, 5000));
    move(kCentre);
    QCoreApplication::processEvents();
    EXPECT_EQ(log, Log({"M 0 10 -5 0"}));
}

// Catches large motions wrapped around in the 8-bit fields or clipped (the
// target's pointer then lands short or goes the wrong way), split steps that
// drop the held buttons, and a steady movement (equal consecutive steps)
// taken for a repeated report and dropped.
TEST_P(RelativeMotion, EveryPixelArrivesInRange)
{
    const RelativeCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_NO_FATAL_FAILURE(grab());
    Qt::MouseButtons held = Qt::NoButton;
    if (c.button != Qt::NoButton) {
        press(kCentre, c.button);
        held = c.button;
    }
    for (const QPoint &p : c.moves)
        move(p, held);
    EXPECT_EQ(log, c.expected);
    const KvmMouseReport last = view.lastMouseReport();
    EXPECT_EQ("M " + std::to_string(firstByte(&last)) + " " + std::to_string(last.dx) + " " +
                  std::to_string(last.dy) + " " + std::to_string(last.wheel),
              c.expected.back());
}

INSTANTIATE_TEST_SUITE_P(View, RelativeMotion,
                         testing::Values(RelativeCase{"NegativeWithButton",
                                                      Qt::LeftButton,
                                                      {{0, 599}},
                                                      {"M 1 0 0 0", "M 1 -127 127 0",
                                                       "M 1 -127 127 0", "M 1 -127 45 0",
                                                       "M 1 -19 0 0"}}),
                         caseName<RelativeCase>);

// Catches a mapping that is not relative to where the frame was painted, is
// off by one at the far edge, rounds instead of truncating, divides by zero
// for a one-pixel-wide picture, or sends events from the black borders.
TEST_P(AbsoluteMapping, PositionsMapIntoTheImageArea)
{
    const AbsoluteCase &c = GetParam();
    view.setMouseType(Absolute);
    ASSERT_NO_FATAL_FAILURE(show(c.frame));
    ASSERT_NO_FATAL_FAILURE(grab());
    move(c.pos);
    EXPECT_EQ(log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    View, AbsoluteMapping,
    testing::Values(AbsoluteCase{"BottomRight", {640, 480}, {719, 539}, {"T 2 32767 32767"}},
                    AbsoluteCase{"Centre", {640, 480}, {400, 300}, {"T 2 16409 16417"}},
                    AbsoluteCase{"LeftBorder", {640, 480}, {79, 300}, {}}),
    caseName<AbsoluteCase>);

// The absolute pointer over a picture placed by a scale mode: the view hands
// the placement's target pixel on, not a spread over the painted area.
class ScaledPointer : public Input
{
protected:
    // A `target`-sized screen in `mode`, one frame of `frame` size painted
    // over `shown` (a null rectangle: all of the view the scroll bars leave);
    // the pointer absolute and grabbed.
    void showScaled(input::ScaleMode mode, QSize target, QSize frame, QRect shown)
    {
        view.setMouseType(Absolute);
        view.setInputScreenResolution(target);
        view.setScaleMode(mode);
        ASSERT_NO_FATAL_FAILURE(showActive());
        QSize viewport;
        view.handleFrame(
            std::make_shared<TestSample>(frame.width(), frame.height(), KvmSampleFormat::Argb32),
            viewport);
        // The device is asked for the picture at its drawn size.
        EXPECT_EQ(viewport, frame);
        ASSERT_TRUE(waitUntil(
            [&] {
                return view.imageArea() ==
                       (shown.isNull() ? QRect(QPoint(0, 0), view.viewSize()) : shown);
            },
            5000))
            << view.imageArea().x() << "," << view.imageArea().y() << " "
            << view.imageArea().width() << "x" << view.imageArea().height();
        ASSERT_NO_FATAL_FAILURE(grab());
    }
};

// Catches a whole-factor picture mapped as a spread over its area: the
// second view pixel of a 2x2 block is still the target's first pixel, and
// the last block the target's last.
TEST_F(ScaledPointer, IntegerTakesThePixelOfTheBlock)
{
    // 360x200 at x2: 720x400 from (40, 100).
    ASSERT_NO_FATAL_FAILURE(showScaled(input::ScaleMode::Integer, QSize(360, 200), QSize(720, 400),
                                       QRect(40, 100, 720, 400)));
    for (const QPoint &p : {QPoint(40, 100), QPoint(41, 101), QPoint(400, 300), QPoint(758, 498),
                            QPoint(759, 499), QPoint(39, 100)})
        move(p);
    EXPECT_EQ(log,
              Log({"T 2 0 0", "T 2 0 0", "T 2 16429 16466", "T 2 32767 32767", "T 2 32767 32767"}));
}

// Catches actual size that maps the whole target over the shown part, or
// never scrolls: the grabbed pointer at the view's corners reaches the
// target's corners, and the view scrolls there with it.
TEST_F(ScaledPointer, ActualSizeFollowsThePointerToTheTargetsCorners)
{
    const QSize target(1920, 1080);
    ASSERT_NO_FATAL_FAILURE(showScaled(input::ScaleMode::ActualSize, target, target, QRect()));
    const QSize shown = view.viewSize();
    ASSERT_LT(shown.width(), 800); // a scroll bar on either axis
    ASSERT_LT(shown.height(), 600);
    move(QPoint(shown.width() - 1, shown.height() - 1));
    EXPECT_EQ(view.scrollPosition(), QPoint(1920 - shown.width(), 1080 - shown.height()));
    move(QPoint(0, 0));
    EXPECT_EQ(view.scrollPosition(), QPoint(0, 0));
    // Between the corners the position and the scroll add up: the pixel the
    // view shows there (as the pure table works it out), not the position's
    // share of the view spread over the whole target, which differs here.
    const QPoint mid(400, 300);
    move(mid);
    const input::Size t{1920, 1080}, v{shown.width(), shown.height()};
    const input::Point scroll = input::followScroll(t, v, {mid.x(), mid.y()});
    EXPECT_EQ(view.scrollPosition(), QPoint(scroll.x, scroll.y));
    const std::string want = "T 2 " +
                             std::to_string(input::absoluteValue(mid.x() + scroll.x, 1920)) + " " +
                             std::to_string(input::absoluteValue(mid.y() + scroll.y, 1080));
    const std::string spread = "T 2 " + std::to_string(mid.x() * 32767 / (v.width - 1)) + " " +
                               std::to_string(mid.y() * 32767 / (v.height - 1));
    EXPECT_NE(want, spread);
    EXPECT_EQ(log, Log({"T 2 32767 32767", "T 2 0 0", want}));
}

// Catches buttons sent through the wrong interface, a mouse report before the
// touch report (the target would click where the pointer was), wrong tip and
// barrel bits, and a release that leaves the button down.
TEST_P(AbsoluteButtons, GoThroughTheChosenInterface)
{
    const ButtonCase &c = GetParam();
    view.setMouseType(Absolute);
    view.sendMouseButtonsViaTouchInterface(c.viaTouch);
    ASSERT_NO_FATAL_FAILURE(show({640, 480}));
    ASSERT_NO_FATAL_FAILURE(grab());
    press(kCentre, c.button);
    EXPECT_EQ(log, c.onPress);
    log.clear();
    release(kCentre, c.button);
    EXPECT_EQ(log, c.onRelease);
}

INSTANTIATE_TEST_SUITE_P(View, AbsoluteButtons,
                         testing::Values(ButtonCase{"LeftViaMouse",
                                                    false,
                                                    Qt::LeftButton,
                                                    {"T 2 16409 16417", "M 1 0 0 0"},
                                                    {"T 2 16409 16417", "M 0 0 0 0"}},
                                         ButtonCase{"RightViaTouch",
                                                    true,
                                                    Qt::RightButton,
                                                    {"T 7 16409 16417"},
                                                    {"T 2 16409 16417"}}),
                         caseName<ButtonCase>);

// Catches a held button whose touch report is sent once only, so a target
// that times out touches lets go while the user still holds the button.
TEST_F(Input, HeldButtonKeepsTheTouchReportComing)
{
    view.setMouseType(Absolute);
    ASSERT_NO_FATAL_FAILURE(show({640, 480}));
    ASSERT_NO_FATAL_FAILURE(grab());
    press(kCentre, Qt::LeftButton);
    log.clear();
    EXPECT_TRUE(waitUntil(
        [&] { return std::count(log.begin(), log.end(), "T 2 16409 16417") >= 2; }, 5000));
    release(kCentre, Qt::LeftButton);
}

// Catches a wheel step that repeats the last motion (the target's pointer
// jumps with every notch), a wrong scale, a wrapped large delta, a step below
// one unit that is dropped, and motion that came with the wheel event lost.
TEST_P(Wheel, StepsCarryNoMotion)
{
    const WheelCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_NO_FATAL_FAILURE(grab());
    if (c.moveFirst)
        move(*c.moveFirst);
    sendWheel(view, c.pos, c.angle);
    EXPECT_EQ(log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    View, Wheel,
    testing::Values(WheelCase{"NotchDown", {}, {400, 300}, {0, -120}, {"M 0 0 0 -5"}},
                    WheelCase{"HorizontalOnly", {}, {400, 300}, {120, 0}, {}},
                    WheelCase{
                        "WithMotion", {}, {410, 295}, {0, 120}, {"M 0 10 -5 0", "M 0 0 0 5"}}),
    caseName<WheelCase>);

// Catches pointer events from the black borders around the picture reaching
// the target in the absolute modes, relative motion that reaches the band
// dropped (the pointer then stays off the centre and the next motion jumps
// against the hand), and a button let go over the band that stays held on
// the target.
TEST_P(OutsideImage, OnlyReleasesAndRelativeMotionPass)
{
    const BandCase &c = GetParam();
    view.setMouseType(c.mode);
    ASSERT_NO_FATAL_FAILURE(show({640, 480}));
    ASSERT_NO_FATAL_FAILURE(grab());
    const QPoint border(10, 10);
    if (c.pressInside) {
        press({400, 300}, Qt::LeftButton);
        move(border);
        release(border, Qt::LeftButton);
    } else {
        move(border);
        press(border, Qt::LeftButton);
        release(border, Qt::LeftButton);
        sendWheel(view, border, {0, 120});
    }
    EXPECT_EQ(log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    View, OutsideImage,
    testing::Values(
        // The view is 800 x 600: (10, 10) is 390 left of and 290 above its
        // centre, for the motion, the press, the release and the wheel alike.
        BandCase{"RelativeFromTheBand",
                 Relative,
                 false,
                 {"M 0 -127 -127 0", "M 0 -127 -127 0", "M 0 -127 -36 0", "M 0 -9 0 0",
                  "M 1 -127 -127 0", "M 1 -127 -127 0", "M 1 -127 -36 0", "M 1 -9 0 0",
                  "M 0 -127 -127 0", "M 0 -127 -127 0", "M 0 -127 -36 0", "M 0 -9 0 0",
                  "M 0 -127 -127 0", "M 0 -127 -127 0", "M 0 -127 -36 0", "M 0 -9 0 0",
                  "M 0 0 0 5"}},
        BandCase{"AbsoluteInTheBand", Absolute, false, {}},
        BandCase{"LocalOffsetInTheBand", LocalOffset, false, {}},
        // Let go at the picture's nearest point, its top left corner (80, 60).
        BandCase{"AbsoluteLetGoOverTheBand",
                 Absolute,
                 true,
                 {"T 2 16409 16417", "M 1 0 0 0", "T 2 0 0", "M 0 0 0 0"}},
        BandCase{"LocalOffsetLetGoOverTheBand",
                 LocalOffset,
                 true,
                 {"M 1 0 0 0", "M 0 -127 -127 0", "M 0 -127 -113 0", "M 0 -66 0 0"}}),
    caseName<BandCase>);

// Catches the click that starts grabbing (or its release, or the motion
// right after) reaching the target: it was meant for the host.
TEST_F(Input, TheClickThatStartsGrabbingSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(show());
    press({410, 295}, Qt::LeftButton);
    release({410, 295}, Qt::LeftButton);
    move({410, 295});
    EXPECT_EQ(log, Log({"G+"}));
    move({410, 295});
    EXPECT_EQ(log, Log({"G+", "M 0 10 -5 0"}));
}

// Catches a mode change that keeps the old mode's grab (cursor, confinement)
// or regrabs when nothing changed or when not grabbed at all.
TEST_F(Input, SetMouseTypeRegrabsOnlyOnAChange)
{
    ASSERT_NO_FATAL_FAILURE(show({640, 480}));
    view.setMouseType(Absolute);
    EXPECT_FALSE(view.isGrabbingActive());
    view.setMouseType(Relative);
    ASSERT_NO_FATAL_FAILURE(grab());
    view.setMouseType(Absolute);
    EXPECT_EQ(log, Log({"G-", "G+"}));
    EXPECT_TRUE(view.isGrabbingActive());
    view.setMouseType(Absolute);
    EXPECT_EQ(log, Log({"G-", "G+"}));
    move(kCentre); // the regrab's first motion is its own
    move({400, 300});
    EXPECT_EQ(log, Log({"G-", "G+", "T 2 16409 16417"}));
}

// Catches keys, buttons or a touch left down on the target when control goes
// back to the host (their releases will never be sent), releases sent for
// nothing, held keys kept after the release so that pressing them again
// sends nothing, a grab kept when the focus or the activation goes (the keys
// typed elsewhere would reach nothing: they reach the target only once control
// is taken again), and host-key state kept across a lost focus so that the
// host key no longer takes control.
TEST_P(Releases, NothingStaysDownOnTheTarget)
{
    const ReleaseCase &c = GetParam();
    view.setMouseType(c.mode);
    view.sendMouseButtonsViaTouchInterface(c.viaTouch);
    ASSERT_NO_FATAL_FAILURE(show({640, 480}));
    ASSERT_NO_FATAL_FAILURE(grab());
    if (c.hold)
        c.hold(*this);
    play(view, c.script);
    EXPECT_EQ(log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    View, Releases,
    testing::Values(
        ReleaseCase{
            "KeysOnHostKeyUngrab",
            Relative,
            false,
            nullptr,
            "+LShift +A +RCtrl -RCtrl -A -LShift toggle +A",
            {"K 0200000000000000", "K 0200040000000000", kZero, "G-", "G+", "K 0000040000000000"}},
        ReleaseCase{"KeysAndHostStateOnFocusOut",
                    Relative,
                    false,
                    nullptr,
                    "+B +RCtrl +LShift focusout +A -A +RCtrl -RCtrl +A -A",
                    {"K 0000050000000000", kZero, "G-", "G+", "K 0000040000000000", kZero}},
        ReleaseCase{"KeysAndHostStateOnDeactivation",
                    Relative,
                    false,
                    nullptr,
                    "+B +RCtrl +LShift deactivate +A -A +RCtrl -RCtrl +A -A",
                    {"K 0000050000000000", kZero, "G-", "G+", "K 0000040000000000", kZero}},
        ReleaseCase{"ButtonOnUngrab",
                    Relative,
                    false,
                    [](Input &in) {
                        in.press({400, 300}, Qt::LeftButton);
                    },
                    "toggle",
                    {"M 1 0 0 0", "M 0 0 0 0", "G-"}},
        ReleaseCase{"ButtonOnFocusOut",
                    Absolute,
                    false,
                    [](Input &in) {
                        in.press({400, 300}, Qt::RightButton);
                    },
                    "focusout",
                    {"T 2 16409 16417", "M 2 0 0 0", "M 0 0 0 0", "G-"}},
        ReleaseCase{"TouchTipOnUngrab",
                    Absolute,
                    true,
                    [](Input &in) {
                        in.press({400, 300}, Qt::LeftButton);
                    },
                    "toggle",
                    {"T 3 16409 16417", "T 2 16409 16417", "G-"}},
        ReleaseCase{"BarrelOnUngrab",
                    Absolute,
                    true,
                    [](Input &in) {
                        in.press({400, 300}, Qt::RightButton);
                    },
                    "toggle",
                    {"T 7 16409 16417", "T 2 16409 16417", "G-"}},
        ReleaseCase{
            "NothingDown", Relative, false, nullptr, "focusout deactivate toggle", {"G-", "G+"}}),
    caseName<ReleaseCase>);

// Catches Tab and Shift+Tab moving the keyboard focus to the next widget of
// the window instead of reaching the target.
TEST(InputFocus, TabReachesTheViewAsAKey)
{
    // Before the window: the view loses the focus, and releases what is
    // held, as the window goes.
    Log log;
    QWidget window;
    auto *view = new KvmWidget(&window);
    view->setGeometry(0, 0, 400, 300);
    // Somewhere for the focus to go if the view let Tab move it.
    auto *edit = new QLineEdit(&window);
    edit->setGeometry(0, 310, 400, 30);
    window.resize(400, 340);
    record(*view, log);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->setFocus();
    view->toggleInputGrabbing();
    log.clear();

    sendKey(*view, "Tab", true, false);
    sendKey(*view, "Tab", false, false);
    sendKey(*view, "LShift", true, false);
    QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier, 23, 0, 0);
    QApplication::sendEvent(view, &backtab);
    EXPECT_EQ(log, Log({"K 00002b0000000000", kZero, "K 0200000000000000", "K 02002b0000000000"}));
}

int main(int argc, char **argv)
{
    return runAppTests(argc, argv);
}

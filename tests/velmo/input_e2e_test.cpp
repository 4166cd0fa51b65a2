// The real Velmo program against a virtual Tovrin 3 under Xvfb, driven with
// synthetic X input (XTEST) the way a person's keyboard and mouse drive it:
// what the device receives for typed keys, the host key, clicks and pointer
// motion, and that no key or button stays down on the target when control
// goes back to the host. One Velmo per test.
#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmo_session.h"

namespace {

using e2e::Report;

constexpr int kStartMs = 60000; // a loaded machine starts Qt, the capture and the device slowly
constexpr int kWaitMs = 10000;

std::vector<Report> ofId(const std::vector<Report> &all, uint8_t id, std::size_t from = 0)
{
    std::vector<Report> out;
    for (std::size_t i = from; i < all.size(); ++i)
        if (!all[i].feature && all[i].id() == id)
            out.push_back(all[i]);
    return out;
}

std::vector<std::string> hexes(const std::vector<Report> &reports)
{
    std::vector<std::string> out;
    for (const Report &r : reports)
        out.push_back(r.hex());
    return out;
}

std::string keyDown(uint8_t usage)
{
    char s[32];
    std::snprintf(s, sizeof(s), "010000%02x0000000000", usage);
    return s;
}
const std::string kKeysUp = "010000000000000000";

int touchX(const Report &r)
{
    return r.bytes[2] | (r.bytes[3] << 8);
}
int touchY(const Report &r)
{
    return r.bytes[4] | (r.bytes[5] << 8);
}

class InputEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        session = std::make_unique<e2e::VelmoSession>();
        e2e::VelmoSession::Options options;
        if (!session->start(options)) {
            if (!session->hasDisplay())
                GTEST_SKIP() << session->error();
            FAIL() << session->error();
        }
        ASSERT_TRUE(session->waitForPicture(kStartMs)) << session->error();
        // The window is idle before every test: nothing sent yet.
        ASSERT_EQ(hexes(session->reports()), std::vector<std::string>{}) << session->log();
    }
    void TearDown() override
    {
        if (HasFailure() && session)
            std::fprintf(stderr, "--- Velmo's output ---\n%s\n", session->log().c_str());
        session.reset();
    }

    // The centre of the video view, where relative mode keeps the pointer:
    // the view spans the window's width and the picture's height (the
    // picture is pillarboxed inside it).
    void viewCentre(int &x, int &y) const
    {
        const e2e::Rect w = session->windowGeometry();
        const e2e::Rect p = session->picture();
        x = w.x + w.w / 2;
        y = p.y + p.h / 2;
    }

    bool pointerNear(int x, int y, int tolerance) const
    {
        int px = 0, py = 0;
        return session->pointer(px, py) && std::abs(px - x) <= tolerance &&
               std::abs(py - y) <= tolerance;
    }

    // Host key pressed and released alone. In relative mode the grab puts the
    // pointer at the view's centre; the pointer is first moved off it so that
    // the move happens and its motion event is the one the grab swallows.
    // Qt merges motion events that queue up back to back, so a motion sent
    // before the viewer has taken that one would be merged into it and lost:
    // a key tap after the centring, whose reports the device then shows,
    // marks the point from which motion is the test's own.
    void grabRelative()
    {
        int cx = 0, cy = 0;
        viewCentre(cx, cy);
        session->moveTo(cx + 40, cy + 30);
        session->sync();
        session->tap(e2e::kKeyRightControl);
        ASSERT_TRUE(e2e::waitUntil([&] { return pointerNear(cx, cy, 1); }, kWaitMs))
            << "the grab did not centre the pointer";
        const std::size_t before = session->reports().size();
        session->tap(e2e::kKeyA);
        ASSERT_EQ(hexes(ofId(waitFor(1, 2, before), 1, before)),
                  (std::vector<std::string>{keyDown(0x04), kKeysUp}));
    }

    // Options > Touch-screen device through the menu's mnemonics (not
    // grabbed), then the device has been told to emulate a touch screen.
    void chooseTouchScreen()
    {
        session->key(e2e::kKeyLeftAlt, true);
        session->tap(e2e::kKeyN); // "Optio&ns"
        session->key(e2e::kKeyLeftAlt, false);
        session->tap(e2e::kKeyT); // "&Touch-screen device"
        std::vector<Report> seen;
        ASSERT_TRUE(session->waitForReports(
            [](const std::vector<Report> &r) {
                return std::any_of(r.begin(), r.end(),
                                   [](const Report &x) { return x.feature && x.hex() == "0601"; });
            },
            kWaitMs, &seen))
            << "no touch-screen type report; reports: " << ::testing::PrintToString(hexes(seen));
    }

    // Waits for `count` reports of `id` from index `from` on.
    std::vector<Report> waitFor(uint8_t id, std::size_t count, std::size_t from = 0)
    {
        std::vector<Report> seen;
        session->waitForReports(
            [&](const std::vector<Report> &r) { return ofId(r, id, from).size() >= count; },
            kWaitMs, &seen);
        return seen;
    }

    std::unique_ptr<e2e::VelmoSession> session;
};

// Catches keys translated from the character instead of the physical key,
// a report per key that does not release it, keys lost on the way to the
// device, the host key reaching the target, and text the target's screen does
// not show (the whole path: X event, view, controller, hidapi, usbfs, device).
TEST_F(InputEndToEnd, TypedWordReachesTheTargetAndItsScreen)
{
    session->tap(e2e::kKeyRightControl);
    const struct
    {
        unsigned keycode;
        uint8_t usage;
    } word[] = {{e2e::kKeyV, 0x19},
                {e2e::kKeyE, 0x08},
                {e2e::kKeyL, 0x0F},
                {e2e::kKeyM, 0x10},
                {e2e::kKeyO, 0x12}};
    std::vector<std::string> want;
    for (const auto &k : word) {
        session->tap(k.keycode);
        want.push_back(keyDown(k.usage));
        want.push_back(kKeysUp);
    }
    const std::vector<Report> seen = waitFor(1, want.size());
    EXPECT_EQ(hexes(ofId(seen, 1)), want);
    EXPECT_EQ(hexes(seen), want) << "only keyboard reports were due";
    EXPECT_EQ(session->typedText(), "velmo");
    std::string shown;
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            shown = session->textOnScreen(5);
            return shown == "velmo";
        },
        kWaitMs))
        << "the target's screen shows \"" << shown << "\"";
}

// The X server repeats a held key as release/press pairs unless told
// otherwise; the target repeats a held key by itself. Catches server repeats
// that reach the target as separate presses (another repeat rate, stray
// characters) and a hold that ends without its release.
TEST_F(InputEndToEnd, HeldKeyIsOnePressAndOneRelease)
{
    session->tap(e2e::kKeyRightControl);
    session->sync();
    session->key(e2e::kKeyA, true);
    // The hold itself: long past the server's repeat delay.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    session->key(e2e::kKeyA, false);
    waitFor(1, 2);
    // Any repeat still on its way would come before this key.
    session->tap(e2e::kKeyE);
    const std::vector<Report> all = waitFor(1, 4);
    EXPECT_EQ(hexes(ofId(all, 1)),
              (std::vector<std::string>{keyDown(0x04), kKeysUp, keyDown(0x08), kKeysUp}));
}

// A typing program or a password manager sends a doubled letter as
// press, release, press, release in one go; Qt's repeat guess took such a
// release and press for a repeat. Catches a doubled letter that reaches the
// target once, and keys out of order.
TEST_F(InputEndToEnd, EveryPressOfAFastBurstReachesTheTarget)
{
    session->tap(e2e::kKeyRightControl);
    session->sync();
    const struct
    {
        unsigned keycode;
        uint8_t usage;
    } letters[] = {{e2e::kKeyL, 0x0F}, {e2e::kKeyO, 0x12}, {e2e::kKeyE, 0x08}};
    std::vector<std::string> want;
    for (int round = 0; round < 10; ++round) {
        for (const auto &k : letters) {
            for (int twice = 0; twice < 2; ++twice) {
                session->key(k.keycode, true);
                session->key(k.keycode, false);
                want.push_back(keyDown(k.usage));
                want.push_back(kKeysUp);
            }
        }
    }
    const std::vector<Report> seen = waitFor(1, want.size());
    EXPECT_EQ(hexes(ofId(seen, 1)), want);
}

// Catches Host+F that does not switch the window to full screen and back,
// and the F of the combination (or the host key) leaking to the target.
// Under Xvfb the session stands in for the window manager that carries out
// the window's requests.
TEST_F(InputEndToEnd, HostFTogglesFullScreenAndSendsNoKey)
{
    session->tap(e2e::kKeyRightControl); // grabbed: F would otherwise go to the target
    const e2e::Rect normal = session->windowGeometry();
    const e2e::Rect screen = session->screen();
    const auto hostF = [&] {
        session->key(e2e::kKeyRightControl, true);
        session->tap(e2e::kKeyF);
        session->key(e2e::kKeyRightControl, false);
    };
    const auto sized = [&](const e2e::Rect &want) {
        session->fullScreenRequests(); // answers them
        const e2e::Rect g = session->windowGeometry();
        return g.x == want.x && g.y == want.y && g.w == want.w && g.h == want.h;
    };
    hostF();
    EXPECT_TRUE(e2e::waitUntil([&] { return sized(screen); }, kWaitMs)) << "not full screen";
    // The picture grows with the window.
    EXPECT_TRUE(session->waitForPicture(kWaitMs)) << session->error();
    EXPECT_GT(session->picture().h, normal.h);
    hostF();
    EXPECT_TRUE(e2e::waitUntil([&] { return sized(normal); }, kWaitMs)) << "still full screen";
    EXPECT_EQ(session->fullScreenRequests(), (std::vector<bool>{true, false}));

    // Still grabbed (the combination does not toggle grabbing): the next key
    // is the first keyboard report the device sees.
    session->tap(e2e::kKeyA);
    const std::vector<Report> seen = waitFor(1, 2);
    EXPECT_EQ(hexes(ofId(seen, 1)), (std::vector<std::string>{keyDown(0x04), kKeysUp}));
}

// Catches a click that does not start grabbing, and the starting click's
// press or release reaching the target as a button.
TEST_F(InputEndToEnd, ClickStartsGrabbingAndSendsNothing)
{
    const e2e::Rect p = session->picture();
    session->moveTo(p.x + p.w / 3, p.y + p.h / 3);
    session->button(1, true);
    session->button(1, false);
    // Grabbed now: a key reaches the device, and it is the first report.
    session->tap(e2e::kKeyA);
    const std::vector<Report> seen = waitFor(1, 2);
    EXPECT_EQ(hexes(seen), (std::vector<std::string>{keyDown(0x04), kKeysUp}));
}

// Catches relative motion with the wrong sign or scale, a pointer that is not
// put back at the centre, and a large motion that wraps around in the 8-bit
// fields instead of being split over several reports.
TEST_F(InputEndToEnd, RelativeMotionMovesTheTargetPointer)
{
    grabRelative();
    int cx = 0, cy = 0;
    viewCentre(cx, cy);
    const struct
    {
        int dx, dy;
    } moves[] = {{10, 5}, {-7, -12}, {300, 0}, {0, -200}};
    std::size_t from = session->reports().size();
    for (const auto &m : moves) {
        SCOPED_TRACE(::testing::Message() << "motion " << m.dx << "," << m.dy);
        session->moveBy(m.dx, m.dy);
        int sumX = 0, sumY = 0;
        std::vector<Report> seen;
        const bool summed = session->waitForReports(
            [&](const std::vector<Report> &r) {
                sumX = sumY = 0;
                for (const Report &x : ofId(r, 2, from)) {
                    sumX += int8_t(x.bytes[2]);
                    sumY += int8_t(x.bytes[3]);
                }
                return sumX == m.dx && sumY == m.dy;
            },
            kWaitMs, &seen);
        EXPECT_TRUE(summed) << "sum " << sumX << "," << sumY << " of "
                            << ::testing::PrintToString(hexes(ofId(seen, 2, from)));
        const std::vector<Report> mouse = ofId(seen, 2, from);
        const int largest = std::max(std::abs(m.dx), std::abs(m.dy));
        EXPECT_GE(mouse.size(), std::size_t((largest + 126) / 127));
        for (const Report &r : mouse) {
            EXPECT_EQ(r.bytes[1], 0) << r.hex(); // no button
            EXPECT_EQ(r.bytes[4], 0) << r.hex(); // no wheel
        }
        EXPECT_TRUE(e2e::waitUntil([&] { return pointerNear(cx, cy, 1); }, kWaitMs))
            << "the pointer was not put back at the centre";
        from = seen.size();
    }
}

// Catches a fast motion that reaches the edge of the view sent as nothing
// (the pointer then stays at the edge, and the next small motion is measured
// from there: the target's pointer jumps against the hand), and any report
// that moves the target against the hand.
TEST_F(InputEndToEnd, FlickToTheEdgeIsSentAndThePointerComesBack)
{
    grabRelative();
    int cx = 0, cy = 0;
    viewCentre(cx, cy);
    const std::size_t from = session->reports().size();
    // One XTEST motion, far beyond the view's bottom right corner: the
    // confinement stops the pointer at the view's edge. The motion leaves as
    // several paced reports; a key tap after it marks their end, since the
    // device receives reports in the order they were made.
    session->moveBy(500, 300);
    session->sync();
    session->tap(e2e::kKeyA);
    std::vector<Report> seen = waitFor(1, 2, from);
    int sumX = 0, sumY = 0;
    for (const Report &x : ofId(seen, 2, from)) {
        sumX += int8_t(x.bytes[2]);
        sumY += int8_t(x.bytes[3]);
    }
    EXPECT_TRUE(sumX > 0 && sumY > 0) << ::testing::PrintToString(hexes(ofId(seen, 2, from)));
    EXPECT_TRUE(e2e::waitUntil([&] { return pointerNear(cx, cy, 1); }, kWaitMs))
        << "the pointer was not put back at the centre";

    // The small motion after it is sent as made.
    const std::size_t flick = seen.size();
    session->moveBy(-10, -10);
    EXPECT_TRUE(session->waitForReports(
        [&](const std::vector<Report> &r) {
            int x = 0, y = 0;
            for (const Report &m : ofId(r, 2, flick)) {
                x += int8_t(m.bytes[2]);
                y += int8_t(m.bytes[3]);
            }
            return x == -10 && y == -10;
        },
        kWaitMs, &seen))
        << ::testing::PrintToString(hexes(ofId(seen, 2, flick)));
    // No report of either motion goes against the hand that made it.
    const std::vector<Report> flickOnly(seen.begin(), seen.begin() + long(flick));
    for (const Report &m : ofId(flickOnly, 2, from))
        EXPECT_TRUE(int8_t(m.bytes[2]) >= 0 && int8_t(m.bytes[3]) >= 0)
            << "against the hand: " << m.hex();
    for (const Report &m : ofId(seen, 2, flick))
        EXPECT_TRUE(int8_t(m.bytes[2]) <= 0 && int8_t(m.bytes[3]) <= 0)
            << "against the hand: " << m.hex();
}

class AbsoluteInput : public InputEndToEnd
{
protected:
    void SetUp() override
    {
        InputEndToEnd::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(chooseTouchScreen());
        session->tap(e2e::kKeyRightControl);
        // The first motion after grabbing only re-arms the view. Qt merges
        // motion events that queue up back to back, so a key tap between two
        // moves keeps them apart: the tap's reports show that the first move
        // has been taken, and the second is then reported.
        const e2e::Rect p = session->picture();
        session->moveTo(p.x + p.w / 3, p.y + p.h / 3);
        session->tap(e2e::kKeyA);
        ASSERT_EQ(hexes(ofId(waitFor(1, 2), 1)),
                  (std::vector<std::string>{keyDown(0x04), kKeysUp}));
        restX = p.x + p.w / 2;
        restY = p.y + p.h / 2;
        session->moveTo(restX, restY);
        std::vector<Report> seen;
        ASSERT_TRUE(session->waitForReports(
            [&](const std::vector<Report> &r) {
                const auto touch = ofId(r, 5);
                return !touch.empty() && atPoint(touch.back(), restX, restY);
            },
            kWaitMs, &seen))
            << "no touch report at the picture's centre: " << ::testing::PrintToString(hexes(seen));
        armed = seen.size();
    }

    bool atPoint(const Report &r, int x, int y) const
    {
        const e2e::Rect p = session->picture();
        const double wantX = double(x - p.x) / (p.w - 1) * 32767;
        const double wantY = double(y - p.y) / (p.h - 1) * 32767;
        return std::abs(touchX(r) - wantX) <= 2.0 * 32767 / p.w &&
               std::abs(touchY(r) - wantY) <= 2.0 * 32767 / p.h;
    }

    // The touch coordinates of a root position inside the picture, with a
    // tolerance of two pixels (the picture found on screen and the view's
    // image area may differ by a pixel at each edge).
    void expectAt(const Report &r, int x, int y) const
    {
        const e2e::Rect p = session->picture();
        const double wantX = double(x - p.x) / (p.w - 1) * 32767;
        const double wantY = double(y - p.y) / (p.h - 1) * 32767;
        EXPECT_NEAR(touchX(r), wantX, 2.0 * 32767 / p.w) << r.hex();
        EXPECT_NEAR(touchY(r), wantY, 2.0 * 32767 / p.h) << r.hex();
    }

    int restX = 0, restY = 0; // where the pointer is after SetUp
    std::size_t armed = 0;    // reports recorded by the end of SetUp
};

// Catches absolute coordinates that are not relative to the image area (the
// bands beside the picture counted in), and pointer positions over the bands
// that still send a touch report.
TEST_F(AbsoluteInput, MotionInsideTheImageOnly)
{
    const e2e::Rect p = session->picture();
    const Report centre = ofId(session->reports(), 5).back();
    EXPECT_EQ(centre.bytes[1], 0x02) << "in range, no tip: " << centre.hex();
    expectAt(centre, restX, restY);

    // Over the band left of the picture, then inside again: only the second
    // position is reported. The key tap between them keeps Qt from merging
    // the two motions, and its reports come after whatever the first sent.
    session->moveTo(p.x - 30, p.y + p.h / 2);
    session->tap(e2e::kKeyA);
    const int bx = p.x + p.w / 4, by = p.y + p.h / 4;
    session->moveTo(bx, by);
    const std::vector<Report> seen = waitFor(5, 1, armed);
    const std::vector<Report> sent(seen.begin() + long(armed), seen.end());
    ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(hexes(sent));
    EXPECT_EQ(sent[0].hex(), keyDown(0x04));
    EXPECT_EQ(sent[1].hex(), kKeysUp);
    expectAt(sent[2], bx, by);
}

// Catches a held button that is reported once and then forgotten (the
// target's drag stops while the pointer rests), a re-send that runs much
// faster than every 30 ms, and one that goes on after the release.
TEST_F(AbsoluteInput, HeldButtonIsResentWhileThePointerRests)
{
    const std::size_t pressed = armed;
    session->button(1, true);
    std::vector<Report> seen = waitFor(2, 1, pressed);
    ASSERT_EQ(hexes(ofId(seen, 2, pressed)), std::vector<std::string>{"0201000000"});
    // Ten re-sends while nothing moves.
    seen = waitFor(5, 11, pressed);
    session->button(1, false);
    const std::vector<Report> touch = ofId(seen, 5, pressed);
    ASSERT_GE(touch.size(), 11u) << ::testing::PrintToString(hexes(seen));
    const double meanMs =
        double(touch.back().submitNs - touch.front().submitNs) / 1e6 / double(touch.size() - 1);
    EXPECT_GE(meanMs, 20.0) << "re-sent every " << meanMs << " ms";
    for (const Report &r : touch)
        EXPECT_EQ(touch.front().hex(), r.hex()) << "the pointer rested";

    seen = waitFor(2, 2, pressed);
    ASSERT_EQ(hexes(ofId(seen, 2, pressed)),
              (std::vector<std::string>{"0201000000", "0200000000"}));
    // Ten periods after the release's report, no touch report behind it: the
    // release's own touch report goes out before its mouse report, and the
    // device records them in the order they were sent.
    std::size_t released = 0;
    for (std::size_t i = pressed; i < seen.size(); ++i)
        if (seen[i].hex() == "0200000000")
            released = i;
    const int64_t releasedAt = seen[released].submitNs;
    e2e::waitUntil([&] { return e2e::monotonicNs() > releasedAt + 300 * 1000000LL; }, 5000);
    const std::vector<Report> after = session->reports();
    EXPECT_EQ(hexes(ofId(after, 5, released + 1)), std::vector<std::string>{})
        << "still re-sent after the release";
}

// How control goes back to the host while a key and a button are held.
enum class Release
{
    HostKey,
    FocusElsewhere,
    Quit,
};

class NoStuckInput : public InputEndToEnd, public testing::WithParamInterface<Release>
{
};

// Catches a viewer that leaves the target with a key or a button held down
// when control returns to the host by the host key, by the focus moving to
// another window, or by the viewer quitting: the target then repeats the key
// or drags forever.
TEST_P(NoStuckInput, NothingStaysDownOnTheTarget)
{
    grabRelative();
    session->key(e2e::kKeyA, true);
    session->button(1, true);
    std::vector<Report> seen;
    ASSERT_TRUE(session->waitForReports(
        [](const std::vector<Report> &r) {
            const auto kbd = ofId(r, 1), mouse = ofId(r, 2);
            return !kbd.empty() && kbd.back().hex() == keyDown(0x04) && !mouse.empty() &&
                   (mouse.back().bytes[1] & 1);
        },
        kWaitMs, &seen))
        << ::testing::PrintToString(hexes(seen));
    const std::size_t held = seen.size();

    switch (GetParam()) {
    case Release::HostKey:
        session->tap(e2e::kKeyRightControl);
        break;
    case Release::FocusElsewhere:
        session->focusOtherWindow();
        break;
    case Release::Quit:
        EXPECT_EQ(session->closeAndWait(kWaitMs), 0) << "Velmo did not end cleanly";
        break;
    }
    const bool released = session->waitForReports(
        [&](const std::vector<Report> &r) {
            const auto kbd = ofId(r, 1, held), mouse = ofId(r, 2, held);
            return !kbd.empty() && kbd.back().hex() == kKeysUp && !mouse.empty() &&
                   mouse.back().bytes[1] == 0;
        },
        kWaitMs, &seen);
    // The key and the button are still held: the X server repeats the key,
    // and the viewer must not take the repeats back to the target. Half a
    // second covers the server's repeat delay and several repeats.
    const std::size_t handedBack = seen.size();
    const int64_t until = e2e::monotonicNs() + 1500 * 1000000LL;
    e2e::waitUntil([&] { return e2e::monotonicNs() > until; }, 3000);
    const std::vector<Report> later = session->reports();
    EXPECT_EQ(hexes({later.begin() + long(handedBack), later.end()}), std::vector<std::string>{})
        << "sent after the hand-back while the key was still held";
    EXPECT_TRUE(released) << "after the hand-back: "
                          << ::testing::PrintToString(
                                 hexes({seen.begin() + long(held), seen.end()}));
    session->key(e2e::kKeyA, false);
    session->button(1, false);
    session->sync();
}

INSTANTIATE_TEST_SUITE_P(Release, NoStuckInput,
                         testing::Values(Release::HostKey, Release::FocusElsewhere, Release::Quit),
                         [](const testing::TestParamInfo<Release> &param) {
                             switch (param.param) {
                             case Release::HostKey:
                                 return "HostKey";
                             case Release::FocusElsewhere:
                                 return "FocusElsewhere";
                             case Release::Quit:
                                 return "Quit";
                             }
                             return "Unknown";
                         });

} // namespace

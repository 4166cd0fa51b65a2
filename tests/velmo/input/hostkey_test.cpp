// The key path of the video view without a window: X11 keycodes through the
// key table, the host key and its combinations, grabbing toggled by the host
// key, and the keyboard reports that reach the target.
//
// A session does what the view does with each answer of the input rules
// (toggle grabbing, run the action, send the report), and every report,
// action and grabbing change lands in one ordered log, so a case states the
// whole conversation with the target, including what must not be said.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/hidkey.h"
#include "input/hostkey.h"
#include "input/keyboard.h"

namespace {

using Log = std::vector<std::string>;

// X11 keycodes (Linux input code + 8) of the keys the cases press.
struct NamedKey
{
    const char *name;
    uint32_t x11;
};

const NamedKey kKeys[] = {
    {"A", 38},   {"B", 56},     {"C", 54},      {"D", 40},    {"E", 26},
    {"F", 41},   {"G", 42},     {"LShift", 50}, {"LAlt", 64}, {"RCtrl", 105},
    {"Tab", 23}, {"Space", 65}, {"Menu", 135},
};

std::string hex(const KvmKeyboardReport &r)
{
    uint8_t b[sizeof r];
    std::memcpy(b, &r, sizeof r);
    std::string s = "K ";
    char byte[3];
    for (uint8_t v : b) {
        std::snprintf(byte, sizeof byte, "%02x", v);
        s += byte;
    }
    return s;
}

// The view's key path on the input rules: "K <8 bytes hex>", "A<id>" (host
// action), "FS" (full screen), "G+" / "G-" (grabbing on/off).
class Session : private input::HostKeys, private input::Keyboard
{
public:
    explicit Session(bool grabbed) : m_grabbed(grabbed)
    {
        // As the view registers it: action 0.
        addHostAction({Hid::KEY_F}, [this] { log.push_back("FS"); });
        addHostAction({Hid::KEY_LeftShift, Hid::KEY_Tab}, [this] { log.push_back("A1"); });
        addHostAction({Hid::KEY_LeftAlt, Hid::KEY_Space}, [this] { log.push_back("A2"); });
    }

    bool grabbed() const { return m_grabbed; }

    void key(uint32_t x11, bool press)
    {
        const uint8_t code = Hid::nativeToHid("xcb", x11);
        const HostKeyOutcome out = hostKeyEvent(code, press);
        if (out.toggleGrabbing)
            toggle();
        if (out.action >= 0)
            hostActionAt(size_t(out.action)).cb();
        if (out.taken || !m_grabbed)
            return;
        if (keyboardEvent(code, press))
            log.push_back(hex(keyboardState()));
    }

    // Runs space-separated steps: +Name / -Name press / release (Name from
    // kKeys, or #<keycode>).
    void play(const std::string &script)
    {
        size_t at = 0;
        while (at < script.size()) {
            size_t end = script.find(' ', at);
            if (end == std::string::npos)
                end = script.size();
            const std::string step = script.substr(at, end - at);
            at = end + 1;
            if (step.empty())
                continue;
            ASSERT_TRUE(step[0] == '+' || step[0] == '-') << step;
            const std::string name = step.substr(1);
            uint32_t x11 = 0;
            if (name[0] == '#') {
                x11 = uint32_t(std::stoul(name.substr(1)));
            } else {
                bool found = false;
                for (const NamedKey &k : kKeys) {
                    if (name == k.name) {
                        x11 = k.x11;
                        found = true;
                    }
                }
                ASSERT_TRUE(found) << "no key named " << name;
            }
            key(x11, step[0] == '+');
        }
    }

    Log log;

private:
    // As the view does: letting go of what the target holds comes first.
    void toggle()
    {
        if (m_grabbed) {
            if (releaseKeys())
                log.push_back(hex(keyboardState()));
            m_grabbed = false;
            log.push_back("G-");
        } else {
            m_grabbed = true;
            log.push_back("G+");
        }
    }

    bool m_grabbed;
};

struct KeyCase
{
    const char *name;
    bool grabbed;
    const char *script;
    Log expected;
};

class Keys : public testing::TestWithParam<KeyCase>
{
};

struct HostCase
{
    const char *name;
    bool grabbed;
    const char *script;
    Log expected;
    bool grabbedAtEnd;
};

class HostKey : public testing::TestWithParam<HostCase>
{
};

template <typename Case> std::string caseName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

constexpr const char *kZero = "K 0000000000000000";

} // namespace

// Catches keys translated from anything but the physical key, lost or
// doubled reports, the seventh key pushed into the report, a report for a
// repeated press, unknown codes reaching the target, and keys sent while not
// grabbed.
TEST_P(Keys, ReportsFollowThePhysicalKeys)
{
    const KeyCase &c = GetParam();
    Session s(c.grabbed);
    s.play(c.script);
    EXPECT_EQ(s.log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Keys,
    testing::Values(KeyCase{"Keycode38", true, "+A -A", {"K 0000040000000000", kZero}},
                    KeyCase{
                        "ShiftA",
                        true,
                        "+LShift +A -A -LShift",
                        {"K 0200000000000000", "K 0200040000000000", "K 0200000000000000", kZero}},
                    KeyCase{"SevenLettersReleaseOldest",
                            true,
                            "+A +B +C +D +E +F +G -A",
                            {"K 0000040000000000", "K 0000040500000000", "K 0000040506000000",
                             "K 0000040506070000", "K 0000040506070800", "K 0000040506070809",
                             "K 000005060708090a"}},
                    KeyCase{"SeventhReleasedSilently",
                            true,
                            "+A +B +C +D +E +F +G -G -A",
                            {"K 0000040000000000", "K 0000040500000000", "K 0000040506000000",
                             "K 0000040506070000", "K 0000040506070800", "K 0000040506070809",
                             "K 0000050607080900"}},
                    KeyCase{"RepeatedPress", true, "+A +A -A", {"K 0000040000000000", kZero}},
                    KeyCase{"UnknownAndOutOfRangeCodes", true, "+#92 -#92 +#300 -#300", {}},
                    KeyCase{"ContextMenuKey", true, "+Menu -Menu", {"K 0000650000000000", kZero}},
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
    Session s(c.grabbed);
    s.play(c.script);
    EXPECT_EQ(s.log, c.expected);
    EXPECT_EQ(s.grabbed(), c.grabbedAtEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostKey,
    testing::Values(
        HostCase{"AloneUngrabs", true, "+RCtrl -RCtrl", {"G-"}, false},
        HostCase{"AloneGrabsWhenOff", false, "+RCtrl -RCtrl", {"G+"}, true},
        HostCase{"HostF", true, "+RCtrl +F -F -RCtrl", {"FS"}, true},
        HostCase{"HostFNotGrabbed", false, "+RCtrl +F -F -RCtrl", {"FS"}, false},
        HostCase{"KeysAfterACombinationGoToTheTarget",
                 true,
                 "+RCtrl +F -F -RCtrl +A -A",
                 {"FS", "K 0000040000000000", kZero},
                 true},
        HostCase{"BypassWithLeftAlt",
                 true,
                 "+RCtrl +LAlt +A -A -LAlt -RCtrl",
                 {"K 0400000000000000", "K 0400040000000000", "K 0400000000000000", kZero},
                 true},
        HostCase{"BypassEndsAtTheNextHostPress",
                 true,
                 "+RCtrl +LAlt -LAlt -RCtrl +RCtrl -RCtrl",
                 {"K 0400000000000000", kZero, "G-"},
                 false},
        HostCase{"ShiftTab", true, "+RCtrl +LShift +Tab -Tab -LShift -RCtrl", {"A1"}, true},
        HostCase{
            "ShiftTabNotGrabbed", false, "+RCtrl +LShift +Tab -Tab -LShift -RCtrl", {"A1"}, false},
        HostCase{
            "TabThenShiftDoesNotMatch", true, "+RCtrl +Tab +LShift -Tab -LShift -RCtrl", {}, true},
        HostCase{
            "HostReleasedFirst", true, "+RCtrl +LShift +Tab -RCtrl -Tab -LShift", {"A1"}, true},
        HostCase{"HostReleasedFirstShiftReleasedBeforeTab",
                 true,
                 "+RCtrl +LShift +Tab -RCtrl -LShift -Tab",
                 {},
                 true},
        HostCase{"MetaFirstBypasses",
                 true,
                 "+RCtrl +LAlt +Space -Space -LAlt -RCtrl",
                 {"K 0400000000000000", "K 04002c0000000000", "K 0400000000000000", kZero},
                 true},
        HostCase{"MetaFirstAfterAnotherCombination",
                 true,
                 "+RCtrl +F -F +LAlt +Space -Space -LAlt -RCtrl",
                 {"FS", "A2"},
                 true},
        HostCase{"RepeatedLastKeyFiresAgain",
                 true,
                 "+RCtrl +LShift +Tab -Tab +Tab -Tab -LShift -RCtrl",
                 {"A1", "A1"},
                 true}),
    caseName<HostCase>);

// Catches a host-key press or combination remembered after the view lost the
// focus: later keys would be swallowed as part of a combination, or the next
// release of the host key alone would not toggle.
TEST(HostKeyState, ForgottenPressLeavesNoCombination)
{
    input::HostKeys keys;
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_RightControl, true).taken);
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_LeftShift, true).taken);
    keys.forgetHostKeyState();
    EXPECT_FALSE(keys.hostKeyEvent(Hid::KEY_A, true).taken);
    EXPECT_FALSE(keys.hostKeyEvent(Hid::KEY_LeftShift, false).taken);
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_RightControl, true).taken);
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_RightControl, false).toggleGrabbing);
}

// Catches the release of a host key pressed before the focus went (the press
// forgotten) taken for a press and release alone: coming back to the window
// with the host key still down and letting go would toggle grabbing.
TEST(HostKeyState, ReleaseAfterAForgottenPressDoesNothing)
{
    input::HostKeys keys;
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_RightControl, true).taken);
    keys.forgetHostKeyState();
    const input::HostKeys::HostKeyOutcome out = keys.hostKeyEvent(Hid::KEY_RightControl, false);
    EXPECT_TRUE(out.taken);
    EXPECT_FALSE(out.toggleGrabbing);
    EXPECT_EQ(out.action, -1);
    // A release never pressed at all does nothing either.
    EXPECT_FALSE(keys.hostKeyEvent(Hid::KEY_RightControl, false).toggleGrabbing);
    // The next whole press and release toggles as ever.
    keys.hostKeyEvent(Hid::KEY_RightControl, true);
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_RightControl, false).toggleGrabbing);
}

// Catches a host key that cannot be changed (the user's choice from the
// settings), or one whose old key still toggles.
TEST(HostKeyState, AnyKeyCanBeTheHostKey)
{
    input::HostKeys keys;
    keys.setHostKey(Hid::KEY_ScrollLock);
    EXPECT_EQ(keys.hostKey(), Hid::KEY_ScrollLock);
    EXPECT_FALSE(keys.hostKeyEvent(Hid::KEY_RightControl, true).taken);
    EXPECT_FALSE(keys.hostKeyEvent(Hid::KEY_RightControl, false).toggleGrabbing);
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_ScrollLock, true).taken);
    EXPECT_TRUE(keys.hostKeyEvent(Hid::KEY_ScrollLock, false).toggleGrabbing);
}

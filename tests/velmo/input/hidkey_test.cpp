// Key translation and the keyboard report, without a window.
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/hidkey.h"

namespace {

struct Press
{
    uint8_t code;
    bool press;
};

// The 8 bytes as they travel: modifiers, reserved, six key slots.
std::array<uint8_t, 8> bytesOf(const KvmKeyboardReport &r)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &r, b.size());
    return b;
}

struct Replay
{
    KvmKeyboardReport report{};
    std::deque<uint8_t> keys;
    std::vector<std::array<uint8_t, 8>> sent;

    void operator()(std::initializer_list<Press> presses)
    {
        for (const Press &p : presses)
            if (Hid::applyKey(report, keys, p.code, p.press))
                sent.push_back(bytesOf(report));
    }
};

using Bytes = std::array<uint8_t, 8>;

} // namespace

// Catches off-by-one runs and swapped rows. The expected codes come from an
// independent source (the public keycodemapdb table of Linux, Windows and
// macOS key codes against USB usages), not from our tables.
TEST(NativeToHid, AgreesWithThePublicKeyCodeTable)
{
    struct Row
    {
        const char *platform;
        uint32_t native;
        uint8_t hid;
    };
    const Row rows[] = {
        {"xcb", 9, 41},       {"xcb", 10, 30},       {"xcb", 19, 39},       {"xcb", 38, 4},
        {"xcb", 52, 29},      {"xcb", 67, 58},       {"xcb", 76, 67},       {"xcb", 79, 95},
        {"xcb", 91, 99},      {"xcb", 94, 100},      {"xcb", 111, 82},      {"xcb", 119, 76},
        {"xcb", 133, 227},    {"xcb", 134, 231},     {"xcb", 191, 104},     {"xcb", 202, 115},
        {"windows", 8, 42},   {"windows", 48, 39},   {"windows", 49, 30},   {"windows", 57, 38},
        {"windows", 65, 4},   {"windows", 90, 29},   {"windows", 96, 98},   {"windows", 105, 97},
        {"windows", 112, 58}, {"windows", 135, 115}, {"windows", 165, 230}, {"windows", 222, 52},
        {"cocoa", 0, 4},      {"cocoa", 18, 30},     {"cocoa", 21, 33},     {"cocoa", 22, 35},
        {"cocoa", 83, 89},    {"cocoa", 89, 95},     {"cocoa", 114, 117},   {"cocoa", 126, 82},
    };
    for (const Row &r : rows)
        EXPECT_EQ(Hid::nativeToHid(r.platform, r.native), r.hid)
            << r.platform << " native " << r.native;
}

// Catches the context-menu key sent as "Keyboard Menu" (0x76), which Windows
// targets ignore: on PC keyboards it is "Keyboard Application" (0x65).
TEST(NativeToHid, ContextMenuKeyIsApplication)
{
    EXPECT_EQ(Hid::nativeToHid("xcb", 135), Hid::KEY_Application);
    EXPECT_EQ(Hid::nativeToHid("windows", 93), Hid::KEY_Application);
}

// Catches reads past a table, keys of other platforms reaching the target, and
// the difference between "no such row" (255) and "no table" (0).
TEST(NativeToHid, OutsideTheTables)
{
    EXPECT_EQ(Hid::nativeToHid("xcb", 256), 0);
    EXPECT_EQ(Hid::nativeToHid("xcb", 0xFFFFFFFFu), 0);
    EXPECT_EQ(Hid::nativeToHid("xcb", 8), 255);
    EXPECT_EQ(Hid::nativeToHid("xcb", 255), 255);
    EXPECT_EQ(Hid::nativeToHid("android", 38), 0);
    EXPECT_EQ(Hid::nativeToHid("wayland", 38), 0);
    EXPECT_EQ(Hid::nativeToHid("cocoa", 10), 255);
    EXPECT_EQ(Hid::nativeToHid("cocoa", 128), 0);
}

// Catches wrong modifier bits, key slots not in press order, a seventh key
// that pushes an older one out, reports sent when nothing changed, and
// no-key codes that reach the report.
TEST(ApplyKey, ReportsFollowHeldKeys)
{
    {
        Replay r;
        r({{4, true}, {4, false}});
        EXPECT_EQ(r.sent, (std::vector<Bytes>{{0, 0, 4, 0, 0, 0, 0, 0}, {}}));
    }
    {
        Replay r;
        r({{Hid::KEY_LeftShift, true}, {Hid::KEY_A, true}});
        EXPECT_EQ(r.sent,
                  (std::vector<Bytes>{{0x02, 0, 0, 0, 0, 0, 0, 0}, {0x02, 0, 4, 0, 0, 0, 0, 0}}));
    }
    {
        Replay r;
        r({{Hid::KEY_RightGUI, true}, {Hid::KEY_LeftControl, true}, {Hid::KEY_RightGUI, false}});
        EXPECT_EQ(r.sent, (std::vector<Bytes>{{0x80, 0, 0, 0, 0, 0, 0, 0},
                                              {0x81, 0, 0, 0, 0, 0, 0, 0},
                                              {0x01, 0, 0, 0, 0, 0, 0, 0}}));
    }
    {
        Replay r;
        for (uint8_t k = Hid::KEY_A; k <= Hid::KEY_G; ++k)
            r({{k, true}});
        EXPECT_EQ(r.sent.back(), (Bytes{0, 0, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(r.sent.size(), 6u); // the seventh key changes nothing visible
        r({{Hid::KEY_G, false}});     // not among the six reported
        EXPECT_EQ(r.sent.size(), 6u);
        EXPECT_EQ(r.keys.size(), 6u);
        r({{Hid::KEY_G, true}, {Hid::KEY_A, false}});
        EXPECT_EQ(r.sent.back(), (Bytes{0, 0, 5, 6, 7, 8, 9, 10}));
    }
    {
        Replay r;
        r({{Hid::KEY_B, true}, {Hid::KEY_B, true}, {0, true}, {255, true}, {Hid::KEY_C, false}});
        EXPECT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(r.keys, (std::deque<uint8_t>{Hid::KEY_B}));
    }
}

/*
 * Turns native key codes into HID usage codes and folds key presses and releases into a keyboard
 * report. The lookup goes through one 256-entry table per platform, built at compile time from
 * short runs. Its result is meant for `applyKey`, which drops the two values that stand for "no
 * key", 0 and 255, and otherwise updates the report together with the list of held keys. That list
 * belongs to the caller and has to stay paired with the same report from call to call, since the
 * report's key slots are rebuilt from it.
 */
#include "input/hidkey.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

namespace Hid {

namespace {

using Table = std::array<uint8_t, 256>;

// One row or a run of rows: native codes first..first+count-1 give HID codes
// hid..hid+count-1.
struct Run
{
    uint8_t first;
    uint8_t hid;
    // Rows that leave the count out map a single code.
    uint8_t count = 1;
};

// Builds a full table in two steps: a filler for every entry, then the runs over it. Where runs
// overlap, the later one wins. The tables are constexpr, so a run reaching past entry 255 fails to
// compile, but a HID code running past 255 would wrap silently.
constexpr Table makeTable(std::initializer_list<Run> runs, uint8_t rest = 255, size_t restFrom = 0)
{
    Table t{};
    // With the defaults every unlisted code becomes 255. With `rest` 0 and `restFrom` 128,
    // unlisted codes 0 to 127 become 255 and those from 128 on become 0.
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = i < restFrom ? 255 : rest;
    // For example {79, KP_7, 3} sets entries 79, 80 and 81 to KP_7, KP_7 + 1 and KP_7 + 2, so a
    // run fits only where both numberings rise in step.
    for (const Run &r : runs)
        for (size_t i = 0; i < r.count; ++i)
            t[r.first + i] = uint8_t(r.hid + i);
    return t;
}

// X11 keycodes: the Linux input event code plus 8.
constexpr Table EVDEV_NATIVE_TO_HID = makeTable({
    {9, KEY_Escape},
    {10, KEY_1, 10},
    {20, KEY_Minus},
    {21, KEY_Equals},
    {22, KEY_Delete},
    {23, KEY_Tab},
    {24, KEY_Q},
    {25, KEY_W},
    {26, KEY_E},
    {27, KEY_R},
    {28, KEY_T},
    {29, KEY_Y},
    {30, KEY_U},
    {31, KEY_I},
    {32, KEY_O},
    {33, KEY_P},
    {34, KEY_LeftBracket},
    {35, KEY_RightBracket},
    {36, KEY_Enter},
    {37, KEY_LeftControl},
    {38, KEY_A},
    {39, KEY_S},
    {40, KEY_D},
    {41, KEY_F},
    {42, KEY_G},
    {43, KEY_H},
    {44, KEY_J},
    {45, KEY_K},
    {46, KEY_L},
    {47, KEY_Semicolon},
    {48, KEY_Quote},
    {49, KEY_Grave},
    {50, KEY_LeftShift},
    {51, KEY_Backslash},
    {52, KEY_Z},
    {53, KEY_X},
    {54, KEY_C},
    {55, KEY_V},
    {56, KEY_B},
    {57, KEY_N},
    {58, KEY_M},
    {59, KEY_Comma},
    {60, KEY_Period},
    {61, KEY_Slash},
    {62, KEY_RightShift},
    {63, KP_Multiply},
    {64, KEY_LeftAlt},
    {65, KEY_Space},
    {66, KEY_CapsLock},
    {67, KEY_F1, 10},
    {77, KP_NumLock},
    {78, KEY_ScrollLock},
    {79, KP_7, 3},
    {82, KP_Subtract},
    {83, KP_4, 3},
    {86, KP_Add},
    {87, KP_1, 3},
    {90, KP_0},
    {91, KP_Point},
    {94, KEY_NonUSBackslash},
    {95, KEY_F11},
    {96, KEY_F12},
    {104, KP_Enter},
    {105, KEY_RightControl},
    {106, KP_Divide},
    {107, KEY_PrintScreen},
    {108, KEY_RightAlt},
    {110, KEY_Home},
    {111, KEY_Up},
    {112, KEY_PageUp},
    {113, KEY_Left},
    {114, KEY_Right},
    {115, KEY_End},
    {116, KEY_Down},
    {117, KEY_PageDown},
    {118, KEY_Insert},
    {119, KEY_DeleteForward},
    {125, KP_Equals},
    {127, KEY_Pause},
    {133, KEY_LeftGUI},
    {134, KEY_RightGUI},
    // The PC context-menu key: Windows targets act on "Keyboard Application",
    // not on "Keyboard Menu".
    {135, KEY_Application},
    {191, KEY_F13, 12},
});

// Windows virtual-key codes.
constexpr Table WIN_NATIVE_TO_HID = makeTable({
    {8, KEY_Delete},
    {9, KEY_Tab},
    {13, KEY_Enter},
    {16, KEY_LeftShift},
    {17, KEY_LeftControl},
    {18, KEY_LeftAlt},
    {19, KEY_Pause},
    {20, KEY_CapsLock},
    {27, KEY_Escape},
    {32, KEY_Space},
    {33, KEY_PageUp},
    {34, KEY_PageDown},
    {35, KEY_End},
    {36, KEY_Home},
    {37, KEY_Left},
    {38, KEY_Up},
    {39, KEY_Right},
    {40, KEY_Down},
    {44, KEY_PrintScreen},
    {45, KEY_Insert},
    {46, KEY_DeleteForward},
    {48, KEY_0},
    {49, KEY_1, 9},
    {65, KEY_A, 26},
    {91, KEY_LeftGUI},
    {92, KEY_RightGUI},
    {93, KEY_Application}, // VK_APPS, the context-menu key
    {96, KP_0},
    {97, KP_1, 9},
    {106, KP_Multiply},
    {107, KP_Add},
    {109, KP_Subtract},
    {110, KP_Point},
    {111, KP_Divide},
    {112, KEY_F1, 12},
    {124, KEY_F13, 12},
    {144, KP_NumLock},
    {145, KEY_ScrollLock},
    {160, KEY_LeftShift},
    {161, KEY_RightShift},
    {162, KEY_LeftControl},
    {163, KEY_RightControl},
    {164, KEY_LeftAlt},
    {165, KEY_RightAlt},
    {186, KEY_Semicolon},
    {187, KEY_Equals},
    {188, KEY_Comma},
    {189, KEY_Minus},
    {190, KEY_Period},
    {191, KEY_Slash},
    {192, KEY_Grave},
    {219, KEY_LeftBracket},
    {220, KEY_Backslash},
    {221, KEY_RightBracket},
    {222, KEY_Quote},
});

// macOS virtual key codes; rows from 128 on are 0, not 255.
constexpr Table MAC_NATIVE_TO_HID = makeTable(
    {
        {0, KEY_A},
        {1, KEY_S},
        {2, KEY_D},
        {3, KEY_F},
        {4, KEY_H},
        {5, KEY_G},
        {6, KEY_Z},
        {7, KEY_X},
        {8, KEY_C},
        {9, KEY_V},
        {11, KEY_B},
        {12, KEY_Q},
        {13, KEY_W},
        {14, KEY_E},
        {15, KEY_R},
        {16, KEY_Y},
        {17, KEY_T},
        {18, KEY_1, 4},
        {22, KEY_6},
        {23, KEY_5},
        {24, KEY_Equals},
        {25, KEY_9},
        {26, KEY_7},
        {27, KEY_Minus},
        {28, KEY_8},
        {29, KEY_0},
        {30, KEY_RightBracket},
        {31, KEY_O},
        {32, KEY_U},
        {33, KEY_LeftBracket},
        {34, KEY_I},
        {35, KEY_P},
        {36, KEY_Enter},
        {37, KEY_L},
        {38, KEY_J},
        {39, KEY_Quote},
        {40, KEY_K},
        {41, KEY_Semicolon},
        {42, KEY_Backslash},
        {43, KEY_Comma},
        {44, KEY_Slash},
        {45, KEY_N},
        {46, KEY_M},
        {47, KEY_Period},
        {48, KEY_Tab},
        {49, KEY_Space},
        {50, KEY_Grave},
        {51, KEY_Delete},
        {53, KEY_Escape},
        {54, KEY_RightGUI},
        {55, KEY_LeftGUI},
        {56, KEY_LeftShift},
        {57, KEY_CapsLock},
        {58, KEY_LeftAlt},
        {59, KEY_LeftControl},
        {60, KEY_RightShift},
        {61, KEY_RightAlt},
        {62, KEY_RightControl},
        {64, KEY_F17},
        {65, KP_Point},
        {67, KP_Multiply},
        {69, KP_Add},
        {71, KP_NumLock},
        {75, KP_Divide},
        {76, KP_Enter},
        {78, KP_Subtract},
        {79, KEY_F18},
        {80, KEY_F19},
        {81, KP_Equals},
        {82, KP_0},
        {83, KP_1, 7},
        {90, KEY_F20},
        {91, KP_8},
        {92, KP_9},
        {96, KEY_F5},
        {97, KEY_F6},
        {98, KEY_F7},
        {99, KEY_F3},
        {100, KEY_F8},
        {101, KEY_F9},
        {103, KEY_F11},
        {105, KEY_F13},
        {106, KEY_F16},
        {107, KEY_F14},
        {109, KEY_F10},
        {111, KEY_F12},
        {113, KEY_F15},
        {114, KEY_Help},
        {115, KEY_Home},
        {116, KEY_PageUp},
        {117, KEY_DeleteForward},
        {118, KEY_F4},
        {119, KEY_End},
        {120, KEY_F2},
        {121, KEY_PageDown},
        {122, KEY_F1},
        {123, KEY_Left},
        {124, KEY_Right},
        {125, KEY_Down},
        {126, KEY_Up},
    },
    0, 128);

// The names are those Qt gives its platform plugins, matched exactly and in lower case. Any other
// name, "wayland" for instance, has no table, and the caller has to handle the null.
const Table *tableFor(const std::string &platform)
{
    if (platform == "xcb")
        return &EVDEV_NATIVE_TO_HID;
    if (platform == "windows")
        return &WIN_NATIVE_TO_HID;
    if (platform == "cocoa")
        return &MAC_NATIVE_TO_HID;
    return nullptr;
}

// Sets or clears one modifier in the report's first byte, which is copied out, changed and copied
// back whole. `code` must be one of the eight modifier codes starting at KEY_LeftControl; a lower
// or higher one would give a meaningless shift. `applyKey` checks this with isModifier first.
void setModifier(KvmKeyboardReport &r, uint8_t code, bool on)
{
    uint8_t byte = 0;
    std::memcpy(&byte, &r, 1);
    // The bit number is the distance from KEY_LeftControl: KEY_LeftShift is the next code, so it
    // gives 1 << 1, mask 0x02.
    const auto bit = uint8_t(1u << (code - KEY_LeftControl));
    byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    std::memcpy(&r, &byte, 1);
}

} // namespace

uint8_t nativeToHid(const std::string &platform, uint32_t nativeCode)
{
    const Table *table = tableFor(platform);
    // Native codes are 32 bits wide while the tables end at 255, so larger ones are turned away
    // before the lookup. Native code 0 is let through because it is a real key on macOS, KEY_A.
    if (!table || nativeCode >= table->size())
        return 0;
    // This may be 255 for a code the table does not list, so callers have to treat both 0 and 255
    // as no key.
    return (*table)[nativeCode];
}

// Applies one press or release and returns whether the report changed, so that a caller can skip
// sending an identical one. `keys` holds the non-modifier keys that are down, in the order they
// were pressed, and may change even when the result is false.
bool applyKey(KvmKeyboardReport &report, std::deque<uint8_t> &keys, uint8_t code, bool press)
{
    if (code == 0 || code == 255)
        return false;
    // The work is done on a copy, so the old report stays at hand for the comparison at the end.
    KvmKeyboardReport next = report;
    if (isModifier(code)) {
        setModifier(next, code, press);
    } else {
        // A repeated press finds its code already listed and a stray release finds none; both
        // leave the list alone, so auto-repeat adds no duplicates.
        const auto it = std::find(keys.begin(), keys.end(), code);
        if (press && it == keys.end())
            keys.push_back(code);
        else if (!press && it != keys.end())
            keys.erase(it);
        // Slots are cleared first, or a released key would linger in the last one when the list
        // gets shorter.
        std::fill(std::begin(next.keys), std::end(next.keys), uint8_t(0));
        // The report has room for the six keys held longest. With six down, a seventh press joins
        // the list but leaves the report as it was, so the result is false; once one of the first
        // six is released, the seventh moves up into the report.
        std::copy_n(keys.begin(), std::min<size_t>(6, keys.size()), next.keys);
    }
    next.reserved = 0;
    // The raw bytes are compared, modifiers, reserved byte and key slots alike, so a change of
    // order among the slots counts as a change too.
    if (std::memcmp(&next, &report, sizeof next) == 0)
        return false;
    report = next;
    return true;
}

} // namespace Hid

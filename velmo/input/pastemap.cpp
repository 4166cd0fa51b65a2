/*
 * Turns text into keystrokes in two stages. plan() walks the code points, folds line ends and asks
 * a callback for the keys of each character, listing those it refuses; the one-argument form
 * supplies usKey() as that callback. reports() then expands the keys into press and release
 * reports built by reportOf(). Nothing is kept between calls.
 */
#include "input/pastemap.h"

#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace paste {

namespace {

// The US layout's keys that give a different character with Shift, other
// than letters: unshifted, shifted.
struct SymbolKey
{
    char plain;
    char shifted;
    Hid::HidKey key;
};

constexpr SymbolKey kSymbolKeys[] = {
    {'1', '!', Hid::KEY_1},           {'2', '@', Hid::KEY_2},
    {'3', '#', Hid::KEY_3},           {'4', '$', Hid::KEY_4},
    {'5', '%', Hid::KEY_5},           {'6', '^', Hid::KEY_6},
    {'7', '&', Hid::KEY_7},           {'8', '*', Hid::KEY_8},
    {'9', '(', Hid::KEY_9},           {'0', ')', Hid::KEY_0},
    {'-', '_', Hid::KEY_Minus},       {'=', '+', Hid::KEY_Equals},
    {'[', '{', Hid::KEY_LeftBracket}, {']', '}', Hid::KEY_RightBracket},
    {'\\', '|', Hid::KEY_Backslash},  {';', ':', Hid::KEY_Semicolon},
    {'\'', '"', Hid::KEY_Quote},      {'`', '~', Hid::KEY_Grave},
    {',', '<', Hid::KEY_Comma},       {'.', '>', Hid::KEY_Period},
    {'/', '?', Hid::KEY_Slash},
};

// Left Shift's and Right Alt's (AltGr's) bits in the modifier byte.
constexpr uint8_t kLeftShift = 0x02;
constexpr uint8_t kRightAlt = 0x40;

KvmKeyboardReport reportOf(uint8_t modifiers, uint8_t key)
{
    KvmKeyboardReport r{};
    // The modifier bits are the report's first byte, so the mask is copied over it whole.
    std::memcpy(&r, &modifiers, 1);
    r.keys[0] = key;
    return r;
}

} // namespace

std::optional<Key> usKey(char32_t c)
{
    // Letter codes run in alphabetical order: 'c' gives 4 + 2 = 6, KEY_C.
    if (c >= 'a' && c <= 'z')
        return Key{Hid::HidKey(Hid::KEY_A + (c - 'a')), false};
    if (c >= 'A' && c <= 'Z')
        return Key{Hid::HidKey(Hid::KEY_A + (c - 'A')), true};
    switch (c) {
    case ' ':
        return Key{Hid::KEY_Space, false};
    case '\n':
        return Key{Hid::KEY_Enter, false};
    case '\t':
        return Key{Hid::KEY_Tab, false};
    default:
        break;
    }
    for (const SymbolKey &s : kSymbolKeys) {
        if (c == char32_t(s.plain))
            return Key{s.key, false};
        if (c == char32_t(s.shifted))
            return Key{s.key, true};
    }
    return std::nullopt;
}

Plan plan(const std::u32string &text,
          const std::function<bool(char32_t c, std::vector<Key> &keys)> &keysOf)
{
    Plan p;
    // A clipboard can hold hundreds of thousands of distinct untypable
    // characters: a search of the list for each would freeze the window.
    std::unordered_set<char32_t> seen;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == '\r') {
            // Skipping the '\n' makes the pair one Enter, while "\r\r" still gives two.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            c = '\n';
        }
        // keysOf must run first, for every character, because it appends to p.keys. Only a refused
        // character reaches the set, and insert() reports true on its first appearance alone.
        if (!keysOf(c, p.keys) && seen.insert(c).second)
            p.unsupported.push_back(c);
    }
    return p;
}

Plan plan(const std::u32string &text)
{
    return plan(text, [](char32_t c, std::vector<Key> &keys) {
        const std::optional<Key> k = usKey(c);
        if (k)
            keys.push_back(*k);
        return k.has_value();
    });
}

std::vector<KvmKeyboardReport> reports(const std::vector<Key> &keys)
{
    std::vector<KvmKeyboardReport> out;
    // Upper bound: a key with modifiers makes three reports, a plain one two.
    out.reserve(keys.size() * 3);
    for (const Key &k : keys) {
        // 'A' yields 0x02 alone, 0x02 with key 4, then an empty report; Shift and AltGr together
        // give 0x42.
        const uint8_t modifiers = uint8_t((k.shift ? kLeftShift : 0) | (k.altGr ? kRightAlt : 0));
        if (modifiers != 0)
            out.push_back(reportOf(modifiers, 0));
        out.push_back(reportOf(modifiers, k.key));
        out.push_back(KvmKeyboardReport{});
    }
    return out;
}

} // namespace paste

// Text as the keys of a US-layout keyboard: which key (and whether Shift)
// types each character, and the keyboard reports that type a run of keys.
//
// The target decides what a key means by its own layout, so the text can
// only be typed as what a US keyboard's keys produce; the caller names
// anything else to the user before a key is sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KvmReports.h"
#include "input/hidkey.h"

namespace paste {

// One key, with or without Shift; on layouts with a third level (input/
// xkblayout.h) also with or without AltGr (Right Alt), which the US layout
// never needs.
struct Key
{
    Hid::HidKey key;
    bool shift;
    bool altGr = false;

    bool operator==(const Key &o) const
    {
        return key == o.key && shift == o.shift && altGr == o.altGr;
    }
};

// The key that types `c` on a US-layout target: the 95 printable ASCII
// characters, '\n' (Enter) and '\t' (Tab). None for anything else,
// '\r' included (plan() folds line ends).
std::optional<Key> usKey(char32_t c);

struct Plan
{
    std::vector<Key> keys; // what can be typed, in text order
    // Characters no key types, each once, in order of first appearance.
    std::vector<char32_t> unsupported;
};

// The keys for `text`, given as code points. "\r\n" and a lone '\r' are
// each one Enter: a line end, whichever convention the text came with.
Plan plan(const std::u32string &text);

// The same for any layout: keysOf(c) appends the keys that type c to `keys`
// and returns false when none does. Line ends are folded as above, and
// untypable characters are listed once each, in linear time.
Plan plan(const std::u32string &text,
          const std::function<bool(char32_t c, std::vector<Key> &keys)> &keysOf);

// The reports that type `keys`: for each key, its modifiers alone first when
// it needs any (so the target sees Shift or AltGr before the key), then the
// key, then
// nothing held. Every key ends released, so stopping between any two reports
// leaves at most the last key down, and a repeated character is two presses.
std::vector<KvmKeyboardReport> reports(const std::vector<Key> &keys);

} // namespace paste

// Text as the keys of the target's keyboard layout, read from the layout's
// XKB keymap (libxkbcommon and the system's xkeyboard-config data).
//
// Keys go to the device as physical positions; the target's own layout turns
// them into characters. So for each character this finds the position and
// level that produce it on the named layout: plain, Shift, AltGr (level 3) or
// Shift+AltGr, then a dead key followed by a base key (é on a layout with a
// dead acute), and only then calls it untypable.
//
// Plain C++: no Qt. Any thread; a Layout is immutable once made.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/pastemap.h"

namespace paste {

// A layout as setxkbmap writes it: "de", "us(intl)", "ch(fr)".
struct LayoutName
{
    std::string layout;
    std::string variant;

    // Back to the setxkbmap form.
    std::string text() const;
};

// "de" → {de, ""}; "us(intl)" → {us, intl}; surrounding blanks are ignored.
// None for anything else ("", "us(", "a b", "us(intl)x").
std::optional<LayoutName> parseLayoutName(const std::string &text);

// The host's own layout from the X server's record of how its keymap was
// made (the root window's _XKB_RULES_NAMES: rules, model, layout, variant and
// options, each ended by a NUL): its first layout with that layout's variant
// ("de,us" with ",intl" gives de). None when the record names no layout.
std::optional<LayoutName> layoutFromRulesNames(const std::string &record);

// One layout or variant the system's XKB data offers.
struct LayoutChoice
{
    std::string name;        // setxkbmap's form: "de", "de(nodeadkeys)"
    std::string description; // "German", "German (no dead keys)"
};

// The layouts and variants of an xkeyboard-config rules list (rules/evdev.lst
// or base.lst), in the list's order, each variant after its layout.
std::vector<LayoutChoice> readLayoutList(std::istream &in);

class Layout
{
public:
    // The keymap of `name` compiled from the XKB data under `xkbRoot` (empty:
    // libxkbcommon's default, /usr/share/X11/xkb), with the evdev rules and a
    // pc105 keyboard; dead-key sequences come from the compose table of
    // en_US.UTF-8. Null when the name is malformed or the data has no such
    // layout, so a typo is not silently typed as US.
    static std::unique_ptr<Layout> load(const std::string &name, const std::string &xkbRoot = {});

    const std::string &name() const { return m_name; }

    // The keys that type `c`, in order (one, or a dead key and a base key).
    // '\n' is Enter and '\t' Tab on every layout. Empty when none do.
    std::vector<Key> keysFor(char32_t c) const;

    // As paste::plan(), on this layout: line ends folded into one Enter,
    // untypable characters listed once each in order of first appearance.
    Plan plan(const std::u32string &text) const;

private:
    Layout() = default;

    std::string m_name;
    std::map<char32_t, std::vector<Key>> m_keys;
};

} // namespace paste

#include "input/xkblayout.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>

#include "input/hidkey.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

namespace paste {

namespace {

struct ContextFree
{
    void operator()(xkb_context *c) const { xkb_context_unref(c); }
};
struct KeymapFree
{
    void operator()(xkb_keymap *k) const { xkb_keymap_unref(k); }
};
struct StateFree
{
    void operator()(xkb_state *s) const { xkb_state_unref(s); }
};
struct ComposeTableFree
{
    void operator()(xkb_compose_table *t) const { xkb_compose_table_unref(t); }
};
struct ComposeStateFree
{
    void operator()(xkb_compose_state *s) const { xkb_compose_state_unref(s); }
};

// XKB keycodes of the evdev keymaps are the kernel's key codes plus 8, which
// is also what X11 calls a keycode: the view's table turns them into HID
// usages.
constexpr xkb_keycode_t kLeftShiftCode = 50; // <LFSH>
constexpr xkb_keycode_t kRightAltCode = 108; // <RALT>, AltGr where a layout has one
// <LSGT>, the key beside Left Shift on ISO keyboards. A US target may lack it
// (ANSI) or read it as backslash, so it is the last place to look for a
// character that another key also types ('<' on us).
constexpr xkb_keycode_t kIsoExtraCode = 94;

bool nameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool keypad(uint8_t hid)
{
    // Keypad keys type their characters only with Num Lock on, which the
    // target's state decides; the main block's keys do not depend on it.
    return hid >= Hid::KP_NumLock && hid <= Hid::KP_Point;
}

bool deadKeysym(xkb_keysym_t sym)
{
    return sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_longsolidusoverlay;
}

// The single code point of a UTF-8 string; none for anything else.
std::optional<char32_t> singleCodePoint(const char *s, int length)
{
    if (length <= 0)
        return std::nullopt;
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    int size = 0;
    char32_t c = 0;
    if (u[0] < 0x80) {
        size = 1;
        c = u[0];
    } else if ((u[0] & 0xe0) == 0xc0) {
        size = 2;
        c = u[0] & 0x1fu;
    } else if ((u[0] & 0xf0) == 0xe0) {
        size = 3;
        c = u[0] & 0x0fu;
    } else if ((u[0] & 0xf8) == 0xf0) {
        size = 4;
        c = u[0] & 0x07u;
    } else {
        return std::nullopt;
    }
    if (size != length)
        return std::nullopt;
    for (int i = 1; i < size; ++i) {
        if ((u[i] & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (u[i] & 0x3fu);
    }
    return c;
}

// A key at a level, and what it gives there.
struct Found
{
    Key key;
    xkb_keysym_t sym;
};

} // namespace

std::string LayoutName::text() const
{
    return variant.empty() ? layout : layout + "(" + variant + ")";
}

std::optional<LayoutName> parseLayoutName(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    const std::size_t last = text.find_last_not_of(" \t");
    const std::string s = text.substr(first, last - first + 1);
    LayoutName n;
    const std::size_t open = s.find('(');
    n.layout = s.substr(0, open);
    if (open != std::string::npos) {
        if (s.back() != ')' || s.size() < open + 3)
            return std::nullopt;
        n.variant = s.substr(open + 1, s.size() - open - 2);
    }
    if (n.layout.empty() || !std::all_of(n.layout.begin(), n.layout.end(), nameChar) ||
        !std::all_of(n.variant.begin(), n.variant.end(), nameChar))
        return std::nullopt;
    return n;
}

std::optional<LayoutName> layoutFromRulesNames(const std::string &record)
{
    std::vector<std::string> fields;
    std::istringstream in(record);
    for (std::string field; std::getline(in, field, '\0');)
        fields.push_back(field);
    if (fields.size() < 3)
        return std::nullopt;
    const std::string layout = fields[2].substr(0, fields[2].find(','));
    const std::string variant =
        fields.size() > 3 ? fields[3].substr(0, fields[3].find(',')) : std::string();
    return parseLayoutName(variant.empty() ? layout : layout + "(" + variant + ")");
}

std::vector<LayoutChoice> readLayoutList(std::istream &in)
{
    // "! layout" lines "  de              German", then "! variant" lines
    // "  nodeadkeys      de: German (no dead keys)".
    std::vector<LayoutChoice> layouts;
    std::vector<LayoutChoice> variants;
    std::vector<std::string> variantOf;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("! ", 0) == 0) {
            section = line.substr(2);
            continue;
        }
        if (section != "layout" && section != "variant")
            continue;
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name))
            continue;
        std::string rest;
        std::getline(fields >> std::ws, rest);
        if (section == "layout") {
            layouts.push_back({name, rest});
            continue;
        }
        const std::size_t colon = rest.find(": ");
        if (colon == std::string::npos)
            continue;
        variantOf.push_back(rest.substr(0, colon));
        variants.push_back({rest.substr(0, colon) + "(" + name + ")", rest.substr(colon + 2)});
    }
    std::vector<LayoutChoice> out;
    for (const LayoutChoice &l : layouts) {
        out.push_back(l);
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (variantOf[i] == l.name)
                out.push_back(variants[i]);
    }
    return out;
}

std::unique_ptr<Layout> Layout::load(const std::string &name, const std::string &xkbRoot)
{
    const std::optional<LayoutName> parsed = parseLayoutName(name);
    if (!parsed)
        return nullptr;

    // Only what the caller names counts: not XKB_DEFAULT_LAYOUT and friends
    // from the environment, which describe the host.
    const auto flags =
        xkbRoot.empty()
            ? XKB_CONTEXT_NO_ENVIRONMENT_NAMES
            : xkb_context_flags(XKB_CONTEXT_NO_ENVIRONMENT_NAMES | XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(flags));
    if (!context)
        return nullptr;
    // A layout the data does not know is an answer (null), not a message.
    xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
    if (!xkbRoot.empty() && !xkb_context_include_path_append(context.get(), xkbRoot.c_str()))
        return nullptr;

    const xkb_rule_names names{"evdev", "pc105", parsed->layout.c_str(), parsed->variant.c_str(),
                               ""};
    std::unique_ptr<xkb_keymap, KeymapFree> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return nullptr;

    std::unique_ptr<Layout> layout(new Layout);
    layout->m_name = parsed->text();

    std::vector<xkb_keycode_t> mainCodes;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap.get());
         kc <= xkb_keymap_max_keycode(keymap.get()) && kc < 256; ++kc)
        if (kc != kIsoExtraCode)
            mainCodes.push_back(kc);
    const std::vector<xkb_keycode_t> isoCodes{kIsoExtraCode};
    // Fewest modifiers first, so a character any level gives comes from the
    // plainest one, with the ISO extra key after Shift on the other keys ('<'
    // is Shift+comma on us) but before AltGr ('\\' is that key on gb, not
    // AltGr+minus, which Windows' gb does not have). Inside a step, the order
    // of the key codes decides.
    struct Pass
    {
        const std::vector<xkb_keycode_t> &codes;
        bool altGr;
    };
    const Pass passes[] = {
        {mainCodes, false}, {isoCodes, false}, {mainCodes, true}, {isoCodes, true}};

    bool hasLevel3 = false;
    {
        std::unique_ptr<xkb_state, StateFree> plain(xkb_state_new(keymap.get()));
        hasLevel3 = plain && xkb_state_key_get_one_sym(plain.get(), kRightAltCode) ==
                                 XKB_KEY_ISO_Level3_Shift;
    }

    std::vector<Found> direct;
    std::vector<Found> dead;
    for (const Pass &pass : passes) {
        if (pass.altGr && !hasLevel3)
            break;
        const bool altGr = pass.altGr;
        for (const bool shift : {false, true}) {
            std::unique_ptr<xkb_state, StateFree> state(xkb_state_new(keymap.get()));
            if (!state)
                return nullptr;
            if (shift)
                xkb_state_update_key(state.get(), kLeftShiftCode, XKB_KEY_DOWN);
            if (altGr)
                xkb_state_update_key(state.get(), kRightAltCode, XKB_KEY_DOWN);
            for (const xkb_keycode_t kc : pass.codes) {
                const uint8_t hid = Hid::nativeToHid("xcb", kc);
                if (hid == 0 || hid == 255 || Hid::isModifier(hid) || keypad(hid))
                    continue;
                const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), kc);
                if (sym == XKB_KEY_NoSymbol)
                    continue;
                const Key key{Hid::HidKey(hid), shift, altGr};
                if (deadKeysym(sym)) {
                    if (std::none_of(dead.begin(), dead.end(),
                                     [sym](const Found &f) { return f.sym == sym; }))
                        dead.push_back({key, sym});
                    continue;
                }
                const char32_t c = xkb_state_key_get_utf32(state.get(), kc);
                // Control characters (Return's CR, Backspace, Escape, Delete)
                // are keys, not text: only '\n' and '\t' type, below.
                if (c < 0x20 || c == 0x7f)
                    continue;
                if (layout->m_keys.emplace(c, std::vector<Key>{key}).second)
                    direct.push_back({key, sym});
            }
        }
    }
    layout->m_keys[U'\n'] = {Key{Hid::KEY_Enter, false}};
    layout->m_keys[U'\t'] = {Key{Hid::KEY_Tab, false}};

    // A dead key, then a base key: what the two compose to, for characters
    // no single key gives. The host's compose table for the sequences, as
    // the target's desktop uses the same rules.
    if (dead.empty())
        return layout;
    std::unique_ptr<xkb_compose_table, ComposeTableFree> table(xkb_compose_table_new_from_locale(
        context.get(), "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS));
    if (!table)
        return layout;
    std::unique_ptr<xkb_compose_state, ComposeStateFree> compose(
        xkb_compose_state_new(table.get(), XKB_COMPOSE_STATE_NO_FLAGS));
    if (!compose)
        return layout;
    for (const Found &d : dead) {
        for (const Found &base : direct) {
            xkb_compose_state_reset(compose.get());
            xkb_compose_state_feed(compose.get(), d.sym);
            xkb_compose_state_feed(compose.get(), base.sym);
            if (xkb_compose_state_get_status(compose.get()) != XKB_COMPOSE_COMPOSED)
                continue;
            char utf8[16];
            const int length = xkb_compose_state_get_utf8(compose.get(), utf8, sizeof utf8);
            const std::optional<char32_t> c = singleCodePoint(utf8, length);
            if (c && *c >= 0x20)
                layout->m_keys.emplace(*c, std::vector<Key>{d.key, base.key});
        }
    }
    return layout;
}

std::vector<Key> Layout::keysFor(char32_t c) const
{
    const auto it = m_keys.find(c);
    return it == m_keys.end() ? std::vector<Key>() : it->second;
}

Plan Layout::plan(const std::u32string &text) const
{
    return paste::plan(text, [this](char32_t c, std::vector<Key> &keys) {
        const auto it = m_keys.find(c);
        if (it == m_keys.end())
            return false;
        keys.insert(keys.end(), it->second.begin(), it->second.end());
        return true;
    });
}

} // namespace paste

// The paste map of XKB layouts, against the system's xkeyboard-config data:
// which physical keys, at which level, type each character on us, de, fr, gb
// and us(intl), dead keys included, and the reports for a line of them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/pastemap.h"
#include "input/xkblayout.h"

namespace {

// A key as the tables below write it: the HID usage in hex, "+S" for Shift,
// "+G" for AltGr ("14+G": AltGr and the key at Q's place).
std::string keyText(const paste::Key &k)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x%s%s", unsigned(k.key), k.shift ? "+S" : "",
                  k.altGr ? "+G" : "");
    return buf;
}

std::string keysText(const std::vector<paste::Key> &keys)
{
    std::string out;
    for (const paste::Key &k : keys)
        out += (out.empty() ? "" : " ") + keyText(k);
    return out;
}

std::string reportText(const KvmKeyboardReport &r)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &r, b.size());
    char buf[4];
    std::string out;
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%02x", v);
        out += buf;
    }
    return out;
}

const paste::Layout &layout(const std::string &name)
{
    static std::vector<std::unique_ptr<paste::Layout>> loaded;
    for (const auto &l : loaded)
        if (l->name() == name)
            return *l;
    std::unique_ptr<paste::Layout> l = paste::Layout::load(name);
    if (!l) {
        ADD_FAILURE() << "no keymap for " << name << " (is xkb-data installed?)";
        l = paste::Layout::load("us");
    }
    loaded.push_back(std::move(l));
    return *loaded.back();
}

struct CharCase
{
    const char *layout;
    char32_t c;
    const char *keys; // "" when the layout cannot type it
};

void PrintTo(const CharCase &c, std::ostream *os)
{
    *os << c.layout << " U+" << std::hex << unsigned(c.c);
}

class LayoutKeys : public testing::TestWithParam<CharCase>
{
};

// Catches characters taken from the US positions on another layout (z and y
// swapped on de, a and q on fr), a level not found or the wrong modifier for
// it (AltGr for Shift, Shift+AltGr as AltGr), a dead key sent without its base
// key or after it, a dead key used where one key types the character, the
// ISO key beside Left Shift preferred to Shift on us, a keypad key where the
// main block has one, and characters made up on layouts that do not have them.
TEST_P(LayoutKeys, TypesEachCharacterWithTheLayoutsKeys)
{
    const CharCase &c = GetParam();
    EXPECT_EQ(keysText(layout(c.layout).keysFor(c.c)), std::string(c.keys));
}

INSTANTIATE_TEST_SUITE_P(
    Characters, LayoutKeys,
    testing::Values(
        // us: what the built-in US map types, and nothing beyond.
        CharCase{"us", U'z', "1d"}, CharCase{"us", U'Z', "1d+S"}, CharCase{"us", U'@', "1f+S"},
        CharCase{"us", U'<', "36+S"}, CharCase{"us", U'*', "25+S"}, CharCase{"us", U'\n', "28"},
        CharCase{"us", U'\t', "2b"}, CharCase{"us", U'\u00e4', ""}, CharCase{"us", U'\u00e9', ""},
        CharCase{"us", U'\u20ac', ""}, CharCase{"us", U'\u00df', ""}, CharCase{"us", U'\b', ""},
        CharCase{"us", U'\x1b', ""},
        // de: QWERTZ, AltGr, Shift+AltGr, and dead keys.
        CharCase{"de", U'z', "1c"}, CharCase{"de", U'y', "1d"}, CharCase{"de", U'@', "14+G"},
        CharCase{"de", U'\u00e4', "34"}, CharCase{"de", U'\u00c4', "34+S"},
        CharCase{"de", U'\u00e9', "2e 08"}, CharCase{"de", U'\u00ea', "35 08"},
        CharCase{"de", U'^', "35 2c"}, CharCase{"de", U'\u20ac', "08+G"},
        CharCase{"de", U'\u00df', "2d"}, CharCase{"de", U'<', "64"}, CharCase{"de", U'|', "64+G"},
        CharCase{"de", U'\u215b', "1f+S+G"}, CharCase{"de", U'*', "30+S"},
        // fr: AZERTY, digits with Shift, a dead circumflex and diaeresis.
        CharCase{"fr", U'a', "14"}, CharCase{"fr", U'q', "04"}, CharCase{"fr", U'z', "1a"},
        CharCase{"fr", U'1', "1e+S"}, CharCase{"fr", U'\u00e9', "1f"}, CharCase{"fr", U'@', "27+G"},
        CharCase{"fr", U'\u00ea', "2f 08"}, CharCase{"fr", U'\u00e4', "2f+S 14"},
        CharCase{"fr", U'\u20ac', "08+G"},
        // gb: the pound on 3, @ and " swapped, the ISO key for backslash.
        CharCase{"gb", U'\u00a3', "20+S"}, CharCase{"gb", U'@', "34+S"},
        CharCase{"gb", U'"', "1f+S"}, CharCase{"gb", U'#', "31"}, CharCase{"gb", U'\\', "64"},
        CharCase{"gb", U'|', "64+S"}, CharCase{"gb", U'\u20ac', "21+G"},
        // us(intl): AltGr letters, and dead keys on the US positions.
        CharCase{"us(intl)", U'\u00e9', "08+G"}, CharCase{"us(intl)", U'\u00e4', "14+G"},
        CharCase{"us(intl)", U'\u00ea', "23+S 08"}, CharCase{"us(intl)", U'\u00f1', "11+G"},
        CharCase{"us(intl)", U'\u00e3', "35+S 04"}, CharCase{"us(intl)", U'\u20ac', "22+G"}));

// The layout `us` read from XKB types every character the built-in US map
// types with the same key: the two must not disagree about the default.
TEST(XkbLayout, UsAgreesWithTheBuiltInUsMap)
{
    const paste::Layout &us = layout("us");
    for (char32_t c = 0; c < 0x80; ++c) {
        const std::optional<paste::Key> builtIn = paste::usKey(c);
        const std::vector<paste::Key> keys = us.keysFor(c);
        if (c == '\r') // folded into '\n' before either is asked
            continue;
        EXPECT_EQ(keysText(keys), builtIn ? keyText(*builtIn) : std::string())
            << "U+" << std::hex << unsigned(c);
    }
}

// Catches a dead key and its base key merged into one report or sent in the
// wrong order, AltGr sent as Left Alt or after its key, a modifier left held
// into the next key, a CRLF typed as two Enters, and an untypable character
// listed twice or not in the order it first appears.
TEST(XkbLayout, ALineWithEveryLevelAndADeadKeyBecomesTheseReports)
{
    const paste::Plan plan = layout("de").plan(U"zY@\u215b\u00e9\r\n\u0416\u00e9\u0416");
    std::vector<std::string> got;
    for (const KvmKeyboardReport &r : paste::reports(plan.keys))
        got.push_back(reportText(r));
    const std::vector<std::string> want = {
        "00001c0000000000", "0000000000000000",                     // z (Y's place)
        "0200000000000000", "02001d0000000000", "0000000000000000", // Y (Z's place)
        "4000000000000000", "4000140000000000", "0000000000000000", // @: AltGr+Q
        "4200000000000000", "42001f0000000000", "0000000000000000", // ⅛: Shift+AltGr+2
        "00002e0000000000", "0000000000000000",                     // dead acute ...
        "0000080000000000", "0000000000000000",                     // ... then e
        "0000280000000000", "0000000000000000",                     // one Enter
        "00002e0000000000", "0000000000000000",                     // é again
        "0000080000000000", "0000000000000000",
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(plan.unsupported, std::vector<char32_t>{U'\u0416'});
}

struct NameCase
{
    const char *text;
    const char *layout; // nullptr: not a layout name
    const char *variant;
};

// Catches names setxkbmap would not write taken as layouts, a variant lost
// or kept with its parentheses, and the name not written back the same way.
// Catches a layout's plan that searches its list of untypable characters
// for each one (the window froze for seconds on a large clipboard): a quarter
// of a million distinct characters no German key types, each twice, listed
// once each in order, the typable ones around them kept.
TEST(XkbLayout, ManyDistinctUntypableCharactersAreListedOnce)
{
    const paste::Layout &de = layout("de");
    std::u32string text = U"z";
    std::vector<char32_t> expected;
    for (char32_t c = 0x4E00; c < 0x4E00 + 0x3C000 && c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        expected.push_back(c);
    }
    text.append(expected.begin(), expected.end());
    text.append(expected.begin(), expected.end());
    text.push_back(U'y');
    const paste::Plan p = de.plan(text);
    EXPECT_EQ(p.unsupported, expected);
    EXPECT_EQ(p.keys.size(), 2u);
}

TEST(XkbLayout, ReadsLayoutNamesAsSetxkbmapWritesThem)
{
    const NameCase cases[] = {
        {"de", "de", ""},
        {"us(intl)", "us", "intl"},
        {" ch(fr) ", "ch", "fr"},
        {"us(alt-intl)", "us", "alt-intl"},
        {"", nullptr, nullptr},
        {"us(", nullptr, nullptr},
        {"us()", nullptr, nullptr},
        {"a b", nullptr, nullptr},
        {"us(intl)x", nullptr, nullptr},
        {"(intl)", nullptr, nullptr},
        {"de,fr", nullptr, nullptr},
    };
    for (const NameCase &c : cases) {
        const std::optional<paste::LayoutName> n = paste::parseLayoutName(c.text);
        if (!c.layout) {
            EXPECT_FALSE(n) << '"' << c.text << '"';
            continue;
        }
        ASSERT_TRUE(n) << '"' << c.text << '"';
        EXPECT_EQ(n->layout, c.layout);
        EXPECT_EQ(n->variant, c.variant);
        const std::string trimmed = std::string(c.text).substr(c.text[0] == ' ' ? 1 : 0);
        EXPECT_EQ(n->text() + (c.text[0] == ' ' ? " " : ""), trimmed);
    }
}

// A layout or variant the data does not have is refused, not typed as US;
// the ones it has load under their own names.
TEST(XkbLayout, LoadsOnlyLayoutsTheDataHas)
{
    EXPECT_FALSE(paste::Layout::load("nosuchlayout"));
    EXPECT_FALSE(paste::Layout::load("us(nosuchvariant)"));
    EXPECT_FALSE(paste::Layout::load("us("));
    EXPECT_FALSE(paste::Layout::load("us", "/nonexistent-xkb-root"));
    for (const char *name : {"us", "de", "fr", "gb", "us(intl)", "ch(fr)"}) {
        const std::unique_ptr<paste::Layout> l = paste::Layout::load(name);
        ASSERT_TRUE(l) << name;
        EXPECT_EQ(l->name(), name);
    }
}

// Catches a variant listed as a layout or under the wrong one, a description
// cut at its first blank, another section's lines taken for layouts, and the
// host's second layout or its variant taken for the first.
TEST(XkbLayout, ReadsTheLayoutListAndTheHostsLayout)
{
    std::istringstream list("! model\n  pc105           Generic 105-key PC\n\n"
                            "! layout\n  us              English (US)\n"
                            "  de              German\n\n"
                            "! variant\n  intl            us: English (US, intl., with dead keys)\n"
                            "  nodeadkeys      de: German (no dead keys)\n\n"
                            "! option\n  grp             Switching to another layout\n");
    std::string got;
    for (const paste::LayoutChoice &c : paste::readLayoutList(list))
        got += c.name + "=" + c.description + ";";
    EXPECT_EQ(got, "us=English (US);us(intl)=English (US, intl., with dead keys);de=German;"
                   "de(nodeadkeys)=German (no dead keys);");

    // The system's own list has the layouts this test types with.
    std::ifstream evdev("/usr/share/X11/xkb/rules/evdev.lst");
    if (evdev) {
        std::vector<std::string> names;
        for (const paste::LayoutChoice &c : paste::readLayoutList(evdev))
            names.push_back(c.name);
        for (const char *name : {"us", "de", "fr", "gb", "us(intl)", "ch(fr)"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }

    using namespace std::string_literals;
    const struct
    {
        std::string record;
        const char *layout;
    } hosts[] = {
        {"evdev\0pc105\0us\0\0\0"s, "us"},
        {"evdev\0pc105\0de,us\0nodeadkeys,\0grp:alt_shift_toggle\0"s, "de(nodeadkeys)"},
        {"evdev\0pc105\0us,de\0,nodeadkeys\0\0"s, "us"},
        {"evdev\0pc105\0ch\0fr\0"s, "ch(fr)"},
        {"evdev\0pc105\0\0\0\0"s, nullptr},
        {""s, nullptr},
    };
    for (const auto &h : hosts) {
        const std::optional<paste::LayoutName> n = paste::layoutFromRulesNames(h.record);
        EXPECT_EQ(n ? n->text() : std::string("(none)"), h.layout ? h.layout : "(none)");
    }
}

} // namespace

// The paste map without Qt: characters to the keys of a US-layout keyboard,
// and the reports that type them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "input/pastemap.h"
#include "keyboard_report_hex.h"

namespace {

using testing_reports::hexesOf;
using testing_reports::hexOf;
using testing_reports::UsageShift;

const std::string kUp = "0000000000000000";
const std::string kShiftOnly = "0200000000000000";
std::string down(uint8_t usage, bool shift = false)
{
    char s[17];
    std::snprintf(s, sizeof s, "%02x00%02x0000000000", shift ? 0x02 : 0x00, usage);
    return s;
}

} // namespace

// Catches a wrong usage or a missing Shift for any character class: letters
// at both ends, digits (1 and 0 sit at the ends of their run), every US
// symbol shifted and unshifted, space, newline and tab. The usages are those
// of the HID Usage Tables' keyboard page (0x07) for a US keyboard.
TEST(PasteUsKey, MapsCharactersToUsKeyboardKeys)
{
    struct Row
    {
        char32_t c;
        int usage;
        bool shift;
    };
    const Row rows[] = {
        {'a', 0x04, false},  {'z', 0x1D, false}, {'A', 0x04, true},   {'Z', 0x1D, true},
        {'m', 0x10, false},  {'Q', 0x14, true},  {'1', 0x1E, false},  {'9', 0x26, false},
        {'0', 0x27, false},  {'!', 0x1E, true},  {'@', 0x1F, true},   {'#', 0x20, true},
        {'$', 0x21, true},   {'%', 0x22, true},  {'^', 0x23, true},   {'&', 0x24, true},
        {'*', 0x25, true},   {'(', 0x26, true},  {')', 0x27, true},   {'_', 0x2D, true},
        {'+', 0x2E, true},   {'{', 0x2F, true},  {'}', 0x30, true},   {'|', 0x31, true},
        {':', 0x33, true},   {'"', 0x34, true},  {'<', 0x36, true},   {'>', 0x37, true},
        {'?', 0x38, true},   {'~', 0x35, true},  {'-', 0x2D, false},  {'=', 0x2E, false},
        {'[', 0x2F, false},  {']', 0x30, false}, {'\\', 0x31, false}, {';', 0x33, false},
        {'\'', 0x34, false}, {'`', 0x35, false}, {',', 0x36, false},  {'.', 0x37, false},
        {'/', 0x38, false},  {' ', 0x2C, false}, {'\n', 0x28, false}, {'\t', 0x2B, false},
    };
    for (const Row &row : rows) {
        const std::optional<paste::Key> k = paste::usKey(row.c);
        ASSERT_TRUE(k.has_value()) << "U+" << std::hex << uint32_t(row.c);
        EXPECT_EQ(int(k->key), row.usage) << "U+" << std::hex << uint32_t(row.c);
        EXPECT_EQ(k->shift, row.shift) << "U+" << std::hex << uint32_t(row.c);
    }
}

// Catches a printable ASCII character left out, or two characters sharing
// one key and Shift state (a row copied without its change).
TEST(PasteUsKey, EveryPrintableAsciiCharacterHasItsOwnKey)
{
    std::set<UsageShift> seen;
    for (char32_t c = 0x20; c <= 0x7E; ++c) {
        const std::optional<paste::Key> k = paste::usKey(c);
        ASSERT_TRUE(k.has_value()) << char(c);
        EXPECT_TRUE(seen.insert({int(k->key), k->shift}).second) << char(c) << " shares a key";
    }
}

// Catches characters a US keyboard cannot type being sent as some other key:
// accented letters, currency signs outside ASCII, emoji, a lone carriage
// return (plan() handles line ends), and the other control characters.
TEST(PasteUsKey, HasNoKeyForOtherCharacters)
{
    const char32_t others[] = {0xE9, 0x20AC, 0x1F600, '\r', 0x00, 0x07, 0x1B, 0x7F, 0xA0, 0xDF};
    for (char32_t c : others)
        EXPECT_FALSE(paste::usKey(c).has_value()) << "U+" << std::hex << uint32_t(c);
}

// Catches Shift sent in the same report as the key (a target may read the
// key unshifted), a key not released before the next one (a doubled letter
// would be one press), and a Shift left down.
TEST(PasteReports, ShiftComesFirstAndEveryKeyIsReleased)
{
    const paste::Plan p = paste::plan(U"aA!aa\n");
    const std::vector<std::string> want = {
        down(0x04), kUp, // a
        kShiftOnly, down(0x04, true),
        kUp, // A
        kShiftOnly, down(0x1E, true),
        kUp,             // !
        down(0x04), kUp, // a
        down(0x04), kUp, // a
        down(0x28), kUp, // Enter
    };
    EXPECT_EQ(hexesOf(paste::reports(p.keys)), want);
}

// A clipboard of every code point above ASCII, each twice: catches a
// character listed twice or out of first-appearance order, a typable one
// lost among them, and a list search per character, which on this input
// (over a million distinct characters) does not end within the test's time.
TEST(PastePlan, ManyDistinctUntypableCharactersAreListedOnce)
{
    std::u32string text;
    std::vector<char32_t> expected;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        expected.push_back(c);
    }
    text.reserve(expected.size() * 2 + 2);
    text.push_back(U'a');
    text.append(expected.begin(), expected.end());
    text.append(expected.rbegin(), expected.rend());
    text.push_back(U'b');
    const paste::Plan p = paste::plan(text);
    ASSERT_EQ(p.keys.size(), 2u);
    EXPECT_EQ(p.keys[0], *paste::usKey(U'a'));
    EXPECT_EQ(p.keys[1], *paste::usKey(U'b'));
    EXPECT_EQ(p.unsupported, expected);
}

// Paste as keystrokes without a window: text to US-layout keys, the reports
// that type them, and the typer's pace and stop.
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "pastetyper.h"
#include "testing/gtest_run.h"

namespace {

// The report as the device receives it after the report id: modifiers,
// reserved, six key slots, as hex.
std::string hexOf(const KvmKeyboardReport &r)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &r, b.size());
    std::string out;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

std::vector<std::string> hexesOf(const std::vector<KvmKeyboardReport> &reports)
{
    std::vector<std::string> out;
    for (const KvmKeyboardReport &r : reports)
        out.push_back(hexOf(r));
    return out;
}

// A key as (usage, shift) so expectations are plain numbers from the HID
// usage tables, not our enumeration.
using UsageShift = std::pair<int, bool>;

std::vector<UsageShift> usagesOf(const std::vector<paste::Key> &keys)
{
    std::vector<UsageShift> out;
    for (const paste::Key &k : keys)
        out.emplace_back(int(k.key), k.shift);
    return out;
}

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

// Catches CRLF typed as two Enters (or CR dropped), surrogate halves listed
// as two characters, an untypable character listed twice or out of order,
// and untypable characters that leak into the keys.
TEST(PastePlan, FoldsLineEndsAndListsUntypableCharactersOnce)
{
    struct Row
    {
        QString text;
        std::vector<UsageShift> keys;
        std::vector<char32_t> unsupported;
    };
    const UsageShift a{0x04, false}, b{0x05, false}, enter{0x28, false}, tab{0x2B, false},
        bigA{0x04, true};
    const Row rows[] = {
        {"a\r\nb", {a, enter, b}, {}},
        {"a\rb", {a, enter, b}, {}},
        {"\r\n\r\n", {enter, enter}, {}},
        {"\n\r", {enter, enter}, {}},
        {"a\n\nb", {a, enter, enter, b}, {}},
        {"a\tA", {a, tab, bigA}, {}},
        {QString::fromUtf8("\xc3\xa9" // é
                           "a"
                           "\xe2\x82\xac"     // €
                           "\xf0\x9f\x98\x80" // U+1F600
                           "\xc3\xa9"
                           "\x07"
                           "b"),
         {a, b},
         {0xE9, 0x20AC, 0x1F600, 0x07}},
        {QString(), {}, {}},
    };
    for (const Row &row : rows) {
        const paste::Plan p = paste::plan(row.text);
        EXPECT_EQ(usagesOf(p.keys), row.keys) << row.text.toStdString();
        EXPECT_EQ(p.unsupported, row.unsupported) << row.text.toStdString();
    }
}

// Catches a list the user cannot read: the character itself and its code
// point, and only the code point for a character with no picture.
TEST(PastePlan, DescribesUntypableCharactersVisibly)
{
    EXPECT_EQ(paste::describe(0xE9), QString::fromUtf8("\xc3\xa9 (U+00E9)"));
    EXPECT_EQ(paste::describe(0x20AC), QString::fromUtf8("\xe2\x82\xac (U+20AC)"));
    EXPECT_EQ(paste::describe(0x1F600), QString::fromUtf8("\xf0\x9f\x98\x80 (U+1F600)"));
    EXPECT_EQ(paste::describe(0x07), "U+0007");
    EXPECT_EQ(paste::describe(0x7F), "U+007F");
}

// Catches Shift sent in the same report as the key (a target may read the
// key unshifted), a key not released before the next one (a doubled letter
// would be one press), and a Shift left down.
TEST(PasteReports, ShiftComesFirstAndEveryKeyIsReleased)
{
    const paste::Plan p = paste::plan("aA!aa\n");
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

namespace {

struct TyperRun
{
    PasteTyper typer;
    std::vector<std::string> sent;
    std::vector<int> progress;
    std::vector<bool> finished;

    TyperRun()
    {
        QObject::connect(&typer, &PasteTyper::keyboardReport,
                         [this](KvmKeyboardReport r) { sent.push_back(hexOf(r)); });
        QObject::connect(&typer, &PasteTyper::progress, [this](int n) { progress.push_back(n); });
        QObject::connect(&typer, &PasteTyper::finished,
                         [this](bool done) { finished.push_back(done); });
    }

    bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.hasExpired(timeoutMs))
                return done();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }
};

} // namespace

// Catches a typer that sends something other than the planned reports, in
// another order, that reports progress wrongly, ends without saying so, or
// keeps its timer running after the last report.
TEST(PasteTyper, TypesEveryReportThenFinishes)
{
    TyperRun run;
    run.typer.setInterval(2);
    const paste::Plan p = paste::plan("Hi\t!");
    ASSERT_TRUE(run.typer.start(p.keys));
    EXPECT_TRUE(run.sent.empty()) << "the first report goes one interval later";
    EXPECT_FALSE(run.typer.start(p.keys)) << "a second text while typing";
    ASSERT_TRUE(run.waitFor([&] { return !run.finished.empty(); }));
    EXPECT_EQ(run.sent, hexesOf(paste::reports(p.keys)));
    EXPECT_EQ(run.progress, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(run.finished, std::vector<bool>{true});
    EXPECT_FALSE(run.typer.isActive());
    run.typer.stop(); // idle: nothing more
    EXPECT_EQ(run.finished.size(), 1u);
}

// Catches a stop that leaves a key or Shift held on the target, that keeps
// typing, or that sends a needless release when nothing is held. Stops after
// each report of a shifted and an unshifted character in turn.
TEST(PasteTyper, StopLeavesNothingHeld)
{
    const paste::Plan p = paste::plan("Ab");
    const std::vector<std::string> all = hexesOf(paste::reports(p.keys));
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t after = 1; after < all.size(); ++after) {
        TyperRun run;
        run.typer.setInterval(2);
        // Stop from inside the handler of the report, as Cancel would
        // between two reports.
        QObject::connect(&run.typer, &PasteTyper::keyboardReport, [&] {
            if (run.sent.size() == after)
                run.typer.stop();
        });
        ASSERT_TRUE(run.typer.start(p.keys));
        ASSERT_TRUE(run.waitFor([&] { return !run.finished.empty(); })) << after;
        EXPECT_EQ(run.finished, std::vector<bool>{false}) << after;
        const bool held = all[after - 1] != kUp;
        std::vector<std::string> want(all.begin(), all.begin() + long(after));
        if (held)
            want.push_back(kUp);
        EXPECT_EQ(run.sent, want) << "stopped after report " << after;
        // Nothing comes later either.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        EXPECT_EQ(run.sent, want) << "stopped after report " << after;
    }
}

// Catches a delay setting that can stop the typer (0 would spin, a huge
// value would look hung) or that is ignored.
TEST(PasteTyper, IntervalFallsBackToTheDefaultAndIsBounded)
{
    PasteTyper typer;
    EXPECT_EQ(typer.interval(), PasteTyper::DefaultIntervalMs);
    // About 30 characters a second at most, two reports each.
    EXPECT_GE(2 * PasteTyper::DefaultIntervalMs, 1000 / 30);
    typer.setInterval(35);
    EXPECT_EQ(typer.interval(), 35);
    typer.setInterval(0);
    EXPECT_EQ(typer.interval(), PasteTyper::DefaultIntervalMs);
    typer.setInterval(-5);
    EXPECT_EQ(typer.interval(), PasteTyper::DefaultIntervalMs);
    typer.setInterval(60000);
    EXPECT_EQ(typer.interval(), 1000);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return velmotest::runAllTests();
}

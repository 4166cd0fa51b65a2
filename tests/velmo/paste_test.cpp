// Paste as keystrokes without a window: the text read as characters, the
// names of those no key types, and the typer's pace and stop. The US-layout
// map itself is tested with the input rules (input/pastemap_test.cpp).
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "input/keyboard_report_hex.h"
#include "pastetyper.h"
#include "testing/gtest_run.h"

namespace {

using testing_reports::hexesOf;
using testing_reports::hexOf;
using testing_reports::UsageShift;

std::vector<UsageShift> usagesOf(const std::vector<paste::Key> &keys)
{
    std::vector<UsageShift> out;
    for (const paste::Key &k : keys)
        out.emplace_back(int(k.key), k.shift);
    return out;
}

const std::string kUp = "0000000000000000";

} // namespace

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

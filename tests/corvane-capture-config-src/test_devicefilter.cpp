/*
 * Checks the device filter and the command line that fills it, through tables of cases and without
 * a device. A row of the first table pairs a filter with a device's ids and serial and says
 * whether accepts lets it through. A row of the second pairs arguments with the fields
 * parseCommandLine must return. A last test compares filters that differ in one field.
 */
#include <gtest/gtest.h>

#include "devicefilter.h"

namespace {

struct FilterCase
{
    const char *what;
    DeviceFilter filter;
    uint16_t vid, pid;
    const char *serial;
    bool accepted;
};

// Names the case in failure messages.
void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.what;
}

class FilterTest : public ::testing::TestWithParam<FilterCase>
{
};

// Catches a wrong repair-identity rule (product mask, serial bypass) or a
// default filter that narrows anything.
TEST_P(FilterTest, AcceptsAsTheRuleSays)
{
    const FilterCase &c = GetParam();
    EXPECT_EQ(c.filter.accepts(c.vid, c.pid, QString::fromLatin1(c.serial)), c.accepted) << c.what;
}

// A vendor or product of 0 sets no condition: kSerialOnly takes product 0x3641 on its serial
// alone, and kVendor takes 0x3601 on its vendor alone.
const DeviceFilter kTovrin{0, 0x3661, QString()};
const DeviceFilter kTovrinSerial{0, 0x3661, QStringLiteral("A1B2")};
const DeviceFilter kSerialOnly{0, 0, QStringLiteral("A1B2")};
const DeviceFilter kVendor{0x2B77, 0, QString()};

// A repair identity shares the upper three hex digits with the product and ends in 0 or F: 0x3660
// and 0x366F match 0x3661, while 0x3662 does not. Its serial is not compared, so kTovrinSerial
// takes 0x366F with a foreign serial; 0x3661 itself needs the exact serial, letter case included.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterTest,
    ::testing::Values(FilterCase{"default accepts all", {}, 0x1234, 0x5678, "", true},
                      FilterCase{"same product", kTovrin, 0x2B77, 0x3661, "X", true},
                      FilterCase{"soft repair 0", kTovrin, 0x2B77, 0x3660, "X", true},
                      FilterCase{"soft repair F", kTovrin, 0x2B77, 0x366F, "X", true},
                      FilterCase{"other product", kTovrin, 0x2B77, 0x3641, "X", false},
                      FilterCase{"same family, not repair", kTovrin, 0x2B77, 0x3662, "X", false},
                      FilterCase{"serial match", kTovrinSerial, 0x2B77, 0x3661, "A1B2", true},
                      FilterCase{"serial mismatch", kTovrinSerial, 0x2B77, 0x3661, "A1B3", false},
                      FilterCase{"serial case", kTovrinSerial, 0x2B77, 0x3661, "a1b2", false},
                      FilterCase{"repair ignores serial", kTovrinSerial, 0x2B77, 0x366F, "FFFFFFFF",
                                 true},
                      FilterCase{"serial only", kSerialOnly, 0x2B77, 0x3641, "A1B2", true},
                      FilterCase{"serial only, other", kSerialOnly, 0x2B77, 0x3641, "ZZ", false},
                      FilterCase{"serial only, repair", kSerialOnly, 0x2B77, 0x3640, "ZZ", true},
                      FilterCase{"vendor match", kVendor, 0x2B77, 0x3601, "", true},
                      FilterCase{"vendor mismatch", kVendor, 0x5555, 0x3601, "", false}));

struct ParseCase
{
    const char *what;
    QStringList args;
    DeviceFilter filter;
    QString firmware;
    bool update;
};

// Names the case in failure messages.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.what;
}

class ParseTest : public ::testing::TestWithParam<ParseCase>
{
};

// Catches options read case-insensitively, values not consumed, a trailing
// option taking a value from nowhere, or an earlier occurrence winning.
TEST_P(ParseTest, ReadsOptions)
{
    const ParseCase &c = GetParam();
    // The first item stands in the place of the program name, so a row lists only the arguments
    // proper.
    const CommandLine cl = parseCommandLine(QStringList{QStringLiteral("tool")} + c.args);
    // Compared field by field rather than with operator==, so that a failure shows which value was
    // misread.
    EXPECT_EQ(cl.filter.vendorId, c.filter.vendorId) << c.what;
    EXPECT_EQ(cl.filter.productId, c.filter.productId) << c.what;
    EXPECT_EQ(cl.filter.serial, c.filter.serial) << c.what;
    EXPECT_EQ(cl.firmwarePath, c.firmware) << c.what;
    EXPECT_EQ(cl.autoUpdate, c.update) << c.what;
}

QStringList L(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *s : items)
        out << QString::fromLatin1(s);
    return out;
}

// Ids are hex with or without 0x, and text that is not hex, such as 12g, leaves 0. An option takes
// the next argument whatever it looks like, so -serial -update gives the serial "-update" and no
// update. A -serial at the end has no value and changes nothing; the product 5 read before it
// stays.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    ::testing::Values(
        ParseCase{"nothing", {}, {}, {}, false},
        ParseCase{"viewer",
                  L({"-pid", "3661", "-serial", "A1", "-firmware", "/f.fw"}),
                  {0, 0x3661, QStringLiteral("A1")},
                  QStringLiteral("/f.fw"),
                  false},
        ParseCase{
            "0x prefix", L({"-pid", "0x3661", "-vid", "2b77"}), {0x2B77, 0x3661, {}}, {}, false},
        ParseCase{"bad hex", L({"-vid", "zz", "-pid", "12g"}), {}, {}, false},
        ParseCase{"last wins", L({"-pid", "1", "-pid", "2"}), {0, 2, {}}, {}, false},
        ParseCase{"value looks like option",
                  L({"-serial", "-update"}),
                  {0, 0, QStringLiteral("-update")},
                  {},
                  false},
        ParseCase{"trailing serial ignored", L({"-pid", "5", "-serial"}), {0, 5, {}}, {}, false},
        ParseCase{"update and help", L({"-help", "-update", "junk"}), {}, {}, true},
        ParseCase{"case sensitive", L({"-PID", "3661", "-Update"}), {}, {}, false}));

// Catches an operator== that ignores a field: the window treats an equal
// filter as "accept everything".
TEST(FilterEquality, ComparesAllFields)
{
    // Each unequal pair changes one field from its default, so an ignored field fails on its own
    // line.
    EXPECT_EQ(DeviceFilter(), DeviceFilter());
    EXPECT_NE((DeviceFilter{1, 0, {}}), DeviceFilter());
    EXPECT_NE((DeviceFilter{0, 1, {}}), DeviceFilter());
    EXPECT_NE((DeviceFilter{0, 0, QStringLiteral("s")}), DeviceFilter());
}

} // namespace

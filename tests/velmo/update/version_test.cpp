// Version strings: parsing into epoch, components and suffix, the order,
// and the printed form.
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "version.h"

namespace {

struct ParseCase
{
    const char *input;
    int epoch;
    std::vector<int> components;
    const char *extra;
};

// Names the case in failure messages.
inline void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << '"' << c.input << '"';
}

class VersionParse : public testing::TestWithParam<ParseCase>
{
};

// Catches a component lost or read past a dot, text between digits and the
// next dot kept as a suffix, a suffix taken from anywhere but the end, and
// an epoch misread.
TEST_P(VersionParse, Fields)
{
    const ParseCase &c = GetParam();
    const Version v(c.input);
    EXPECT_EQ(v.epoch(), c.epoch);
    EXPECT_EQ(std::vector<int>(v.components().begin(), v.components().end()), c.components);
    EXPECT_EQ(v.extra(), c.extra);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionParse,
    testing::Values(ParseCase{"0.99.26", 0, {0, 99, 26}, ""},
                    ParseCase{"1.2.3-rc1", 0, {1, 2, 3}, "-rc1"}, ParseCase{"2:1.0", 2, {1, 0}, ""},
                    ParseCase{"1.x.3", 0, {1, 0, 3}, ""}, ParseCase{"beta.2", 0, {0, 2}, ""},
                    ParseCase{"1.2rc.3", 0, {1, 2, 3}, ""}, ParseCase{"", 0, {0}, ""},
                    ParseCase{"1.2.3 ", 0, {1, 2, 3}, " "}, ParseCase{"-1.2", 0, {-1, 2}, ""},
                    ParseCase{"1.", 0, {1, 0}, ""}, ParseCase{" 4. +5", 0, {4, 5}, ""}));

enum class Rel
{
    Less,
    Equal,
    Greater
};

struct OrderCase
{
    const char *a;
    const char *b;
    Rel rel;
};

// Names the case in failure messages.
inline void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << '"' << c.a << "\" vs \"" << c.b << '"';
}

class VersionOrder : public testing::TestWithParam<OrderCase>
{
};

// Catches any operator that disagrees with the order (each of the six is
// checked both ways), trailing zeros that count, an epoch that does not come
// first, and a suffix compared other than byte-wise.
TEST_P(VersionOrder, AllOperators)
{
    const OrderCase &c = GetParam();
    const Version a(c.a), b(c.b);
    const bool lt = c.rel == Rel::Less, eq = c.rel == Rel::Equal, gt = c.rel == Rel::Greater;
    EXPECT_EQ(a < b, lt);
    EXPECT_EQ(a == b, eq);
    EXPECT_EQ(a != b, !eq);
    EXPECT_EQ(a > b, gt);
    EXPECT_EQ(a <= b, lt || eq);
    EXPECT_EQ(a >= b, gt || eq);
    EXPECT_EQ(b < a, gt);
    EXPECT_EQ(b == a, eq);
    EXPECT_EQ(b > a, lt);
    EXPECT_EQ(b <= a, gt || eq);
    EXPECT_EQ(b >= a, lt || eq);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrder,
    testing::Values(OrderCase{"0.99.26", "0.100.0", Rel::Less},
                    OrderCase{"0.99.26", "1", Rel::Less},
                    OrderCase{"0.98.30", "0.99.26", Rel::Less}, OrderCase{"1.0", "1", Rel::Equal},
                    OrderCase{"1.0.0", "1", Rel::Equal}, OrderCase{"1.2.0.0", "1.2", Rel::Equal},
                    OrderCase{"2.0", "1.5", Rel::Greater}, OrderCase{"1:0.1", "9.9", Rel::Greater},
                    OrderCase{"1.2.3 ", "1.2.3", Rel::Greater},
                    OrderCase{"1.0", "1.0-beta", Rel::Less},
                    OrderCase{"1.0-beta", "1.0-rc", Rel::Less}, OrderCase{"", "0", Rel::Equal},
                    OrderCase{"0.99.26", "0.99.26", Rel::Equal},
                    OrderCase{"1.2", "1.2.1", Rel::Less}, OrderCase{"3.2.1", "3.3.0", Rel::Less}));

// Catches a comparator that treats a proper prefix as equal or greater, and
// an unknown comparison kind that answers true.
TEST(VersionSuffix, DefaultComparator)
{
    EXPECT_TRUE(Version::defaultExtraComparator("-b", "-beta", Version::Less));
    EXPECT_FALSE(Version::defaultExtraComparator("-beta", "-b", Version::Less));
    EXPECT_TRUE(Version::defaultExtraComparator("-rc", "-rc", Version::Equal));
    EXPECT_FALSE(Version::defaultExtraComparator("-rc", "-rc", Version::Comp(2)));
}

// Catches output that keeps leading zeros, prints a zero epoch, or drops
// the suffix.
TEST(VersionOutput, Prints)
{
    const std::pair<const char *, const char *> cases[] = {
        {"2:01.002-rc", "2:1.2-rc"}, {"0.99.26", "0.99.26"}, {"", "0"}, {"0:1.0", "1.0"}};
    for (const auto &[in, out] : cases) {
        std::ostringstream s;
        s << Version(in);
        EXPECT_EQ(s.str(), out) << in;
    }
}

} // namespace

/*
 * Table-driven tests for two input parsers: parseEdidText, which turns a text dump into EDID
 * bytes, and RamImage::parse, which splits a boot image into sections. Both halves start from one
 * valid input built by the fixtures and derive each refused input by a small edit, so a failure
 * points at a single rule. The parameterized tests compare result codes. Two further tests check
 * what the tables leave out: values wider than a byte, and the section fields, entry point and
 * size limit of a RAM image.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "edidtext.h"
#include "ramimage.h"
#include "testfixtures.h"

using fixtures::Bytes;

namespace {

std::string replaceLine(const std::string &text, int lineIndex, const std::string &line)
{
    std::istringstream in(text);
    std::string out, l;
    for (int i = 0; std::getline(in, l); ++i)
        out += (i == lineIndex ? line : l) + "\n";
    return out;
}

struct EdidCase
{
    const char *what;
    std::string text;
    EdidParseResult result;
    const char *diagnostic; // expected in the log, or empty
};

// Names the case in failure messages.
void PrintTo(const EdidCase &c, std::ostream *os)
{
    *os << c.what;
}

class EdidTest : public ::testing::TestWithParam<EdidCase>
{
};

// kGood and badSecondBlock() both read this constant, so it must stay defined above them.
// Namespace-scope objects in one source file are initialized in order of definition.
const Bytes kTwoBlocks = fixtures::edidBlocks(2);
const std::string kGood = fixtures::edidText(kTwoBlocks);
// A well-formed line. Appending " 11" makes it the 17-value case, and placed after eight good
// lines it gives 9, which is not a multiple of 8.
const std::string kSixteenValues = "00 | 00 FF FF FF FF FF FF 00 10 AC 0B 20 4C 39 4E 30";

// Catches a parser that accepts a short or long line, miscounts lines,
// skips the checksum of a later block, or numbers lines without the headers.
TEST_P(EdidTest, ParsesOrRefuses)
{
    const EdidCase &c = GetParam();
    std::vector<uint8_t> bytes;
    std::ostringstream log;
    EXPECT_EQ(parseEdidText(c.text, bytes, log), c.result) << c.what << "\n" << log.str();
    // An empty diagnostic is found at position 0, so those cases leave the log unchecked.
    EXPECT_NE(log.str().find(c.diagnostic), std::string::npos) << c.what << ": " << log.str();
    if (c.result == EdidParseResult::Ok) {
        // Each Ok row in the table must therefore encode exactly kTwoBlocks. After a refusal the
        // content of bytes is not checked.
        EXPECT_EQ(bytes, kTwoBlocks);
    }
}

Bytes badSecondBlock()
{
    Bytes b = kTwoBlocks;
    // With 128 bytes to a block, index 200 is byte 72 of block 1. Flipping one bit shifts that
    // block's sum and leaves block 0 valid.
    b[200] ^= 0x01;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EdidTest,
    ::testing::Values(
        EdidCase{"good", kGood, EdidParseResult::Ok, ""},
        EdidCase{"CR LF and blank tail",
                 [] {
                     std::string crlf;
                     for (char ch : kGood)
                         crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                     return crlf + "\r\n\r\n";
                 }(),
                 EdidParseResult::Ok, ""},
        EdidCase{"15 values",
                 replaceLine(kGood, 4, "01 | 00 FF FF FF FF FF FF 00 10 AC 0B 20 4C 39 4E"),
                 EdidParseResult::FormatError, "Error: line underflow, line: 5"},
        EdidCase{"17 values", replaceLine(kGood, 5, kSixteenValues + " 11"),
                 EdidParseResult::FormatError, "Error: line overflow, line 6"},
        EdidCase{"no bar",
                 replaceLine(kGood, 3, "00 00 FF FF FF FF FF FF 00 10 AC 0B 20 4C 39 4E 30"),
                 EdidParseResult::FormatError, "Error: vertical delimiter (|) not found, line: 4"},
        EdidCase{"not hex",
                 replaceLine(kGood, 3, "00 | 00 FF FF FF FF FF FF 00 10 AC 0B 20 4C 39 4E zz"),
                 EdidParseResult::FormatError, ""},
        EdidCase{"9 data lines", kGood.substr(0, kGood.find("08 |")) + kSixteenValues + "\n",
                 EdidParseResult::FormatError,
                 "Unexpected lines count: 9, should be dividable by 8"},
        EdidCase{"second block checksum", fixtures::edidText(badSecondBlock()),
                 EdidParseResult::ChecksumError, "Checksum of the block 1 mismatch, expected: 0x"},
        EdidCase{"headers only", "a\nb\nc\n", EdidParseResult::Empty, ""},
        EdidCase{"nothing", "", EdidParseResult::Empty, ""}));

// Catches a parser that rejects values wider than a byte instead of keeping
// their low 8 bits.
TEST(EdidText, WideValueKeepsLowByte)
{
    Bytes block = fixtures::edidBlocks(1);
    std::string text = fixtures::edidText(block);
    char first[8];
    // Puts a 1 in front of the two hex digits: a byte of 0x00 becomes 100, which is 256, and its
    // low 8 bits are 0x00 again. The block checksum therefore still holds.
    std::snprintf(first, sizeof(first), "1%02X", block[0]);
    const std::size_t bar = text.find("| ") + 2;
    // Two characters give way to three, but the line keeps its 16 values, so only the width of the
    // first one is tested.
    text.replace(bar, 2, first);
    std::vector<uint8_t> bytes;
    std::ostringstream log;
    ASSERT_EQ(parseEdidText(text, bytes, log), EdidParseResult::Ok) << log.str();
    EXPECT_EQ(bytes, block);
}

struct RamCase
{
    const char *what;
    Bytes image;
    RamImage::Result result;
};

// Names the case in failure messages.
void PrintTo(const RamCase &c, std::ostream *os)
{
    *os << c.what;
}

class RamImageTest : public ::testing::TestWithParam<RamCase>
{
};

// drop must not exceed the size of b, because the unsigned subtraction would wrap to a huge
// length.
Bytes truncated(Bytes b, std::size_t drop)
{
    b.resize(b.size() - drop);
    return b;
}

// The little-endian length word is 0x00080001, or 524289 words of 4 bytes: 2097156 bytes against a
// limit of 2097152. The data is absent as well, so expecting SectionTooLong also fixes the order
// of checks: the limit comes before the test for data past the end.
Bytes withHugeSection()
{
    // One word more than the 2 MiB buffer, declared but not present.
    Bytes b = {'C', 'Y', 0, 0, 0x01, 0x00, 0x08, 0x00, 0, 0, 0, 0x40};
    return b;
}

const Bytes kImage = fixtures::ramImage(
    {{0x40000000, fixtures::pattern(4100, 1)}, {0x10000, fixtures::pattern(8, 2)}}, 0x40000100);

// Catches a validator that lets a broken image reach the device: wrong
// signature, data past the end, an oversized section, or a bad checksum.
TEST_P(RamImageTest, ValidatesWholeImage)
{
    const RamCase &c = GetParam();
    RamImage ram;
    // The empty case may pass a null pointer with size 0, so parse has to check the size before it
    // reads the signature.
    EXPECT_EQ(ram.parse(c.image.data(), c.image.size()), c.result) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RamImageTest,
    ::testing::Values(
        RamCase{"good", kImage, RamImage::Result::Ok},
        RamCase{"trailing bytes ignored",
                [] {
                    Bytes b = kImage;
                    b.push_back(0);
                    return b;
                }(),
                RamImage::Result::Ok},
        RamCase{"signature",
                [] {
                    Bytes b = kImage;
                    // Only the second signature byte changes, so a check of the first byte alone
                    // would fail this case.
                    b[1] = 'X';
                    return b;
                }(),
                RamImage::Result::BadSignature},
        RamCase{"empty", {}, RamImage::Result::BadSignature},
        RamCase{"signature only", {'C', 'Y'}, RamImage::Result::Truncated},
        RamCase{"checksum missing", truncated(kImage, 1), RamImage::Result::Truncated},
        RamCase{"section past end", truncated(kImage, 20), RamImage::Result::Truncated},
        RamCase{"section longer than 2 MiB", withHugeSection(), RamImage::Result::SectionTooLong},
        RamCase{"checksum",
                fixtures::ramImage({{0x40000000, fixtures::pattern(64, 3)}}, 0x40000000, 1),
                RamImage::Result::BadChecksum}));

// Catches wrong offsets, lengths or entry point handed to the loader.
TEST(RamImage, ReportsSectionsAndEntry)
{
    RamImage ram;
    ASSERT_EQ(ram.parse(kImage.data(), kImage.size()), RamImage::Result::Ok);
    // Fatal on purpose: the lines below index into sections.
    ASSERT_EQ(ram.sections.size(), 2u);
    EXPECT_EQ(ram.sections[0].address, 0x40000000u);
    // Offsets count from the start of the image: 4 bytes of file header plus the section's own
    // length and address words, 4 + 8 = 12.
    EXPECT_EQ(ram.sections[0].offset, 12u);
    EXPECT_EQ(ram.sections[0].length, 4100u);
    EXPECT_EQ(ram.sections[1].address, 0x10000u);
    EXPECT_EQ(ram.sections[1].length, 8u);
    EXPECT_EQ(ram.entryPoint, 0x40000100u);

    // Exactly 2 MiB is still loadable.
    const Bytes big = fixtures::ramImage({{0, Bytes(RamImage::kMaxSectionBytes, 0)}}, 0);
    // The limit is inclusive. The same object is parsed again here, so parse must also work on one
    // that already holds a result.
    EXPECT_EQ(ram.parse(big.data(), big.size()), RamImage::Result::Ok);
    const Bytes huge = withHugeSection();
    ASSERT_EQ(ram.parse(huge.data(), huge.size()), RamImage::Result::SectionTooLong);
    // The refused length is reported in bytes, not words: 2097152 + 4 = 2097156.
    EXPECT_EQ(ram.refusedLength, RamImage::kMaxSectionBytes + 4);
}

} // namespace

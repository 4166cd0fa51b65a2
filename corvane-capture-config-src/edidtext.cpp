/*
 * Turns the text form of an EDID into raw bytes and verifies them. Each data line is cut at its
 * first bar, split into tokens and appended to the output; once all lines are read, the line count
 * and then each block's checksum are tested. The first failure ends the parse with a message in
 * the log, except that input without data lines returns Empty silently. After a failure the output
 * can still hold the bytes gathered so far, so it is meaningful only with Ok.
 */
#include "edidtext.h"

#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace {

constexpr int kHeaderLines = 3;
constexpr int kBytesPerLine = 16;
constexpr int kLinesPerBlock = 8;
constexpr std::size_t kBlockSize = 128;

bool isBlank(const std::string &line)
{
    for (char c : line) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

} // namespace

EdidParseResult parseEdidText(const std::string &text, std::vector<uint8_t> &bytes,
                              std::ostream &log)
{
    bytes.clear();
    std::istringstream in(text);
    std::string line;
    int lineNumber = 0;
    int dataLines = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // A trailing newline or an empty line between blocks carries no bytes.
        if (lineNumber <= kHeaderLines || isBlank(line))
            continue;
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            log << "Error: vertical delimiter (|) not found, line: " << lineNumber << std::endl;
            return EdidParseResult::FormatError;
        }
        std::istringstream values(line.substr(bar + 1));
        std::string token;
        int count = 0;
        while (values >> token) {
            // Tested before the conversion, so a seventeenth token counts as overflow even when it
            // is not hexadecimal.
            if (count == kBytesPerLine) {
                log << "Error: line overflow, line " << lineNumber << std::endl;
                return EdidParseResult::FormatError;
            }
            char *end = nullptr;
            const unsigned long value = std::strtoul(token.c_str(), &end, 16);
            // strtoul stops at the first character it cannot use: for "4G" end points at the G,
            // and the token is refused.
            if (end == token.c_str() || *end != '\0') {
                log << "Error: not a hexadecimal byte, line: " << lineNumber << std::endl;
                return EdidParseResult::FormatError;
            }
            // Values wider than a byte keep their low 8 bits.
            bytes.push_back(uint8_t(value & 0xFF));
            ++count;
        }
        if (count < kBytesPerLine) {
            log << "Error: line underflow, line: " << lineNumber << std::endl;
            return EdidParseResult::FormatError;
        }
        ++dataLines;
    }

    if (dataLines == 0)
        return EdidParseResult::Empty;
    // 8 lines of 16 bytes make 128, so the loop below sees whole blocks only.
    if (dataLines % kLinesPerBlock != 0) {
        log << "Unexpected lines count: " << dataLines << ", should be dividable by 8" << std::endl;
        return EdidParseResult::FormatError;
    }
    for (std::size_t block = 0; block < bytes.size() / kBlockSize; ++block) {
        uint8_t sum = 0;
        for (std::size_t i = 0; i < kBlockSize - 1; ++i)
            sum = uint8_t(sum + bytes[block * kBlockSize + i]);
        // A valid block sums to 0 modulo 256: a sum of 0xF0 needs 0x10, and a sum of 0 needs 0x00
        // because 0x100 loses its top bit.
        const uint8_t expected = uint8_t(0x100 - sum);
        const uint8_t readed = bytes[block * kBlockSize + kBlockSize - 1];
        if (expected != readed) {
            log << "Checksum of the block " << block << " mismatch, expected: 0x" << std::hex
                << std::setw(2) << std::setfill('0') << int(expected) << ", readed: 0x"
                << std::setw(2) << int(readed) << std::dec << std::setfill(' ') << std::endl;
            return EdidParseResult::ChecksumError;
        }
    }
    return EdidParseResult::Ok;
}

// Parser of the EDID member's text form: three header lines, then lines of
// sixteen hexadecimal bytes after a vertical bar, eight lines per 128-byte
// block. Pure function, any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

enum class EdidParseResult
{
    Ok,
    FormatError,
    ChecksumError,
    Empty,
};

// Diagnostics go to log (the update worker passes std::cerr).
EdidParseResult parseEdidText(const std::string &text, std::vector<uint8_t> &bytes,
                              std::ostream &log);

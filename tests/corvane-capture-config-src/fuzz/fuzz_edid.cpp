// Arbitrary text as the EDID member.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "edidtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes;
    std::ostringstream log;
    const EdidParseResult r =
        parseEdidText(std::string(reinterpret_cast<const char *>(data), size), bytes, log);
    // A parsed EDID is whole blocks.
    if (r == EdidParseResult::Ok && (bytes.empty() || bytes.size() % 128 != 0))
        __builtin_trap();
    return 0;
}

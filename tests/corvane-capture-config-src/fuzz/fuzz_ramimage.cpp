// Arbitrary bytes as the RAM image: a valid result must describe sections
// that lie inside the input and fit the load buffer.
#include <cstdint>

#include "ramimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RamImage ram;
    if (ram.parse(data, size) != RamImage::Result::Ok)
        return 0;
    for (const RamImage::Section &s : ram.sections) {
        if (s.length == 0 || s.length > RamImage::kMaxSectionBytes || s.offset > size ||
            s.length > size - s.offset)
            __builtin_trap();
    }
    return 0;
}

/*
 * Checks a boot image in memory and records where its sections lie, without copying them. Each
 * header gives a word count and an address; a count of zero ends the list, its address being the
 * entry point and the word after it the checksum.
 */
#include "ramimage.h"

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

RamImage::Result RamImage::parse(const uint8_t *data, std::size_t size)
{
    sections.clear();
    entryPoint = 0;
    refusedLength = 0;
    if (size < 2 || data[0] != 'C' || data[1] != 'Y')
        return Result::BadSignature;

    // Signature and the control/type bytes, which the loader does not need.
    std::size_t pos = 4;
    uint32_t sum = 0;
    for (;;) {
        if (size < pos || size - pos < 8)
            return Result::Truncated;
        const uint32_t words = le32(data + pos);
        const uint32_t address = le32(data + pos + 4);
        pos += 8;
        if (words == 0) {
            if (size - pos < 4)
                return Result::Truncated;
            // The sum wraps at 32 bits and covers section data only, not the headers.
            if (le32(data + pos) != sum)
                return Result::BadChecksum;
            entryPoint = address;
            return Result::Ok;
        }
        // Widened first: 0x40000000 words would become 0 bytes in 32 bits and pass the limit.
        const uint64_t bytes = uint64_t(words) * 4;
        if (bytes > kMaxSectionBytes) {
            refusedLength = bytes;
            return Result::SectionTooLong;
        }
        if (size - pos < bytes)
            return Result::Truncated;
        for (std::size_t i = 0; i < bytes; i += 4)
            sum += le32(data + pos + i);
        sections.push_back({address, pos, std::size_t(bytes)});
        pos += std::size_t(bytes);
    }
}

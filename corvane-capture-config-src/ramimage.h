// Validation of an FX3 boot image (the package's RAM image) before any byte
// of it reaches the device. Pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct RamImage
{
    struct Section
    {
        uint32_t address;
        std::size_t offset; // of the section's data in the image bytes
        std::size_t length; // in bytes
    };

    // The boot loader loads a section through a buffer of this size.
    static constexpr std::size_t kMaxSectionBytes = 2097152;

    enum class Result
    {
        Ok,
        BadSignature,
        Truncated,      // a header, section or the checksum runs past the end
        SectionTooLong, // longer than kMaxSectionBytes
        BadChecksum,
    };

    std::vector<Section> sections;
    uint32_t entryPoint = 0;
    // Set with SectionTooLong: the refused section's length in bytes.
    uint64_t refusedLength = 0;

    // Checks the whole image: signature, every section inside the data, no
    // section too long, closing checksum. Bytes after the checksum are ignored.
    Result parse(const uint8_t *data, std::size_t size);
};

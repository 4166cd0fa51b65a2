// Payload layouts of the configuration requests, exactly as they travel on
// the wire (packed, little-endian on the x86-64 hosts the tool runs on).
#pragma once

#include <cstdint>

namespace ConfigFlags {
constexpr uint8_t PreserveAspectRatio = 0x02;
constexpr uint8_t PerformanceMode = 0x04;
constexpr uint8_t AudioSelector = 0x10;
} // namespace ConfigFlags

#pragma pack(push, 1)
struct UserMode
{
    uint16_t width;
    uint16_t height;
    uint8_t disabled; // 1: the mode is off
};

struct InputStatusInfo
{
    char lastText[12];  // NUL-terminated within the field
    char firstText[8];  // NUL-terminated within the field
    uint32_t frameRate; // thousandths of a hertz
    uint16_t width;
    uint16_t height;
    uint8_t interlaced;
};
#pragma pack(pop)

static_assert(sizeof(UserMode) == 5, "UserMode is 5 bytes on the wire");
static_assert(sizeof(InputStatusInfo) == 29, "InputStatusInfo is 29 bytes on the wire");

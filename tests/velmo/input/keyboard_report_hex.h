// Keyboard reports as hex, the way the device receives them after the
// report id (modifiers, reserved, six key slots), so expectations read as
// the bytes on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KvmReports.h"

namespace testing_reports {

inline std::string hexOf(const KvmKeyboardReport &r)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &r, b.size());
    std::string out;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

inline std::vector<std::string> hexesOf(const std::vector<KvmKeyboardReport> &reports)
{
    std::vector<std::string> out;
    for (const KvmKeyboardReport &r : reports)
        out.push_back(hexOf(r));
    return out;
}

// A key as (usage, shift) so expectations are plain numbers from the HID
// usage tables, not our enumeration.
using UsageShift = std::pair<int, bool>;

} // namespace testing_reports

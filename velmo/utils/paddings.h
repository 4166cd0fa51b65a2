// Padding bands: the device may deliver the target's picture letterboxed or
// pillarboxed inside a larger frame. These functions find the bands from the
// input resolution report and size the scaled frame so that the picture
// without its bands fills the viewport.
#pragma once

#include <cstdint>
#include <utility>

#include "KvmReports.h"

namespace paddings {

struct KvmPaddings
{
    uint64_t left = 0;
    uint64_t right = 0;
    uint64_t top = 0;
    uint64_t bottom = 0;
};

// True when the report describes the frame (padding flag set, size known);
// paddings is written only when the aspect ratios differ.
bool detect_device_paddings(const KvmInputScreenResolutionReport &inputResolution,
                            uint64_t srcWidth, uint64_t srcHeight, KvmPaddings &paddings);

std::pair<uint64_t, uint64_t> calculate_output_dimension(uint64_t srcWidth, uint64_t srcHeight,
                                                         uint64_t viewportWidth,
                                                         uint64_t viewportHeight,
                                                         const KvmPaddings &paddings);

std::pair<uint64_t, uint64_t>
calculate_output_dimension(const KvmInputScreenResolutionReport &inputResolution, uint64_t srcWidth,
                           uint64_t srcHeight, uint64_t viewportWidth, uint64_t viewportHeight);

} // namespace paddings

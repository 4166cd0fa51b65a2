/*
 * Works out where the picture sits inside a larger frame and how large that whole frame must be
 * drawn. The second calculate_output_dimension overload feeds the bands from
 * detect_device_paddings into the first, which scales by the picture alone and applies that scale
 * to the full frame. Nothing is stored between calls.
 */
#include "paddings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace paddings {

// Truncates towards zero; a degenerate size (a zero-sized picture gives an
// infinite or undefined scale) yields 0, which the frame path rejects.
static uint64_t truncated(double v)
{
    if (!std::isfinite(v) || v <= 0.0)
        return 0;
    return uint64_t(v);
}

bool detect_device_paddings(const KvmInputScreenResolutionReport &inputResolution,
                            uint64_t srcWidth, uint64_t srcHeight, KvmPaddings &paddings)
{
    const uint64_t width = inputResolution.width;
    const uint64_t height = inputResolution.height;
    if (width == 0 || height == 0 || !(inputResolution.flags & InputResolutinReportUsePaddingsFlag))
        return false;

    const double scaleX = double(srcWidth) / double(width);
    const double scaleY = double(srcHeight) / double(height);
    // Equal scales mean the picture fills the frame: the report is valid, but paddings stays as
    // the caller passed it, so it must come in zeroed.
    if (std::fabs(scaleX - scaleY) <= DBL_EPSILON)
        return true;

    const double scale = std::min(scaleX, scaleY);
    // Rounding must never push the picture past the frame: the unsigned band
    // widths below would wrap around.
    const uint64_t widthWithoutPads = std::min<uint64_t>(uint64_t(double(width) * scale), srcWidth);
    const uint64_t heightWithoutPads =
        std::min<uint64_t>(uint64_t(double(height) * scale), srcHeight);

    const uint64_t horizontal = srcWidth - widthWithoutPads;
    const uint64_t vertical = srcHeight - heightWithoutPads;
    // An odd remainder goes to the right or bottom: 1366x768 in a 1920x1080 frame scales to 1079
    // rows, leaving top 0 and bottom 1.
    paddings.left = horizontal / 2;
    paddings.right = horizontal - paddings.left;
    paddings.top = vertical / 2;
    paddings.bottom = vertical - paddings.top;
    return true;
}

std::pair<uint64_t, uint64_t> calculate_output_dimension(uint64_t srcWidth, uint64_t srcHeight,
                                                         uint64_t viewportWidth,
                                                         uint64_t viewportHeight,
                                                         const KvmPaddings &paddings)
{
    if (viewportWidth == 0)
        return {srcWidth, viewportHeight != 0 ? viewportHeight : srcHeight};
    if (viewportHeight == 0)
        return {viewportWidth, srcHeight};

    // The bands must not exceed the source size, or the unsigned subtraction wraps. With 240 left
    // and right in 1920x1080 and a 720x540 viewport, both scales are 0.5 and the result is
    // 960x540.
    const double scaleX = double(viewportWidth) / double(srcWidth - paddings.left - paddings.right);
    const double scaleY =
        double(viewportHeight) / double(srcHeight - paddings.top - paddings.bottom);
    const double scale = std::min(scaleX, scaleY);
    return {truncated(double(srcWidth) * scale), truncated(double(srcHeight) * scale)};
}

std::pair<uint64_t, uint64_t>
calculate_output_dimension(const KvmInputScreenResolutionReport &inputResolution, uint64_t srcWidth,
                           uint64_t srcHeight, uint64_t viewportWidth, uint64_t viewportHeight)
{
    KvmPaddings pads;
    // The result can be ignored: without bands pads stays zero and the whole frame is fitted.
    detect_device_paddings(inputResolution, srcWidth, srcHeight, pads);
    return calculate_output_dimension(srcWidth, srcHeight, viewportWidth, viewportHeight, pads);
}

} // namespace paddings

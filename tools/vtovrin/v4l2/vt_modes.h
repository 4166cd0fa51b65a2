// Capture modes that the simulated node offers per VideoProfile, and the
// adjustments the UVC driver makes to a requested format or frame interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/videodev2.h>

#include "vt_state.h"

namespace vt {

struct FrameSizeMode
{
    uint32_t width;
    uint32_t height;
    std::vector<v4l2_fract> intervals; // shortest first
};

struct PixelFormatMode
{
    uint32_t fourcc;
    const char *description;
    uint32_t flags; // V4L2_FMT_FLAG_*
    std::vector<FrameSizeMode> sizes;
};

struct ModeTable
{
    std::vector<PixelFormatMode> formats;
    bool stepwise = false;                  // sizes are the range below, not a list
    v4l2_frmsize_stepwise range{};          // with stepwise
    std::vector<v4l2_fract> rangeIntervals; // offered at every size of the range
    bool answers = true;                    // false: every query fails with ENOTTY
};

const ModeTable &modeTable(VideoProfile profile);

// The format the node streams in: size, pixel format and frame interval.
struct StreamFormat
{
    uint32_t fourcc = V4L2_PIX_FMT_YUYV;
    uint32_t width = 0;
    uint32_t height = 0;
    v4l2_fract interval{1, 60};
    uint32_t padding = 0; // bytes after every row of plane 0 (SharedState::stridePadding)
};

StreamFormat defaultFormat(const ModeTable &table);
// As uvcvideo does: an unknown pixel format becomes YUYV (or the only format),
// the size the nearest offered one, the interval the nearest offered for it.
StreamFormat adjustFormat(const ModeTable &table, uint32_t fourcc, uint32_t width, uint32_t height,
                          v4l2_fract interval);
// The offered interval nearest to the requested one for the format's size.
v4l2_fract adjustInterval(const ModeTable &table, const StreamFormat &format, v4l2_fract requested);
// Intervals offered at a size, or nullptr when the size is not offered.
const std::vector<v4l2_fract> *intervalsFor(const ModeTable &table, uint32_t fourcc, uint32_t width,
                                            uint32_t height);

// Where a raw frame's planes lie in a buffer. As a careful driver lays it
// out: a 4:2:0 frame of odd size has ceil(w/2) x ceil(h/2) chroma samples, an
// odd YUYV row ends with a whole pair, and `padding` bytes follow every row
// of plane 0 (half of them every YU12 chroma row).
struct FrameLayout
{
    std::size_t planes = 0;
    std::size_t offset[3] = {0, 0, 0};
    std::size_t stride[3] = {0, 0, 0};
    std::size_t rows[3] = {0, 0, 0};
    std::size_t rowBytes[3] = {0, 0, 0}; // picture bytes of a row, before its padding
    std::size_t unit[3] = {1, 1, 1};     // bytes of one sample group (a YUYV pair, a UV pair)
    std::size_t bytes = 0;               // sizeimage
};
FrameLayout frameLayout(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t padding = 0);

uint32_t bytesPerLine(uint32_t fourcc, uint32_t width, uint32_t padding = 0);
uint32_t imageSize(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t padding = 0);

// Copies a frame between two layouts of one pixel format: rows and columns
// the source lacks repeat its last ones, padding gets a byte that stands out.
void repackFrame(const FrameLayout &from, const uint8_t *src, const FrameLayout &to, uint8_t *dst);

} // namespace vt

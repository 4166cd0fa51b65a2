// Scaling of ARGB frames for the view.
//
// libyuv does the work, except for one ratio: a frame shown at exactly two
// thirds of its size both ways (1080p in a 720p view, 4K in 1440p) is reduced
// by an area filter of its own. libyuv takes any reduction by less than half
// bilinearly, which costs more than the conversion of the frame itself at
// that ratio and drops a third of the source pixels' weight; the area filter
// weighs every source pixel by how much of it an output pixel covers, and
// takes about a third of the time.
#pragma once

#include <cstdint>

namespace kvm {

// Destination rows [first, end) of the w x h ARGB frame at `src` scaled to
// ow x oh, written to `dst`, the destination's row 0. Each row is byte for
// byte that row of a call for the whole frame, so a frame may be scaled in
// pieces, in any order. A whole-factor enlargement both ways repeats pixels;
// any other ratio is libyuv's box filter (bilinear where its box would abort). The result is
// libyuv's (0, or negative for sizes it refuses).
int scaleArgb(const uint8_t *src, int srcStride, int w, int h, uint8_t *dst, int dstStride, int ow,
              int oh, int first, int end);

} // namespace kvm

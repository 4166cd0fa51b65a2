// What a frame shown at another size must look like, made the plain way in
// one pass over the whole frame: the reference the frame path's scaling, in
// whatever pieces it runs, must match byte for byte.
//
// At exactly two thirds both ways every output pixel covers one and a half
// source pixels each way: the source pixels' weights are 2, 1, 0 for the first
// pixel of a pair and 0, 1, 2 for the second (across and down), and the
// weighted sum of the nine is divided by 9 and rounded. A whole-factor
// enlargement repeats pixels; any other size is libyuv's box filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <libyuv/scale_argb.h>

namespace reference {

inline void scaleArgb(const uint8_t *src, int w, int h, uint8_t *dst, int dstStride, int ow, int oh)
{
    if (w % 3 == 0 && h % 3 == 0 && ow * 3 == w * 2 && oh * 3 == h * 2) {
        static const unsigned weight[2][3] = {{2, 1, 0}, {0, 1, 2}};
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                for (int c = 0; c < 4; ++c) {
                    unsigned sum = 0;
                    for (int j = 0; j < 3; ++j) {
                        for (int i = 0; i < 3; ++i) {
                            const uint8_t p =
                                src[(size_t(y / 2 * 3 + j) * w + size_t(x / 2 * 3 + i)) * 4 + c];
                            sum += weight[y % 2][j] * weight[x % 2][i] * p;
                        }
                    }
                    dst[size_t(y) * dstStride + size_t(x) * 4 + c] = uint8_t((sum * 2 + 9) / 18);
                }
            }
        }
        return;
    }
    const bool whole = ow >= w && oh >= h && ow % w == 0 && oh % h == 0;
    libyuv::ARGBScale(src, w * 4, w, h, dst, dstStride, ow, oh,
                      whole ? libyuv::kFilterNone : libyuv::kFilterBox);
}

inline std::vector<uint8_t> scaleArgb(const std::vector<uint8_t> &argb, int w, int h, int ow,
                                      int oh)
{
    std::vector<uint8_t> out(size_t(ow) * oh * 4);
    scaleArgb(argb.data(), w, h, out.data(), ow * 4, ow, oh);
    return out;
}

} // namespace reference

#include "argbscale.h"

#include <cstddef>

#include <libyuv/scale_argb.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMO_X86 1
#endif

namespace {

// The box filter, except where libyuv cannot take it: an exact 4:1 step
// across with an even step down that is no multiple of 4 (a tiny frame shown
// tiny, 4x6 to 1x1) goes to its 1/4 box path, which asserts a step of 4 down
// and aborts the process. Bilinear takes that scale through its even-step path.
// A whole-factor enlargement both ways (a BIOS text screen at x2 or x3) is
// taken unfiltered: every source pixel becomes a sharp block, and point
// sampling is also the cheapest path.
libyuv::FilterMode scaleFilter(uint64_t w, uint64_t h, uint64_t ow, uint64_t oh)
{
    if (w && h && ow >= w && oh >= h && ow % w == 0 && oh % h == 0)
        return libyuv::kFilterNone;
    const bool wholeSteps = ow && oh && w % ow == 0 && h % oh == 0;
    if (wholeSteps && w / ow == 4 && (h / oh) % 2 == 0 && (h / oh) % 4 != 0)
        return libyuv::kFilterBilinear;
    return libyuv::kFilterBox;
}

// The two-thirds area filter. Three source pixels give two output pixels,
// each covering one and a half: the first takes the first pixel whole and
// half of the middle one, the second the other half and the last one, so
// the weights are 2:1 and 1:2 across, and the same down. An output row is
//   v = 2 * near + middle        (near: the source row it covers whole)
// across the two source rows it covers, then for each output pair
//   o0 = 2 * v[0] + v[1],   o1 = v[1] + 2 * v[2],
// a sum of nine weighted samples at most 9 * 255, rounded to the nearest
// integer after dividing by 9: (sum * 3641 + 2^14) >> 15 is exactly that for
// every sum up to 9 * 255, which is what the vector paths compute.
inline uint8_t ninth(unsigned sum)
{
    return uint8_t((sum * 3641u + 16384u) >> 15);
}

// Output pixels [0, count) of a row from source rows `near` and `middle`,
// one pixel pair (three source pixels) at a time; count is even.
void twoThirdsRowPlain(const uint8_t *near, const uint8_t *middle, uint8_t *dst, int count)
{
    for (int m = 0; m < count; m += 2, near += 12, middle += 12, dst += 8) {
        for (int c = 0; c < 4; ++c) {
            const unsigned v0 = 2u * near[c] + middle[c];
            const unsigned v1 = 2u * near[4 + c] + middle[4 + c];
            const unsigned v2 = 2u * near[8 + c] + middle[8 + c];
            dst[c] = ninth(2 * v0 + v1);
            dst[4 + c] = ninth(v1 + 2 * v2);
        }
    }
}

#ifdef VELMO_X86
// Four output pixels from six source pixels (24 bytes a row) per step, in
// 16-bit lanes: A = v[0..1], B = v[2..3], C = v[4..5]; then
// [o0 o1] = 2 * [v0 v2] + [v1 v1] and [o2 o3] = 2 * [v3 v5] + [v4 v4].
void twoThirdsRowSse2(const uint8_t *near, const uint8_t *middle, uint8_t *dst, int count)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i four = _mm_set1_epi16(4);
    // (sum + 4) * 7282 >> 16, SSE2's spelling of the same rounded ninth.
    const __m128i k = _mm_set1_epi16(7282);
    int m = 0;
    for (; m + 4 <= count; m += 4) {
        const uint8_t *a = near + 6 * m;
        const uint8_t *b = middle + 6 * m;
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
        const __m128i a1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
        const __m128i b1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + 16));
        const __m128i al = _mm_unpacklo_epi8(a0, zero), ah = _mm_unpackhi_epi8(a0, zero);
        const __m128i bl = _mm_unpacklo_epi8(b0, zero), bh = _mm_unpackhi_epi8(b0, zero);
        const __m128i ac = _mm_unpacklo_epi8(a1, zero), bc = _mm_unpacklo_epi8(b1, zero);
        const __m128i A = _mm_add_epi16(_mm_add_epi16(al, al), bl);
        const __m128i B = _mm_add_epi16(_mm_add_epi16(ah, ah), bh);
        const __m128i C = _mm_add_epi16(_mm_add_epi16(ac, ac), bc);
        const __m128i x02 = _mm_unpacklo_epi64(A, B), x11 = _mm_unpackhi_epi64(A, A);
        const __m128i x35 = _mm_unpackhi_epi64(B, C), x44 = _mm_unpacklo_epi64(C, C);
        __m128i o01 = _mm_add_epi16(_mm_add_epi16(x02, x02), x11);
        __m128i o23 = _mm_add_epi16(_mm_add_epi16(x35, x35), x44);
        o01 = _mm_mulhi_epu16(_mm_add_epi16(o01, four), k);
        o23 = _mm_mulhi_epu16(_mm_add_epi16(o23, four), k);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * m), _mm_packus_epi16(o01, o23));
    }
    if (m < count)
        twoThirdsRowPlain(near + 6 * m, middle + 6 * m, dst + 4 * m, count - m);
}

// Eight output pixels from twelve source pixels per step: the SSE2 step in
// each 128-bit half, with the vertical sums as one multiply-add of the two
// rows' interleaved bytes by (2, 1).
__attribute__((target("avx2"))) void twoThirdsRowAvx2(const uint8_t *near, const uint8_t *middle,
                                                      uint8_t *dst, int count)
{
    const __m256i weights = _mm256_set1_epi16(0x0102);
    const __m256i k = _mm256_set1_epi16(3641);
    int m = 0;
    for (; m + 8 <= count; m += 8) {
        const uint8_t *a = near + 6 * m;
        const uint8_t *b = middle + 6 * m;
        const __m256i a0 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(a + 24),
                                               reinterpret_cast<const __m128i *>(a));
        const __m256i b0 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(b + 24),
                                               reinterpret_cast<const __m128i *>(b));
        const __m256i a1 =
            _mm256_set_m128i(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + 40)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + 16)));
        const __m256i b1 =
            _mm256_set_m128i(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + 40)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + 16)));
        const __m256i A = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a0, b0), weights);
        const __m256i B = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a0, b0), weights);
        const __m256i C = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a1, b1), weights);
        const __m256i x02 = _mm256_unpacklo_epi64(A, B), x11 = _mm256_unpackhi_epi64(A, A);
        const __m256i x35 = _mm256_unpackhi_epi64(B, C), x44 = _mm256_unpacklo_epi64(C, C);
        const __m256i o01 = _mm256_add_epi16(_mm256_add_epi16(x02, x02), x11);
        const __m256i o23 = _mm256_add_epi16(_mm256_add_epi16(x35, x35), x44);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i *>(dst + 4 * m),
            _mm256_packus_epi16(_mm256_mulhrs_epi16(o01, k), _mm256_mulhrs_epi16(o23, k)));
    }
    if (m < count)
        twoThirdsRowSse2(near + 6 * m, middle + 6 * m, dst + 4 * m, count - m);
}
#endif

using RowFunction = void (*)(const uint8_t *, const uint8_t *, uint8_t *, int);

RowFunction twoThirdsRow()
{
#ifdef VELMO_X86
    static const RowFunction row =
        __builtin_cpu_supports("avx2") ? twoThirdsRowAvx2 : twoThirdsRowSse2;
    return row;
#else
    return twoThirdsRowPlain;
#endif
}

// True when a w x h frame shown at ow x oh takes the two-thirds area filter.
bool scalesByTwoThirds(int w, int h, int ow, int oh)
{
    return w > 0 && h > 0 && w % 3 == 0 && h % 3 == 0 && int64_t(ow) * 3 == int64_t(w) * 2 &&
           int64_t(oh) * 3 == int64_t(h) * 2;
}

// Output row j of a pair covers source rows 3k and 3k + 1 (the first whole)
// or 3k + 1 and 3k + 2 (the last whole), k = j / 2.
void scaleTwoThirds(const uint8_t *src, int srcStride, uint8_t *dst, int dstStride, int ow,
                    int first, int end)
{
    const RowFunction row = twoThirdsRow();
    for (int j = first; j < end; ++j) {
        const ptrdiff_t k = j / 2;
        const uint8_t *middle = src + (3 * k + 1) * srcStride;
        const uint8_t *near = src + (3 * k + (j % 2 ? 2 : 0)) * srcStride;
        row(near, middle, dst + ptrdiff_t(j) * dstStride, ow);
    }
}

} // namespace

namespace kvm {

int scaleArgb(const uint8_t *src, int srcStride, int w, int h, uint8_t *dst, int dstStride, int ow,
              int oh, int first, int end)
{
    if (first >= end)
        return 0;
    if (first >= 0 && end <= oh && scalesByTwoThirds(w, h, ow, oh)) {
        scaleTwoThirds(src, srcStride, dst, dstStride, ow, first, end);
        return 0;
    }
    return libyuv::ARGBScaleClip(src, srcStride, w, h, dst, dstStride, ow, oh, 0, first, ow,
                                 end - first,
                                 scaleFilter(uint64_t(w), uint64_t(h), uint64_t(ow), uint64_t(oh)));
}

} // namespace kvm

// Captured frames made up for the frame-path tests, and what libyuv makes of
// them in one call over the whole frame: the reference every split, scaled or
// refreshed conversion must match byte for byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <libyuv/convert_argb.h>

#include "v4l2kvmdevice.h"

namespace synthetic {

inline V4l2KvmSample randomFrame(uint32_t code, uint64_t w, uint64_t h, uint32_t seed)
{
    V4l2KvmSample s(code, w, h);
    std::mt19937 rng(seed);
    uint8_t *p = s.data(0);
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = uint8_t(rng());
    return s;
}

// The conversion as a single libyuv call over a packed frame.
inline std::vector<uint8_t> referenceConvert(const V4l2KvmSample &in)
{
    const int w = int(in.width()), h = int(in.height());
    std::vector<uint8_t> argb(size_t(w) * h * 4);
    const uint8_t *src = in.data();
    switch (in.pixelFormat()) {
    case KVM_PIX_FMT_NV12:
        libyuv::NV12ToARGB(src, w, src + w * h, w, argb.data(), w * 4, w, h);
        break;
    case KVM_PIX_FMT_YUYV:
        libyuv::YUY2ToARGB(src, 2 * w, argb.data(), w * 4, w, h);
        break;
    case KVM_PIX_FMT_YU12:
        libyuv::I420ToARGB(src, w, src + w * h, w / 2, src + w * h + (w * h) / 4, w / 2,
                           argb.data(), w * 4, w, h);
        break;
    }
    return argb;
}

inline bool sameBytes(const KvmSample &s, const std::vector<uint8_t> &bytes)
{
    return s.size() == bytes.size() && std::memcmp(s.data(), bytes.data(), bytes.size()) == 0;
}

} // namespace synthetic

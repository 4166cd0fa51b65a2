// A frame the tests fill themselves: each pixel encodes its own position, so
// a painted pixel tells which source pixel landed there.
#pragma once

#include <cstdint>
#include <vector>

#include "kvmsystem.h"

class TestSample : public KvmSample
{
public:
    // Rows are padded by 16 bytes so that a reader ignoring lineSize shows.
    TestSample(size_t width, size_t height, KvmSampleFormat format)
        : m_width(width), m_height(height), m_format(format),
          m_bpp(format == KvmSampleFormat::Rgb24 ? 3 : 4), m_lineSize(width * m_bpp + 16),
          m_pixels(m_lineSize * height)
    {
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x)
                set(x, y, codeOf(x, y));
    }

    // Red and green carry x, blue carries y (low bits of each).
    static uint32_t codeOf(size_t x, size_t y)
    {
        return uint32_t(((x >> 8) & 0xff) << 16 | (x & 0xff) << 8 | (y & 0xff));
    }

    void set(size_t x, size_t y, uint32_t rgb)
    {
        uint8_t *p = m_pixels.data() + y * m_lineSize + x * m_bpp;
        if (m_bpp == 4) {
            // Little-endian 0xAARRGGBB as the converter writes it, alpha 255.
            p[0] = uint8_t(rgb);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb >> 16);
            p[3] = 0xff;
        } else {
            p[0] = uint8_t(rgb >> 16);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb);
        }
    }

    const uint8_t *data() const override { return m_pixels.data(); }
    size_t size() const override { return m_width * m_height * m_bpp; }
    size_t width() const override { return m_width; }
    size_t height() const override { return m_height; }
    size_t lineSize() const override { return m_lineSize; }
    KvmSampleFormat format() override { return m_format; }

private:
    size_t m_width;
    size_t m_height;
    KvmSampleFormat m_format;
    size_t m_bpp;
    size_t m_lineSize;
    std::vector<uint8_t> m_pixels;
};

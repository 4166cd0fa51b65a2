#include <algorithm>
#include <cstring>
#include <utility>

#include "v4l2kvmdevice.h"

V4l2KvmSample::V4l2KvmSample() = default;

V4l2KvmSample::V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height)
    : m_size(frameSize(format, width, height)), m_format(format), m_width(width), m_height(height)
{
    if (m_size)
        m_data = DataPtr(new uint8_t[m_size], &V4l2KvmSample::defaultDeleter);
}

V4l2KvmSample::V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height,
                             const uint8_t *source, size_t count)
    : V4l2KvmSample(format, width, height)
{
    const size_t n = std::min<size_t>(count, m_size);
    if (n && source)
        std::memcpy(m_data.get(), source, n);
}

V4l2KvmSample::V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height, uint8_t *buffer,
                             size_t /*count*/, Deleter deleter)
    : m_data(buffer, std::move(deleter)), m_size(frameSize(format, width, height)),
      m_format(format), m_width(width), m_height(height)
{}

V4l2KvmSample::~V4l2KvmSample() = default;

V4l2KvmSample::V4l2KvmSample(const V4l2KvmSample &other)
    : V4l2KvmSample(other.m_format, other.m_width, other.m_height, other.m_data.get(), other.m_size)
{}

V4l2KvmSample &V4l2KvmSample::operator=(const V4l2KvmSample &other)
{
    if (this != &other) {
        V4l2KvmSample copy(other);
        swap(copy);
    }
    return *this;
}

V4l2KvmSample::V4l2KvmSample(V4l2KvmSample &&other) noexcept
{
    swap(other);
}

V4l2KvmSample &V4l2KvmSample::operator=(V4l2KvmSample &&other) noexcept
{
    if (this != &other) {
        V4l2KvmSample gone(std::move(*this));
        swap(other);
    }
    return *this;
}

void V4l2KvmSample::swap(V4l2KvmSample &other) noexcept
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_format, other.m_format);
    std::swap(m_width, other.m_width);
    std::swap(m_height, other.m_height);
}

void V4l2KvmSample::defaultDeleter(uint8_t *p)
{
    delete[] p;
}

size_t V4l2KvmSample::frameSize(uint32_t format, uint64_t width, uint64_t height)
{
    return size_t(width * height * v4l2_media_format_bpp(format) / 8);
}

const uint8_t *V4l2KvmSample::data() const
{
    return m_data.get();
}

size_t V4l2KvmSample::size() const
{
    return m_size;
}

size_t V4l2KvmSample::width() const
{
    return m_width;
}

size_t V4l2KvmSample::height() const
{
    return m_height;
}

size_t V4l2KvmSample::lineSize() const
{
    return lineSize(0);
}

KvmSampleFormat V4l2KvmSample::format()
{
    return m_format == KVM_PIX_FMT_BA24 ? KvmSampleFormat::Argb32 : KvmSampleFormat::Rgb24;
}

uint32_t V4l2KvmSample::pixelFormat() const
{
    return m_format;
}

size_t V4l2KvmSample::planes() const
{
    switch (m_format) {
    case KVM_PIX_FMT_YU12:
        return 3;
    case KVM_PIX_FMT_NV12:
        return 2;
    case KVM_PIX_FMT_YUYV:
    case KVM_PIX_FMT_RGB3:
    case KVM_PIX_FMT_BA24:
        return 1;
    default:
        return 0;
    }
}

const uint8_t *V4l2KvmSample::data(size_t plane) const
{
    if (plane >= planes() || !m_data)
        return nullptr;
    const size_t luma = m_width * m_height;
    switch (plane) {
    case 0:
        return m_data.get();
    case 1:
        return m_data.get() + luma;
    default: // the V plane of YU12
        return m_data.get() + luma + luma / 4;
    }
}

uint8_t *V4l2KvmSample::data(size_t plane)
{
    return const_cast<uint8_t *>(std::as_const(*this).data(plane));
}

size_t V4l2KvmSample::lineSize(size_t plane) const
{
    if (plane >= planes())
        return 0;
    switch (m_format) {
    case KVM_PIX_FMT_YU12:
        return plane == 0 ? m_width : m_width / 2;
    case KVM_PIX_FMT_NV12:
        return m_width;
    case KVM_PIX_FMT_YUYV:
        return m_width * 2;
    case KVM_PIX_FMT_RGB3:
        return m_width * 3;
    case KVM_PIX_FMT_BA24:
        return m_width * 4;
    default:
        return 0;
    }
}

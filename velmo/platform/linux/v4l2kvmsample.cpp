/*
 * Holds a video frame of one V4L2 pixel code and works out where its planes lie. The geometry
 * comes from layout(): the constructors take the size and the effective stride from it, and the
 * plane accessors derive offsets again from the stored format, dimensions and stride. The buffer
 * and the deleter that releases it travel together, so a move hands both over, while a copy
 * allocates an array of its own.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "v4l2kvmdevice.h"

V4l2KvmSample::V4l2KvmSample() = default;

V4l2KvmSample::V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height)
    : m_size(frameSize(format, width, height)), m_format(format), m_width(width), m_height(height),
      m_stride(layout(format, width, height).stride[0])
{
    // An unknown code or a zero dimension gives size 0, and the sample then holds no buffer. The
    // bytes of a new buffer are not initialised.
    if (m_size)
        m_data = DataPtr(new uint8_t[m_size], &V4l2KvmSample::defaultDeleter);
}

V4l2KvmSample::V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height,
                             const uint8_t *source, size_t count, uint64_t stride)
    : m_size(frameSize(format, width, height, stride)), m_format(format), m_width(width),
      m_height(height), m_stride(layout(format, width, height, stride).stride[0])
{
    if (m_size)
        m_data = DataPtr(new uint8_t[m_size], &V4l2KvmSample::defaultDeleter);
    // The copy is one flat block, so the source rows must lie at the stride layout() settled on. A
    // short source leaves the tail of the buffer uninitialised.
    const size_t n = std::min<size_t>(count, m_size);
    if (n && source)
        std::memcpy(m_data.get(), source, n);
}

// The buffer must hold frameSize() bytes for this stride, since later reads and copies go by that
// size and not by the count.
V4l2KvmSample::V4l2KvmSample(uint32_t format, uint64_t width, uint64_t height, uint8_t *buffer,
                             size_t /*count*/, Deleter deleter, uint64_t stride)
    : m_data(buffer, std::move(deleter)), m_size(frameSize(format, width, height, stride)),
      m_format(format), m_width(width), m_height(height),
      m_stride(layout(format, width, height, stride).stride[0])
{}

V4l2KvmSample::~V4l2KvmSample() = default;

// A copy is another frame: it does not take the original's change record.
V4l2KvmSample::V4l2KvmSample(const V4l2KvmSample &other)
    : KvmSample(), m_size(other.m_size), m_format(other.m_format), m_width(other.m_width),
      m_height(other.m_height), m_stride(other.m_stride)
{
    if (m_size) {
        // Uses the array deleter whatever the original has, so a copy of a lent capture buffer
        // stays readable after the driver gets its buffer back.
        m_data = DataPtr(new uint8_t[m_size], &V4l2KvmSample::defaultDeleter);
        if (other.m_data)
            std::memcpy(m_data.get(), other.m_data.get(), m_size);
    }
}

V4l2KvmSample &V4l2KvmSample::operator=(const V4l2KvmSample &other)
{
    if (this != &other) {
        // The allocation happens before this sample changes: if it throws, the old frame is still
        // intact.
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
        // Takes the old buffer out first, so that its deleter runs at the end of this block and
        // the buffer does not live on inside `other`.
        V4l2KvmSample gone(std::move(*this));
        swap(other);
    }
    return *this;
}

void V4l2KvmSample::swap(V4l2KvmSample &other) noexcept
{
    std::swap(m_data, other.m_data);
    std::swap(m_shared, other.m_shared);
    std::swap(m_size, other.m_size);
    std::swap(m_format, other.m_format);
    std::swap(m_width, other.m_width);
    std::swap(m_height, other.m_height);
    std::swap(m_stride, other.m_stride);
}

std::shared_ptr<const KvmSharedBlock> V4l2KvmSample::sharedBlock() const
{
    return m_shared;
}

void V4l2KvmSample::setSharedBlock(std::shared_ptr<const KvmSharedBlock> block)
{
    m_shared = std::move(block);
}

void V4l2KvmSample::defaultDeleter(uint8_t *p)
{
    delete[] p;
}

V4l2KvmSample::Layout V4l2KvmSample::layout(uint32_t format, uint64_t width, uint64_t height,
                                            uint64_t stride)
{
    Layout l;
    if (width == 0 || height == 0)
        return l;
    // Chroma counts round up: a 5 x 3 frame has 3 chroma samples in each of 2 rows.
    const uint64_t halfWidth = (width + 1) / 2;
    const uint64_t chromaRows = (height + 1) / 2;
    // Plane 0: the driver's stride when it holds a row, else the packed row.
    auto rowStride = [stride](uint64_t row) { return std::max<uint64_t>(stride, row); };
    switch (format) {
    case KVM_PIX_FMT_YU12: {
        const uint64_t s0 = rowStride(width);
        // Half of an odd stride rounds down and may miss a sample: packed 5 x 3 has s0 = 5, half
        // is 2, so s1 becomes 3. The offsets are then 15 and 21, and the frame takes 27 bytes.
        const uint64_t s1 = std::max<uint64_t>(s0 / 2, halfWidth);
        l.planes = 3;
        l.stride[0] = size_t(s0);
        l.stride[1] = l.stride[2] = size_t(s1);
        l.offset[1] = size_t(s0 * height);
        l.offset[2] = size_t(s0 * height + s1 * chromaRows);
        l.bytes = size_t(l.offset[2] + s1 * (chromaRows - 1) + halfWidth);
        return l;
    }
    case KVM_PIX_FMT_NV12: {
        const uint64_t s0 = rowStride(width);
        // Cb and Cr alternate in one plane, so a row of width 5 needs 6 bytes although the luma
        // stride is 5.
        const uint64_t s1 = std::max<uint64_t>(s0, 2 * halfWidth);
        l.planes = 2;
        l.stride[0] = size_t(s0);
        l.stride[1] = size_t(s1);
        l.offset[1] = size_t(s0 * height);
        l.bytes = size_t(l.offset[1] + s1 * (chromaRows - 1) + 2 * halfWidth);
        return l;
    }
    case KVM_PIX_FMT_YUYV:
    case KVM_PIX_FMT_RGB3:
    case KVM_PIX_FMT_BA24: {
        // A YUYV pair of pixels shares its chroma: an odd row still ends
        // with a whole 4-byte pair.
        const uint64_t row = format == KVM_PIX_FMT_YUYV   ? 4 * halfWidth
                             : format == KVM_PIX_FMT_RGB3 ? 3 * width
                                                          : 4 * width;
        const uint64_t s0 = rowStride(row);
        l.planes = 1;
        l.stride[0] = size_t(s0);
        // The last row counts without its padding: 1920 x 1080 YUYV at stride 4096 needs 4096 *
        // 1079 + 3840 = 4423424 bytes.
        l.bytes = size_t(s0 * (height - 1) + row);
        return l;
    }
    default:
        return l;
    }
}

size_t V4l2KvmSample::frameSize(uint32_t format, uint64_t width, uint64_t height, uint64_t stride)
{
    return layout(format, width, height, stride).bytes;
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
    // The YUV codes also answer Rgb24 here; pixelFormat() tells them apart.
    return m_format == KVM_PIX_FMT_BA24 ? KvmSampleFormat::Argb32 : KvmSampleFormat::Rgb24;
}

uint32_t V4l2KvmSample::pixelFormat() const
{
    return m_format;
}

size_t V4l2KvmSample::planes() const
{
    // Must agree with the plane counts in layout(), because data() and lineSize() use this count
    // to bound their index into its arrays.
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
    // m_stride is already widened to hold a row, so passing it through layout() again gives the
    // same offsets.
    return m_data.get() + layout(m_format, m_width, m_height, m_stride).offset[plane];
}

uint8_t *V4l2KvmSample::data(size_t plane)
{
    return const_cast<uint8_t *>(std::as_const(*this).data(plane));
}

size_t V4l2KvmSample::lineSize(size_t plane) const
{
    if (plane >= planes())
        return 0;
    return layout(m_format, m_width, m_height, m_stride).stride[plane];
}

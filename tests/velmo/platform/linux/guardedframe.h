// A captured frame that ends exactly where an inaccessible page begins: a
// conversion that reads one byte past the frame's size faults at once, in any
// build, instead of reading a neighbour's heap bytes unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include <sys/mman.h>

#include "v4l2kvmdevice.h"

class GuardedFrame
{
public:
    // `bytes` of readable, writable memory followed by a PROT_NONE page.
    explicit GuardedFrame(size_t bytes) : m_bytes(bytes)
    {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        m_span = (bytes + page - 1) / page * page + page;
        void *p =
            ::mmap(nullptr, m_span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            m_base = nullptr;
            return;
        }
        m_base = static_cast<uint8_t *>(p);
        if (::mprotect(m_base + m_span - page, page, PROT_NONE) != 0) {
            ::munmap(m_base, m_span);
            m_base = nullptr;
        }
    }
    ~GuardedFrame()
    {
        if (m_base)
            ::munmap(m_base, m_span);
    }
    GuardedFrame(const GuardedFrame &) = delete;
    GuardedFrame &operator=(const GuardedFrame &) = delete;

    bool valid() const { return m_base != nullptr; }
    // The first byte of the frame; the guard page starts at data() + bytes.
    uint8_t *data() const
    {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        return m_base + (m_span - page - m_bytes);
    }
    size_t bytes() const { return m_bytes; }

    // A sample lent over the frame, as the capture lends a mapped buffer.
    V4l2KvmSample sample(uint32_t format, uint64_t width, uint64_t height, uint64_t stride) const
    {
        return V4l2KvmSample(
            format, width, height, data(), m_bytes, [](uint8_t *) {}, stride);
    }

private:
    uint8_t *m_base = nullptr;
    size_t m_span = 0;
    size_t m_bytes = 0;
};

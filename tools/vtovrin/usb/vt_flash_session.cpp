/*
 * Models one flash part's write session as a small state machine on a clock passed in by the
 * caller. start clears everything and begins the erase time, write collects image bytes and
 * restarts the busy time, and finish or abandon closes the session. The image stays readable until
 * the next start.
 */
#include "vt_flash_session.h"

#include <cstring>

#include <zlib.h>

namespace vt {

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

FlashSession::FlashSession(FlashRequests requests, Framing framing)
    : m_requests(requests), m_framing(framing)
{}

bool FlashSession::handles(uint8_t request) const
{
    return request == m_requests.start || request == m_requests.block ||
           request == m_requests.complete || (timed() && request == m_requests.status);
}

void FlashSession::start(TimePoint now)
{
    m_open = true;
    m_complete = false;
    m_image.clear();
    m_header.clear();
    m_crc.reset();
    m_busySince = now;
    m_erasing = true;
}

bool FlashSession::isCrcBlock(const std::vector<uint8_t> &block) const
{
    // The size is read at offset 4 of the header. With a declared size of 1000, a 4-byte block
    // after 996 bytes is still image data; after 1000 it is the CRC.
    return !m_header.empty() && block.size() == 4 && m_image.size() >= le32(&m_header[4]);
}

bool FlashSession::write(const std::vector<uint8_t> &block, TimePoint now, bool &programmed)
{
    programmed = false;
    if (m_framing == Framing::HeaderAndCrc) {
        const bool first = m_header.empty() && m_image.empty();
        if (first && block.size() == 12 && std::memcmp(block.data(), "FPGA", 4) == 0) {
            m_header = block;
            // Leaves the busy state alone, so a running erase still counts as an erase.
            return true;
        }
        if (isCrcBlock(block)) {
            m_crc = le32(block.data());
            return *m_crc == uint32_t(::crc32(0, m_image.data(), uInt(m_image.size())));
        }
    }
    m_image.insert(m_image.end(), block.begin(), block.end());
    m_busySince = now;
    m_erasing = false;
    programmed = true;
    return true;
}

void FlashSession::finish()
{
    m_open = false;
    m_complete = true;
}

void FlashSession::abandon()
{
    m_open = false;
}

bool FlashSession::idle(const DeviceFaults &faults, TimePoint now) const
{
    const auto duration = m_erasing
                              ? std::chrono::microseconds(std::chrono::milliseconds(faults.eraseMs))
                              : std::chrono::microseconds(faults.programUs);
    // A block written at time t with programUs 200 reads as busy until t + 200 µs.
    return now >= m_busySince + duration;
}

} // namespace vt

// A write session of one of the device's flash parts as a firmware update
// meets it: the FX3 firmware and the FPGA image in SPI flash, and the EDID
// EEPROM. A start request erases the part and opens the session, each block
// request programs, the completion request closes the image; meanwhile a part
// with a status request answers it busy for the erase and for each block's
// program time. The parts differ only in their request codes and in the
// FPGA's header and CRC blocks, so one model serves all three.
//
// Not thread-safe: DeviceModel drives it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "vt_device_spec.h"

namespace vt {

// The vendor requests of one flash part on interface 0.
struct FlashRequests
{
    uint8_t start, block, complete;
    uint8_t status; // 0: none (the EDID EEPROM is written without one)
};

class FlashSession
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Framing
    {
        None,
        // The image may come after a 12-byte header block ("FPGA" and the
        // image size first) and be followed by a 4-byte block with its CRC-32.
        HeaderAndCrc,
    };

    explicit FlashSession(FlashRequests requests, Framing framing = Framing::None);

    const FlashRequests &requests() const { return m_requests; }
    bool handles(uint8_t request) const;
    // A part with a status request keeps time: its erase and programming
    // count for the flash faults.
    bool timed() const { return m_requests.status != 0; }
    bool isOpen() const { return m_open; }

    // The start request: erases the part, dropping what an earlier session wrote.
    void start(TimePoint now);
    // A block request. `programmed`: the block was image bytes (not the
    // header or the CRC). False: a CRC block that does not match the image.
    bool write(const std::vector<uint8_t> &block, TimePoint now, bool &programmed);
    // The completion request: the image is whole.
    void finish();
    // The device re-enumerated: the session ends with the image as far as it came.
    void abandon();
    // The erase, or the last block's programming, is over by `now`; measured
    // against the times in force now, so a test can lengthen or end an erase
    // that is already running.
    bool idle(const DeviceFaults &faults, TimePoint now) const;

    const std::vector<uint8_t> &image() const { return m_image; }
    bool isComplete() const { return m_complete; }
    const std::vector<uint8_t> &header() const { return m_header; }
    std::optional<uint32_t> crc() const { return m_crc; }

private:
    // The CRC block after the whole image; false for an image block.
    bool isCrcBlock(const std::vector<uint8_t> &block) const;

    FlashRequests m_requests;
    Framing m_framing;
    bool m_open = false;
    bool m_complete = false;
    std::vector<uint8_t> m_image;
    std::vector<uint8_t> m_header; // 12-byte header block, when one was sent
    std::optional<uint32_t> m_crc;
    TimePoint m_busySince;
    bool m_erasing = false; // busy for the erase time, else for one block's
};

} // namespace vt

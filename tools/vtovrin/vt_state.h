// State of one virtual Tovrin 3 that both halves of the simulation share.
//
// The USB half (sysfs, usbfs, HID and vendor requests) runs where the testbed
// lives: in velmo-sim, or in the test process itself. The V4L2 half runs as a
// preload library inside the program under test. They meet in one small file
// per device, <UMOCKDEV_DIR>/vtovrin/<video node name>.state, that both map
// MAP_SHARED. Every field is a lock-free atomic, so the two sides never take a
// lock across processes; the USB model thread is the only writer of the HID
// section, the controlling test or runner the only writer of the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

constexpr uint32_t kStateMagic = 0x31545456; // "VTT1"
constexpr std::size_t kTextCapacity = 240;
constexpr std::size_t kSerialCapacity = 32;

// Packs the target signal as feature report 3 reports it, so a reader always
// sees width, height and flags of one and the same change.
constexpr uint64_t packSignal(uint16_t width, uint16_t height, uint8_t flags)
{
    return uint64_t(width) | (uint64_t(height) << 16) | (uint64_t(flags) << 32);
}
constexpr uint16_t signalWidth(uint64_t s)
{
    return uint16_t(s & 0xffff);
}
constexpr uint16_t signalHeight(uint64_t s)
{
    return uint16_t((s >> 16) & 0xffff);
}
constexpr uint8_t signalFlags(uint64_t s)
{
    return uint8_t((s >> 32) & 0xff);
}

struct SharedState
{
    uint32_t magic;

    // --- device -------------------------------------------------------------
    std::atomic<uint32_t> present; // 0 once unplugged: every call fails with ENODEV
    std::atomic<uint64_t> signal;  // packSignal(); width or height 0 means no signal

    // --- video faults and settings (read by the V4L2 half) ------------------
    std::atomic<uint32_t> errorBuffers; // the next N dequeued buffers carry the error flag
    std::atomic<uint32_t> maxBuffers;   // REQBUFS grants at most this many; 0 = no limit
    std::atomic<uint32_t> profile;      // VideoProfile: which capture modes the node offers

    // --- what the device received over HID (written by the USB model) -------
    std::atomic<uint32_t> hidGeneration;      // bumped after every change below
    std::atomic<uint32_t> textLength;         // valid bytes in text (append-only until reset)
    std::atomic<uint8_t> text[kTextCapacity]; // typed characters, US layout, printable ASCII
    std::atomic<int32_t> pointerX;            // position of the target's pointer, target pixels
    std::atomic<int32_t> pointerY;
    std::atomic<uint32_t> buttons;   // mouse buttons bits 0..4, bit 8 pen tip
    std::atomic<uint32_t> modifiers; // last keyboard modifier byte

    // --- counters (written by the V4L2 half, for tests) ---------------------
    std::atomic<uint64_t> framesProduced;
    std::atomic<uint32_t> streamingOpens; // queues currently streaming

    // --- more video settings (read by the V4L2 half) ------------------------
    // REQBUFS grants at least this many, as a driver that raises videobuf2's
    // minimum allocation does; 0 = videobuf2's own minimum of 2.
    std::atomic<uint32_t> minBuffers;

    // --- frame geometry faults (read by the V4L2 half) -----------------------
    // Bytes of padding after every row of plane 0 (YU12's chroma rows get
    // half), as a driver whose bytesperline is wider than the picture; taken
    // when the format is set and the buffers are allocated.
    std::atomic<uint32_t> stridePadding;
    // The next N done buffers report only half the frame in bytesused.
    std::atomic<uint32_t> shortBuffers;

    // --- identity (written once when plugged, before the node is announced) --
    // The USB serial number, drawn on the screen so that two devices' pictures
    // can be told apart.
    std::atomic<uint32_t> serialLength;
    std::atomic<uint8_t> serial[kSerialCapacity];
    // --- stream faults (read by the V4L2 half) -------------------------------
    // Non-zero: the node delivers no frames while the target signal stays, as
    // a capture chip that has locked up.
    std::atomic<uint32_t> noFrames;
    // --- picture (read by the V4L2 half) ------------------------------------
    // Non-zero: every row of every frame changes (a video or a scrolling page
    // on the target) under the same counter and HID overlays.
    std::atomic<uint32_t> motion;
    // --- stream times (written by the V4L2 half, for tests) ----------------
    // CLOCK_MONOTONIC nanoseconds at which the capture last stopped and last
    // started streaming, and at which the stream that stopped last had its
    // last frame taken: from there to the next start a reader had no frames,
    // where a re-open of the capture lies among the HID reports' submit times.
    std::atomic<int64_t> streamStoppedNs;
    std::atomic<int64_t> streamStartedNs;
    std::atomic<int64_t> streamLastTakenNs;
};

enum class VideoProfile : uint32_t
{
    Standard = 0,       // YU12, NV12, YUYV (+ one MJPG that discovery skips)
    MjpgOnly = 1,       // only a compressed format
    StepwiseOnly = 2,   // YUYV with a stepwise size range only
    NoAnswer = 3,       // the node refuses every query (ENOTTY)
    OddSizes = 4,       // odd widths and heights: YU12 1920x1081, 720x487, 1x1; NV12 641x480;
                        // YUYV 1365x767
    BroadcastRates = 5, // YU12, NV12, YUYV at 1920x1080 60 Hz and 1280x720 59.94 Hz only
    TextModes = 6,      // the standard sizes and the BIOS screens 720x400 and 640x400
};

// Path of the state file of a video node name ("video0") under the testbed
// root; empty when root is empty.
std::string statePath(const std::string &root, const std::string &videoName);

// Maps an existing state file; returns nullptr when there is none.
SharedState *mapState(const std::string &path);
// Creates (or resets) the state file and maps it.
SharedState *createState(const std::string &path);
void unmapState(SharedState *state);

// The serial number shown on the device's screen: printable ASCII, at most
// kSerialCapacity characters (the rest is cut off).
void setSerial(SharedState &state, const std::string &serial);
std::string serialOf(const SharedState &state);

} // namespace vt

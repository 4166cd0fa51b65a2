// HID report records exchanged with the capture device.
//
// Each record is the payload of one report without its id byte: the transport
// writes the id in front (see kvm::reportWire). Records are packed, multi-byte
// fields little-endian, bit fields allocated from bit 0 upwards as GCC and
// Clang do on little-endian targets; the static_asserts below pin the sizes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

enum KvmReportId : uint8_t
{
    KVM_KEYBOARD_REPORT_ID = 1,
    KVM_MOUSE_REPORT_ID = 2,
    KVM_INPUT_SCREEN_RESOLUTION_REPORT_ID = 3,
    KVM_TOUCH_REPORT_ID = 5,
    KVM_TOUCH_TYPE_REPORT_ID = 6,
    KVM_REENUMERATE_SLAVE_REPORT_ID = 7,
};

enum KvmInputScreenResolutionReportFlags : uint8_t
{
    InputResolutinReportUsePaddingsFlag = 1,
};

enum class KvmTouchType : uint8_t
{
    Pen = 0,
    TouchScreen = 1,
};

#pragma pack(push, 1)

struct KvmKeyboardReport
{
    uint8_t leftControl : 1;
    uint8_t leftShift : 1;
    uint8_t leftAlt : 1;
    uint8_t leftGui : 1;
    uint8_t rightControl : 1;
    uint8_t rightShift : 1;
    uint8_t rightAlt : 1;
    uint8_t rightGui : 1;
    uint8_t reserved;
    uint8_t keys[6];
};

struct KvmMouseReport
{
    uint8_t buttonLeft : 1;
    uint8_t buttonRight : 1;
    uint8_t buttonMiddle : 1;
    uint8_t buttonBack : 1;
    uint8_t buttonForward : 1;
    uint8_t buttonReserved : 3;
    int8_t dx;
    int8_t dy;
    int8_t wheel;
};

struct KvmTouchReport
{
    uint8_t tipSwitch : 1;
    uint8_t inRange : 1;
    uint8_t barrelSwitch : 1;
    uint8_t _flags_reserved1 : 5;
    uint16_t x;
    uint16_t y;
    uint8_t forceDrawCursor : 1;
    uint8_t _extraFlags_reserved0 : 7;
};

struct KvmInputScreenResolutionReport
{
    uint16_t width;
    uint16_t height;
    uint8_t flags;
};

struct KvmTouchTypeReport
{
    KvmTouchType reportType;
};

struct KvmReenumerateReport
{
    uint8_t dummy;
};

#pragma pack(pop)

static_assert(sizeof(KvmKeyboardReport) == 8);
static_assert(sizeof(KvmMouseReport) == 4);
static_assert(sizeof(KvmTouchReport) == 6);
static_assert(sizeof(KvmInputScreenResolutionReport) == 5);
static_assert(sizeof(KvmTouchTypeReport) == 1);
static_assert(sizeof(KvmReenumerateReport) == 1);

namespace kvm {

// The bytes of one report as they go to the device: the id, then the record.
template <typename Report>
std::array<uint8_t, sizeof(Report) + 1> reportWire(KvmReportId id, const Report &report)
{
    std::array<uint8_t, sizeof(Report) + 1> wire{};
    wire[0] = id;
    std::memcpy(wire.data() + 1, &report, sizeof(Report));
    return wire;
}

} // namespace kvm

#include <vector>

#include <gtest/gtest.h>

#include "KvmReports.h"

namespace {

template <typename R> std::vector<uint8_t> wire(KvmReportId id, const R &r)
{
    auto w = kvm::reportWire(id, r);
    return {w.begin(), w.end()};
}

// Catches a bit field allocated from the wrong end or a modifier in the wrong bit.
TEST(KvmReports, KeyboardModifiersAndKeysOnTheWire)
{
    KvmKeyboardReport r{};
    r.leftControl = 1;
    r.rightGui = 1;
    r.keys[0] = 0x04;
    r.keys[5] = 0x29;
    EXPECT_EQ(wire(KVM_KEYBOARD_REPORT_ID, r),
              (std::vector<uint8_t>{0x01, 0x81, 0x00, 0x04, 0, 0, 0, 0, 0x29}));

    KvmKeyboardReport each{};
    each.leftShift = 1;    // bit 1
    each.leftAlt = 1;      // bit 2
    each.leftGui = 1;      // bit 3
    each.rightControl = 1; // bit 4
    each.rightShift = 1;   // bit 5
    each.rightAlt = 1;     // bit 6
    EXPECT_EQ(wire(KVM_KEYBOARD_REPORT_ID, each)[1], 0x7e);
}

// Catches padding between the button byte and the signed deltas, or unsigned deltas.
TEST(KvmReports, MouseButtonsAndSignedDeltas)
{
    KvmMouseReport r{};
    r.buttonLeft = 1;
    r.buttonMiddle = 1;
    r.buttonForward = 1;
    r.dx = -1;
    r.dy = 127;
    r.wheel = -128;
    EXPECT_EQ(wire(KVM_MOUSE_REPORT_ID, r), (std::vector<uint8_t>{0x02, 0x15, 0xff, 0x7f, 0x80}));
}

// Catches unaligned 16-bit coordinates stored big-endian or padded after the flags.
TEST(KvmReports, TouchCoordinatesLittleEndian)
{
    KvmTouchReport r{};
    r.tipSwitch = 1;
    r.barrelSwitch = 1;
    r.x = 0x1234;
    r.y = 0x7fff;
    r.forceDrawCursor = 1;
    EXPECT_EQ(wire(KVM_TOUCH_REPORT_ID, r),
              (std::vector<uint8_t>{0x05, 0x05, 0x34, 0x12, 0xff, 0x7f, 0x01}));
}

// Catches a feature record whose fields do not line up with the device's reply bytes.
TEST(KvmReports, FeatureRecordsMatchDeviceBytes)
{
    const uint8_t reply[5] = {0x80, 0x07, 0x38, 0x04, 0x01};
    KvmInputScreenResolutionReport res{};
    std::memcpy(&res, reply, sizeof(res));
    EXPECT_EQ(res.width, 1920);
    EXPECT_EQ(res.height, 1080);
    EXPECT_EQ(res.flags, InputResolutinReportUsePaddingsFlag);

    KvmTouchTypeReport type{KvmTouchType::TouchScreen};
    EXPECT_EQ(wire(KVM_TOUCH_TYPE_REPORT_ID, type), (std::vector<uint8_t>{0x06, 0x01}));
    KvmReenumerateReport reenum{};
    EXPECT_EQ(wire(KVM_REENUMERATE_SLAVE_REPORT_ID, reenum), (std::vector<uint8_t>{0x07, 0x00}));
}

} // namespace

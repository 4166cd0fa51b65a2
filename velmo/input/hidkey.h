// HID keyboard usage codes and the translation of the windowing system's
// native key codes into them. Pure functions: the video view feeds them key
// events and sends what they build, so a table of cases tests them without a
// window.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "KvmReports.h"

namespace Hid {

// Usage IDs of the Keyboard/Keypad page (0x07) of the USB HID Usage Tables.
// 0 and 255 mean "no key"; 224-231 are the modifiers, whose bit in the
// report's modifier byte is code - 224.
enum HidKey : uint8_t
{
    KEY_A = 4,
    KEY_B,
    KEY_C,
    KEY_D,
    KEY_E,
    KEY_F,
    KEY_G,
    KEY_H,
    KEY_I,
    KEY_J,
    KEY_K,
    KEY_L,
    KEY_M,
    KEY_N,
    KEY_O,
    KEY_P,
    KEY_Q,
    KEY_R,
    KEY_S,
    KEY_T,
    KEY_U,
    KEY_V,
    KEY_W,
    KEY_X,
    KEY_Y,
    KEY_Z,
    KEY_1 = 30,
    KEY_2,
    KEY_3,
    KEY_4,
    KEY_5,
    KEY_6,
    KEY_7,
    KEY_8,
    KEY_9,
    KEY_0,
    KEY_Enter = 40,
    KEY_Escape,
    KEY_Delete,
    KEY_Tab,
    KEY_Space,
    KEY_Minus,
    KEY_Equals,
    KEY_LeftBracket,
    KEY_RightBracket,
    KEY_Backslash,
    KEY_Semicolon = 51,
    KEY_Quote,
    KEY_Grave,
    KEY_Comma,
    KEY_Period,
    KEY_Slash,
    KEY_CapsLock,
    KEY_F1 = 58,
    KEY_F2,
    KEY_F3,
    KEY_F4,
    KEY_F5,
    KEY_F6,
    KEY_F7,
    KEY_F8,
    KEY_F9,
    KEY_F10,
    KEY_F11,
    KEY_F12,
    KEY_PrintScreen = 70,
    KEY_ScrollLock,
    KEY_Pause,
    KEY_Insert,
    KEY_Home,
    KEY_PageUp,
    KEY_DeleteForward,
    KEY_End,
    KEY_PageDown,
    KEY_Right,
    KEY_Left,
    KEY_Down,
    KEY_Up,
    KP_NumLock = 83,
    KP_Divide,
    KP_Multiply,
    KP_Subtract,
    KP_Add,
    KP_Enter,
    KP_1,
    KP_2,
    KP_3,
    KP_4,
    KP_5,
    KP_6,
    KP_7,
    KP_8,
    KP_9,
    KP_0,
    KP_Point,
    KEY_NonUSBackslash = 100,
    // The context-menu key of PC keyboards ("Keyboard Application").
    KEY_Application = 101,
    KP_Equals = 103,
    KEY_F13 = 104,
    KEY_F14,
    KEY_F15,
    KEY_F16,
    KEY_F17,
    KEY_F18,
    KEY_F19,
    KEY_F20,
    KEY_F21,
    KEY_F22,
    KEY_F23,
    KEY_F24,
    KEY_Help = 117,
    KEY_Menu,
    KEY_LeftControl = 224,
    KEY_LeftShift,
    KEY_LeftAlt,
    KEY_LeftGUI,
    KEY_RightControl,
    KEY_RightShift,
    KEY_RightAlt,
    KEY_RightGUI,
};

constexpr bool isModifier(uint8_t code)
{
    return code >= KEY_LeftControl && code <= KEY_RightGUI;
}

// The HID code of a native key code on the windowing platform of that name
// ("xcb": X11 keycodes; "windows": virtual-key codes; "cocoa": macOS virtual
// key codes). 255 for a key the table does not know, 0 for a code of 256 or
// more and for every other platform.
uint8_t nativeToHid(const std::string &platform, uint32_t nativeCode);

// Applies one press or release of `code` to the held keys and to a copy of
// `report`; returns true and stores the copy when any of its 8 bytes changed.
// Modifiers set or clear their bit; other keys are kept in `keys` in press
// order, each once, and the six oldest fill the report's key slots. Codes 0
// and 255 change nothing.
bool applyKey(KvmKeyboardReport &report, std::deque<uint8_t> &keys, uint8_t code, bool press);

} // namespace Hid

// What the main window's source files share beyond its header. Not part of
// the viewer's interface: only KvmMainWindow*.cpp include it.
#pragma once

namespace mainwindow {

// The viewer's settings store: QSettings' organisation and application.
inline constexpr char Company[] = "The Corvane Company Inc";
inline constexpr char App[] = "Velmo";

// What the mouse emulation actions carry: the digitizer kind the device
// emulates, or none (the generic, relative mouse).
enum MouseDeviceType : unsigned
{
    Pen = 0,
    TouchScreen = 1,
    GenericMouse = 255,
};

} // namespace mainwindow

// Lifetime of libusb's default context for the whole process. Main thread;
// constructed before and destroyed after every other USB user.
#pragma once

namespace usb {

class Subsystem
{
public:
    Subsystem();
    ~Subsystem();
    Subsystem(const Subsystem &) = delete;
    Subsystem &operator=(const Subsystem &) = delete;

    // Whether libusb came up; nothing may touch USB when it did not.
    bool isInitialized() const { return m_initialized; }

private:
    bool m_initialized = false;
};

} // namespace usb

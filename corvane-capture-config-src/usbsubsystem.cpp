/*
 * Brings up libusb's default context and shuts it down only when the start succeeded, keeping the
 * calls paired.
 */
#include "usbsubsystem.h"

#include <libusb.h>

namespace usb {

Subsystem::Subsystem()
{
    m_initialized = libusb_init(nullptr) == LIBUSB_SUCCESS;
    if (m_initialized)
        libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
}

Subsystem::~Subsystem()
{
    if (m_initialized)
        libusb_exit(nullptr);
}

} // namespace usb

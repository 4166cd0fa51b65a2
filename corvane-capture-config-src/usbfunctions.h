// Finding a described device again and opening it. Called from the scanner,
// configuration and update worker threads; libusb's default context is shared
// and thread-safe, nothing here takes a lock.
#pragma once

#include <memory>

#include <libusb.h>

#include "devicedescription.h"
#include "usbdevice.h"

namespace usb {

using DeviceList = std::unique_ptr<libusb_device *[], DeviceListDeleter>;

// Fills the addressing fields (ids, bus, address, port, port path, parent).
// Returns 0 or a negative libusb error code.
int device_adressing_fill(Device device, DeviceDescription &desc);

// True when device sits in the socket desc describes: same bus and port path,
// same ids, same parent presence, and same address unless either is negative.
bool device_addressing_compare(Device device, const DeviceDescription &desc);

// Opens the device and claims desc.interfaceNumber; null on any failure.
libusb_device_handle *init_device(const DeviceDescription &desc);

// Releases the interface, gives it back to its kernel driver and closes.
void deinit_device(libusb_device_handle *handle, const DeviceDescription &desc);

} // namespace usb

// Finding a described device again and opening it. Called from the scanner,
// configuration and update worker threads; libusb's default context is shared
// and thread-safe, nothing here takes a lock.
#pragma once

#include <memory>

#include <libusb.h>

#include <QString>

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

// Owner of a handle from init_device: its destruction releases the claimed
// interface, gives it back to its kernel driver and closes the handle, as
// deinit_device does, on every path out of the caller.
struct DeviceHandleDeleter
{
    int interfaceNumber = 0;
    void operator()(libusb_device_handle *handle) const;
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, DeviceHandleDeleter>;

// Opens the device and claims desc.interfaceNumber; empty on any failure,
// with the libusb error code in *error when error is not null
// (LIBUSB_ERROR_NO_DEVICE when no device sits in the described socket).
DeviceHandle init_device(const DeviceDescription &desc, int *error = nullptr);

// Releases the interface, gives it back to its kernel driver and closes.
void deinit_device(libusb_device_handle *handle, const DeviceDescription &desc);
// The same for an owned handle, which is empty afterwards.
void deinit_device(DeviceHandle &handle);

// Why init_device failed, by its libusb error code.
enum class OpenFailure
{
    AccessDenied, // the system refused the device file: administrative rights
    DeviceGone,   // the device left the bus
    Other,        // any other libusb error
};
OpenFailure open_failure(int error);

// The user's text for a failed init_device: accessText (each worker has its
// own words for it) for a refused access, else a text naming the libusb error.
QString open_failure_text(int error, const QString &accessText);

} // namespace usb

// Finding a described device again and opening it. Called from the scanner,
// configuration and update worker threads; libusb's default context is shared
// and thread-safe. One device is used by one worker at a time: init_device
// waits while another worker of the process holds the same device (a status
// poll in flight when an update starts), since a second claim of its
// interface would fail with LIBUSB_ERROR_BUSY.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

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
    // The device's place on the bus while the handle holds it (see
    // init_device); empty when it holds none.
    std::vector<uint8_t> session;
    void operator()(libusb_device_handle *handle) const;
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, DeviceHandleDeleter>;

// Opens the device and claims desc.interfaceNumber; empty on any failure,
// with the libusb error code in *error when error is not null
// (LIBUSB_ERROR_NO_DEVICE when no device sits in the described socket).
// Waits first while another handle of this process holds the device in the
// same socket, up to kSessionWait (then LIBUSB_ERROR_BUSY).
constexpr std::chrono::seconds kSessionWait{90};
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

// A sentence a person can read for a libusb error code, with the code's name
// in brackets: "The device was disconnected. (LIBUSB_ERROR_NO_DEVICE)".
QString error_text(int error);

// What helps when the system refuses the device file: names the device
// (product, serial when known, bus and port) and the udev rule.
QString access_help_text(const DeviceDescription &desc);

} // namespace usb

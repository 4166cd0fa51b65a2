#include "usbfunctions.h"

#include <iostream>

#include <QCoreApplication>

#include "toollog.h"

namespace usb {

int device_adressing_fill(Device device, DeviceDescription &desc)
{
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device.get(), &descriptor);
    if (rc < 0) {
        qCDebug(lcToolUsb).nospace().noquote()
            << "device_addressing_fill: request for device descriptor fail: "
            << libusb_error_name(rc) << "(" << rc << "), " << libusb_strerror(rc);
        return rc;
    }
    desc.vendorId = descriptor.idVendor;
    desc.productId = descriptor.idProduct;
    desc.busNumber = libusb_get_bus_number(device.get());
    desc.deviceAddress = libusb_get_device_address(device.get());
    desc.portNumber = libusb_get_port_number(device.get());
    desc.parent = Device(libusb_get_parent(device.get()));

    // A path that cannot be read stays 128 zero bytes, which matches no
    // real device.
    desc.portPath.assign(128, 0);
    const int count =
        libusb_get_port_numbers(device.get(), desc.portPath.data(), int(desc.portPath.size()));
    if (count >= 0)
        desc.portPath.resize(std::size_t(count));
    return 0;
}

bool device_addressing_compare(Device device, const DeviceDescription &desc)
{
    DeviceDescription found;
    if (device_adressing_fill(device, found) < 0)
        return false;
    return found.portPath == desc.portPath && found.vendorId == desc.vendorId &&
           found.productId == desc.productId && found.busNumber == desc.busNumber &&
           bool(found.parent) == bool(desc.parent) &&
           (found.deviceAddress == desc.deviceAddress || found.deviceAddress < 0 ||
            desc.deviceAddress < 0);
}

DeviceHandle init_device(const DeviceDescription &desc, int *error)
{
    int ignored = 0;
    int &rc = error ? *error : ignored;
    rc = LIBUSB_SUCCESS;
    Device device;
    DeviceHandle handle(nullptr, DeviceHandleDeleter{desc.interfaceNumber});

    if (desc.device) {
        qCDebug(lcToolUsb).nospace().noquote() << "Open device by reference";
        device = desc.device;
    } else {
        qCDebug(lcToolUsb).nospace().noquote() << "Open device by adressing info";
        libusb_device **raw = nullptr;
        const ssize_t count = libusb_get_device_list(nullptr, &raw);
        if (count < 0) {
            rc = int(count);
            qCDebug(lcToolUsb).nospace().noquote()
                << "Can't get UBS device list: " << libusb_error_name(rc);
            return handle;
        }
        DeviceList list(raw);
        qCDebug(lcToolUsb).nospace().noquote() << "Found " << count << " devices. Start search...";
        for (ssize_t i = 0; i < count; ++i) {
            if (!device_addressing_compare(Device(list[i]), desc))
                continue;
            device = Device(list[i]);
            libusb_device_handle *opened = nullptr;
            rc = libusb_open(device.get(), &opened);
            if (rc == LIBUSB_SUCCESS) {
                handle.reset(opened);
                qCDebug(lcToolUsb).nospace().noquote() << "Device found: id=" << i;
                break;
            }
            std::cerr << "Can't open device: id=" << i << ", code=" << rc << ", "
                      << libusb_error_name(rc) << ". Continue search..." << std::endl;
        }
    }

    if (!device) {
        std::cerr << "No device" << std::endl;
        rc = LIBUSB_ERROR_NO_DEVICE;
        return handle;
    }
    qCDebug(lcToolUsb).nospace().noquote() << "Device found. Opening...";
    if (!handle) {
        libusb_device_handle *opened = nullptr;
        rc = libusb_open(device.get(), &opened);
        if (rc != LIBUSB_SUCCESS) {
            qCDebug(lcToolUsb).nospace().noquote() << "Can't open device";
            return handle;
        }
        handle.reset(opened);
    }
    qCDebug(lcToolUsb).nospace().noquote() << "Device opened.";

    const int interface = desc.interfaceNumber;
    if (libusb_kernel_driver_active(handle.get(), interface) == 1)
        libusb_detach_kernel_driver(handle.get(), interface);
    rc = libusb_claim_interface(handle.get(), interface);
    if (rc != LIBUSB_SUCCESS) {
        std::cerr << "Error claim usb interface: " << rc << std::endl;
        // The owner hands the interface back to the driver we took it from.
        handle.reset();
    }
    return handle;
}

void DeviceHandleDeleter::operator()(libusb_device_handle *handle) const
{
    if (!handle)
        return;
    libusb_release_interface(handle, interfaceNumber);
    libusb_attach_kernel_driver(handle, interfaceNumber);
    libusb_close(handle);
}

void deinit_device(libusb_device_handle *handle, const DeviceDescription &desc)
{
    DeviceHandleDeleter{desc.interfaceNumber}(handle);
}

void deinit_device(DeviceHandle &handle)
{
    handle.reset();
}

OpenFailure open_failure(int error)
{
    // No default: a libusb release with a new code makes the compiler ask.
    switch (static_cast<libusb_error>(error)) {
    case LIBUSB_ERROR_ACCESS:
        return OpenFailure::AccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return OpenFailure::DeviceGone;
    case LIBUSB_SUCCESS:
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_INTERRUPTED:
    case LIBUSB_ERROR_NO_MEM:
    case LIBUSB_ERROR_NOT_SUPPORTED:
    case LIBUSB_ERROR_OTHER:
        return OpenFailure::Other;
    }
    return OpenFailure::Other; // a code outside the enumeration
}

QString open_failure_text(int error, const QString &accessText)
{
    const QString name = QString::fromUtf8(libusb_error_name(error));
    switch (open_failure(error)) {
    case OpenFailure::AccessDenied:
        return accessText;
    case OpenFailure::DeviceGone:
        return QCoreApplication::translate("usb", "The device is no longer connected (%1).")
            .arg(name);
    case OpenFailure::Other:
        return QCoreApplication::translate("usb", "Cannot open the device: %1.").arg(name);
    }
    return QCoreApplication::translate("usb", "Cannot open the device: %1.").arg(name);
}

} // namespace usb

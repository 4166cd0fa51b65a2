#include "usbfunctions.h"

#include <iostream>

namespace usb {

int device_adressing_fill(Device device, DeviceDescription &desc)
{
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device.get(), &descriptor);
    if (rc < 0) {
        std::clog << "device_addressing_fill: request for device descriptor fail: "
                  << libusb_error_name(rc) << "(" << rc << "), " << libusb_strerror(rc)
                  << std::endl;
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

libusb_device_handle *init_device(const DeviceDescription &desc)
{
    Device device;
    libusb_device_handle *handle = nullptr;

    if (desc.device) {
        std::clog << "Open device by reference" << std::endl;
        device = desc.device;
    } else {
        std::clog << "Open device by adressing info" << std::endl;
        libusb_device **raw = nullptr;
        const ssize_t count = libusb_get_device_list(nullptr, &raw);
        if (count < 0) {
            std::clog << "Can't get UBS device list: " << libusb_error_name(int(count))
                      << std::endl;
            return nullptr;
        }
        DeviceList list(raw);
        std::clog << "Found " << count << " devices. Start search..." << std::endl;
        for (ssize_t i = 0; i < count; ++i) {
            if (!device_addressing_compare(Device(list[i]), desc))
                continue;
            device = Device(list[i]);
            const int rc = libusb_open(device.get(), &handle);
            if (rc == LIBUSB_SUCCESS) {
                std::clog << "Device found: id=" << i << std::endl;
                break;
            }
            handle = nullptr;
            std::cerr << "Can't open device: id=" << i << ", code=" << rc << ", "
                      << libusb_error_name(rc) << ". Continue search..." << std::endl;
        }
    }

    if (!device) {
        std::cerr << "No device" << std::endl;
        return nullptr;
    }
    std::clog << "Device found. Opening..." << std::endl;
    if (!handle && libusb_open(device.get(), &handle) != LIBUSB_SUCCESS) {
        std::clog << "Can't open device" << std::endl;
        return nullptr;
    }
    std::clog << "Device opened." << std::endl;

    const int interface = desc.interfaceNumber;
    if (libusb_kernel_driver_active(handle, interface) == 1)
        libusb_detach_kernel_driver(handle, interface);
    const int rc = libusb_claim_interface(handle, interface);
    if (rc != LIBUSB_SUCCESS) {
        std::cerr << "Error claim usb interface: " << rc << std::endl;
        // Hand the interface back to the driver we took it from.
        libusb_attach_kernel_driver(handle, interface);
        libusb_close(handle);
        return nullptr;
    }
    return handle;
}

void deinit_device(libusb_device_handle *handle, const DeviceDescription &desc)
{
    if (!handle)
        return;
    libusb_release_interface(handle, desc.interfaceNumber);
    libusb_attach_kernel_driver(handle, desc.interfaceNumber);
    libusb_close(handle);
}

} // namespace usb

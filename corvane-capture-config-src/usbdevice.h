// Reference-counted holder of one libusb device, and the deleter of libusb's
// device lists. Thread-safe as far as libusb's reference counting is.
#pragma once

#include <libusb.h>

namespace usb {

class Device
{
public:
    Device() = default;
    explicit Device(libusb_device *device);
    Device(const Device &other);
    Device(Device &&other) noexcept;
    Device &operator=(Device other) noexcept;
    ~Device();

    libusb_device *get() const { return m_device; }
    explicit operator bool() const { return m_device != nullptr; }
    void swap(Device &other) noexcept;

private:
    libusb_device *m_device = nullptr;
};

// Frees a list from libusb_get_device_list() and drops the reference every
// entry holds, so devices kept in a usb::Device outlive the list.
struct DeviceListDeleter
{
    void operator()(libusb_device **list) const;
};

} // namespace usb

/*
 * Pairs each reference taken on a libusb device with one release, so copies, moves and assignments
 * of the holder keep the count balanced.
 */
#include "usbdevice.h"

#include <utility>

namespace usb {

Device::Device(libusb_device *device) : m_device(device)
{
    if (m_device)
        libusb_ref_device(m_device);
}

Device::Device(const Device &other) : Device(other.m_device) {}

Device::Device(Device &&other) noexcept : m_device(std::exchange(other.m_device, nullptr)) {}

// The by-value parameter leaves with the old device and drops its reference.
Device &Device::operator=(Device other) noexcept
{
    swap(other);
    return *this;
}

Device::~Device()
{
    if (m_device)
        libusb_unref_device(m_device);
}

void Device::swap(Device &other) noexcept
{
    std::swap(m_device, other.m_device);
}

void DeviceListDeleter::operator()(libusb_device **list) const
{
    if (list)
        libusb_free_device_list(list, 1);
}

} // namespace usb

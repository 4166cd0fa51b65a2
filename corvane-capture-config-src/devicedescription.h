// The tool's record of one USB device. A copyable value that travels between
// the scanner, the configuration and update workers and the window in queued
// signals (meta type "DeviceDescription").
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include <QMetaType>
#include <QString>

#include "usbdevice.h"

struct DeviceDescription
{
    enum Capability
    {
        SettingsCapability = 0,
        AspectRatioCapability = 1,
        PerformanceModeCapability = 2,
        AudioSelectorCapability = 3,
        UserModesCapability = 4,
    };
    enum Mode
    {
        RegularMode = 0,
        SoftRepairMode = 1,
        HardRepairMode = 2,
        FlashableRepairMode = 3,
    };

    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t interfaceNumber = 0;
    uint8_t busNumber = 0;
    // Negative matches any address, so a device that re-enumerated is found
    // again by its port path.
    int16_t deviceAddress = 0;
    uint8_t portNumber = 0;
    std::vector<uint8_t> portPath;
    int32_t mode = RegularMode;
    QString productName;
    QString serialNumber;
    QString firmwareVersion;
    QString modeText;
    usb::Device device;
    usb::Device parent;
    std::bitset<32> capabilities;
    // The system refused to open the device file: listed so the user sees
    // it, with what the kernel's sysfs tells of it, but nothing can reach it.
    // Not part of the identity.
    bool accessDenied = false;
};

// Identity of a found device: every field except device, parent and
// capabilities, in declaration order, so one scan reports a device once.
bool operator==(const DeviceDescription &a, const DeviceDescription &b);
bool operator!=(const DeviceDescription &a, const DeviceDescription &b);
bool operator<(const DeviceDescription &a, const DeviceDescription &b);

// Registers "DeviceDescription" and "uint8_t", the types the tool's queued
// signals carry between the window and its workers.
void registerDeviceMetaTypes();

Q_DECLARE_METATYPE(DeviceDescription)

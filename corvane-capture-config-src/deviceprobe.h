// Recognising the maker's devices in each of their states. Scanner thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <libusb.h>

#include "devicedescription.h"

enum class ProbeResult
{
    Found,
    NotFound,
    AccessDenied,
};

using ProbeFunction = std::function<ProbeResult(libusb_device *, DeviceDescription &)>;

struct ProbeEntry
{
    uint16_t vendorId;
    uint16_t productId;
    ProbeFunction probe;
};

// Regular firmware: opens the device and pings it on interface 0.
ProbeResult probeCaptureDevice(libusb_device *device, DeviceDescription &desc);
// Repair image running (mode 1); nothing is claimed or sent.
ProbeResult probeSoftRepair(libusb_device *device, DeviceDescription &desc);
// FX3 boot loader (mode 2); nothing is claimed or sent.
ProbeResult probeHardRepair(libusb_device *device, DeviceDescription &desc);

// The 17 identities the tool knows, in lookup order; built once.
const std::vector<ProbeEntry> &probeTable();

// First entry whose ids equal the device's, or null.
const ProbeEntry *findProbe(uint16_t vendorId, uint16_t productId);

/*
 * Compares device records for equality and for sorted sets. Both operators draw on the same two
 * helpers, so two records are equal exactly when neither sorts before the other.
 */
#include "devicedescription.h"

#include <tuple>

namespace {

auto identity(const DeviceDescription &d)
{
    // Port paths order by length first, then bytes.
    return std::make_tuple(d.vendorId, d.productId, d.interfaceNumber, d.busNumber, d.deviceAddress,
                           d.portNumber, d.portPath.size());
}

auto strings(const DeviceDescription &d)
{
    // The tuple holds references, so it must not outlive d.
    return std::tie(d.productName, d.serialNumber, d.firmwareVersion, d.modeText);
}

} // namespace

bool operator==(const DeviceDescription &a, const DeviceDescription &b)
{
    return identity(a) == identity(b) && a.portPath == b.portPath && a.mode == b.mode &&
           strings(a) == strings(b);
}

bool operator!=(const DeviceDescription &a, const DeviceDescription &b)
{
    return !(a == b);
}

bool operator<(const DeviceDescription &a, const DeviceDescription &b)
{
    if (identity(a) != identity(b))
        return identity(a) < identity(b);
    // Reached only with paths of equal length: {1, 4} sorts before {2, 1} by its first byte, while
    // {9} was already placed before both by its size.
    if (a.portPath != b.portPath)
        return a.portPath < b.portPath;
    if (a.mode != b.mode)
        return a.mode < b.mode;
    return strings(a) < strings(b);
}

void registerDeviceMetaTypes()
{
    qRegisterMetaType<DeviceDescription>("DeviceDescription");
    qRegisterMetaType<uint8_t>("uint8_t");
}

/*
 * Decides whether a device's ids and serial pass the user's filter, and builds that filter from
 * the program arguments. Zero or empty fields mean no restriction, so an id that can't be parsed
 * widens the filter instead of failing.
 */
#include "devicefilter.h"

namespace {

bool isRepairId(uint16_t product)
{
    return (product & 0xF) == 0x0 || (product & 0xF) == 0xF;
}

int32_t parseHex(const QString &text)
{
    bool ok = false;
    const int32_t value = text.toInt(&ok, 16);
    return ok ? value : 0;
}

} // namespace

bool DeviceFilter::accepts(uint16_t vendor, uint16_t product, const QString &serialNumber) const
{
    if (*this == DeviceFilter())
        return true;
    // With a filter of 0x3601, both 0x3600 and 0x360F pass: each side masks to 0x3600 and their
    // last digit is 0 or F. 0x3621 fails, since it masks to 0x3620.
    const bool productOk = productId == 0 || productId == product ||
                           ((productId & 0xFFF0) == (product & 0xFFF0) && isRepairId(product));
    const bool vendorOk = vendorId == 0 || vendorId == vendor;
    const bool serialOk = serial.isEmpty() || isRepairId(product) || serial == serialNumber;
    return productOk && vendorOk && serialOk;
}

bool operator==(const DeviceFilter &a, const DeviceFilter &b)
{
    return a.vendorId == b.vendorId && a.productId == b.productId && a.serial == b.serial;
}

bool operator!=(const DeviceFilter &a, const DeviceFilter &b)
{
    return !(a == b);
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine result;
    // Taking a value moves i past it, so "-serial -update" stores "-update" as the serial and
    // leaves autoUpdate false. A repeated option overwrites the earlier value.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        const bool hasValue = i + 1 < arguments.size();
        if (arg == QLatin1String("-update")) {
            result.autoUpdate = true;
        } else if (arg == QLatin1String("-help")) {
            // Accepted for callers that pass it; the window opens as usual.
        } else if (!hasValue) {
            // An option that needs a value is ignored as the last argument.
        } else if (arg == QLatin1String("-vid")) {
            result.filter.vendorId = parseHex(arguments.at(++i));
        } else if (arg == QLatin1String("-pid")) {
            result.filter.productId = parseHex(arguments.at(++i));
        } else if (arg == QLatin1String("-serial")) {
            result.filter.serial = arguments.at(++i);
        } else if (arg == QLatin1String("-firmware")) {
            result.firmwarePath = arguments.at(++i);
        }
    }
    return result;
}

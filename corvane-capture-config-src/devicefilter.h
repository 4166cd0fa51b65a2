// The narrowing of the device list asked for on the command line, and the
// command line itself. The updater window keeps the filter unchanged for its
// life (as UpdateRepair::DeviceFilter).
#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

struct DeviceFilter
{
    int32_t vendorId = 0;  // 0 accepts any
    int32_t productId = 0; // 0 accepts any
    QString serial;        // empty accepts any

    // A repair identity of the filtered product is accepted too, whatever its
    // serial, because repair images do not report the real one.
    bool accepts(uint16_t vendor, uint16_t product, const QString &serialNumber) const;
};

bool operator==(const DeviceFilter &a, const DeviceFilter &b);
bool operator!=(const DeviceFilter &a, const DeviceFilter &b);

struct CommandLine
{
    DeviceFilter filter;
    QString firmwarePath;
    bool autoUpdate = false;
};

// Reads the arguments after the program name (arguments[0]); unknown
// arguments are skipped, bad values read as 0, nothing is ever reported.
CommandLine parseCommandLine(const QStringList &arguments);

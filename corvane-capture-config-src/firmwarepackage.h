// The product table compiled into the tool and the checks that decide whether
// a firmware package is complete and fits the selected device. Used by the
// update worker's thread; the table is built once and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <QString>
#include <QStringList>

#include "devicedescription.h"

class Zip;

using UsbId = std::pair<uint16_t, uint16_t>; // vendor id, product id

struct FirmwareProduct
{
    enum FpgaType
    {
        FpgaWithHeader = 0, // header block and closing CRC
        FpgaPlain = 1,
    };

    QString fpgaImage;
    QString fx3Image;
    QString ramImage;
    QString edid; // empty: the product takes no EDID
    int32_t fpgaType = FpgaWithHeader;
    std::set<UsbId> acceptedIds;
    std::set<UsbId> repairIds;
};

// Keyed by the first line of "product.info"; "legacy" without one.
const std::map<QString, FirmwareProduct> &productTable();
const FirmwareProduct *findProduct(const QString &key);

// Reads the product key. On failure returns false with the user-facing text.
bool readProductKey(Zip &zip, QString &key, QString &errorText);

struct MemberCheck
{
    bool passed = false;
    bool requiredMissing = false;
    bool edidPresent = false;
    QStringList missing; // required members not in the archive, in check order
};

MemberCheck checkMembers(Zip &zip, const FirmwareProduct &product);

// Whether the package's product fits the selected device.
bool isCompatible(const FirmwareProduct &product, const DeviceDescription &desc);

// Repair identities (product ids ending in 0x0 or 0xF) of any product.
constexpr bool isRepairProductId(uint16_t productId)
{
    return (productId & 0xF) == 0x0 || (productId & 0xF) == 0xF;
}

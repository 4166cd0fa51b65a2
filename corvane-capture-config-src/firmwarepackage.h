// The product table compiled into the tool and the checks that decide whether
// a firmware package is complete and fits the selected device. Used by the
// update worker's thread; the table is built once and never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "devicedescription.h"
#include "ramimage.h"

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

// The most each member may hold. A package is hostile input: a member over
// its cap is refused from its stated size before it is read, and a read stops
// once a member has given more than its cap, whatever its header claims.
struct MemberCaps
{
    // FX3 and FPGA images end up in the device's SPI flash, which the boot
    // loader addresses with three address bytes: 16 MiB is the most either
    // image can ever occupy.
    static constexpr std::size_t kFlashImage = 16u << 20;
    // Sections go through a 2 MiB load buffer; the rest of the image is the
    // signature, section headers and the checksum (room for 512 sections).
    static constexpr std::size_t kRamImage = RamImage::kMaxSectionBytes + 4096;
    // An EDID has at most 256 blocks of 128 bytes (the extension count is one
    // byte): 32 KiB, which one control transfer (16-bit wLength) carries.
    static constexpr std::size_t kEdidBlocks = 256;
    static constexpr std::size_t kEdidBytes = kEdidBlocks * 128;
    // Its text form: 2048 data lines of up to 128 characters.
    static constexpr std::size_t kEdidText = 256u << 10;
    // "product.info" is one line naming the product.
    static constexpr std::size_t kProductInfo = 1024;
};

// Reads the product key (the first line), then the rest of the member so its
// CRC is checked. On failure returns false with the user-facing text.
bool readProductKey(Zip &zip, QString &key, QString &errorText);

struct MemberCheck
{
    bool passed = false;
    bool requiredMissing = false;
    bool edidPresent = false;
    QStringList missing; // required members not in the archive, in check order
};

MemberCheck checkMembers(Zip &zip, const FirmwareProduct &product);

// Every member an update uses, read to its end (so libzip has checked its CRC)
// and checked as the flashing steps would check it, before anything is
// written to the device.
struct PackageImages
{
    std::vector<uint8_t> fx3;
    std::vector<uint8_t> fpga;
    std::vector<uint8_t> ramImage; // the FX3 boot image as stored
    RamImage ram;                  // its sections, valid
    std::string edidText;
    std::vector<uint8_t> edid; // the parsed EDID bytes
};

// Which members the update will use, in the order its steps use them.
struct ImagesNeeded
{
    bool ram = false;   // the device is in a repair mode
    bool flash = false; // FX3 and FPGA (not an EDID-only package)
    bool edid = false;
};

// Reads and checks the needed members in step order. On failure returns false
// with the text the step that would have failed reports. Diagnostics of the
// EDID text go to edidLog, as when it is uploaded.
bool loadPackageImages(Zip &zip, const FirmwareProduct &product, const ImagesNeeded &needed,
                       PackageImages &images, QString &errorText, std::ostream &edidLog);

// Whether the package's product fits the selected device.
bool isCompatible(const FirmwareProduct &product, const DeviceDescription &desc);

// Repair identities (product ids ending in 0x0 or 0xF) of any product.
constexpr bool isRepairProductId(uint16_t productId)
{
    return (productId & 0xF) == 0x0 || (productId & 0xF) == 0xF;
}

#include "firmwarepackage.h"

#include <cstring>

#include <QCoreApplication>
#include <QDebug>

#include "edidtext.h"
#include "toollog.h"
#include "ziparchive.h"

namespace {

const QString kProductInfo = QStringLiteral("product.info");
constexpr int kKeyPiece = 15;
// The flashing steps' block size; a member is read in these pieces.
constexpr std::size_t kPiece = 4096;

bool hasMember(Zip &zip, const QString &name)
{
    return !name.isEmpty() && zip.stat(name).isValid();
}

QString tooLargeText(const QString &name, uint64_t size, std::size_t cap)
{
    return QCoreApplication::translate("UpdateTask",
                                       "Invalid firmware package. File too large: %1 (%2 bytes, "
                                       "at most %3)")
        .arg(name)
        .arg(size)
        .arg(cap);
}

// The stated size decides before anything is read; a member whose data runs
// on past its header's size is stopped by the read bound.
bool fitsCap(const ZipStat &stat, std::size_t cap)
{
    return !stat.isSizeValid() || stat.size() <= cap;
}

QString translated(const char *text)
{
    return QCoreApplication::translate("UpdateTask", text);
}

enum class MemberRead
{
    Ok,
    Missing,
    TooLarge,
    ReadError,
    Refused, // not a plain file, named twice, or not the size its header states
};

// The refusals every member shares: libzip opens the first of two members of
// one name where other readers take the last, so which one is meant cannot be
// told; a symbolic link's data is its target path, not an image.
bool refuseAmbiguous(Zip &zip, const QString &name, const ZipStat &stat, QString &detail)
{
    if (zip.nameCount(name) > 1) {
        detail = translated("Invalid firmware package. File found more than once: %1").arg(name);
        return true;
    }
    if (!stat.isIndexValid() || !zip.isPlainFile(stat.index())) {
        detail = translated("Invalid firmware package. Not a regular file: %1").arg(name);
        return true;
    }
    return false;
}

QString sizeDiffersText(const QString &name, uint64_t read, uint64_t stated)
{
    return translated("Invalid firmware package. File size differs from its header: %1 (%2 bytes "
                      "read, %3 stated)")
        .arg(name)
        .arg(read)
        .arg(stated);
}

// Reads a member to its end, so libzip checks its CRC (it does so only when
// the end is read). On ReadError the member's error text is in detail, on
// Refused the whole user-facing text; on TooLarge size holds the stated or the
// read size.
MemberRead readMember(Zip &zip, const QString &name, std::size_t cap, std::vector<uint8_t> &out,
                      QString &detail, uint64_t &size)
{
    out.clear();
    const ZipStat stat = name.isEmpty() ? ZipStat() : zip.stat(name);
    if (!stat.isValid())
        return MemberRead::Missing;
    if (refuseAmbiguous(zip, name, stat, detail))
        return MemberRead::Refused;
    if (!fitsCap(stat, cap)) {
        size = stat.size();
        return MemberRead::TooLarge;
    }
    ZipFile file = zip.fopen(name);
    if (!file) {
        detail = file.errorStr();
        return MemberRead::ReadError;
    }
    if (stat.isSizeValid())
        out.reserve(std::size_t(stat.size()));
    uint8_t piece[kPiece];
    for (;;) {
        const int64_t n = file.read(piece, sizeof(piece));
        if (n == 0)
            break;
        if (n < 0) {
            detail = file.errorStr();
            return MemberRead::ReadError;
        }
        if (out.size() + std::size_t(n) > cap) {
            size = out.size() + uint64_t(n);
            return MemberRead::TooLarge;
        }
        out.insert(out.end(), piece, piece + n);
    }
    // A deflated stream can inflate past the size in the headers, with a CRC
    // that matches what it inflates to; other readers stop at the header's
    // size, so the two would flash different images.
    if (stat.isSizeValid() && out.size() != stat.size()) {
        detail = sizeDiffersText(name, out.size(), stat.size());
        return MemberRead::Refused;
    }
    return MemberRead::Ok;
}

// An FX3 firmware or an FPGA image is never smaller than a few kilobytes; an
// empty one would leave the device erased and the update reported as done.
constexpr std::size_t kMinFlashImage = 1024;

bool refuseTooSmall(const QString &name, std::size_t size, QString &errorText)
{
    if (size >= kMinFlashImage)
        return false;
    errorText = translated("Invalid firmware package. File too small: %1 (%2 bytes, at least %3)")
                    .arg(name)
                    .arg(size)
                    .arg(kMinFlashImage);
    return true;
}

// The FX3 image goes out in 4096-byte blocks, each a whole number of 32-bit
// words; only the last block can be short.
bool loadFx3(Zip &zip, const QString &name, PackageImages &images, QString &errorText)
{
    QString detail;
    uint64_t size = 0;
    switch (readMember(zip, name, MemberCaps::kFlashImage, images.fx3, detail, size)) {
    case MemberRead::Ok:
        break;
    case MemberRead::Missing:
        errorText = translated("Error: failed to find microcode image: %1").arg(name);
        return false;
    case MemberRead::TooLarge:
        errorText = tooLargeText(name, size, MemberCaps::kFlashImage);
        return false;
    case MemberRead::ReadError:
        errorText = translated("Error: failed to read microcode block: %1").arg(detail);
        return false;
    case MemberRead::Refused:
        errorText = detail;
        return false;
    }
    if (refuseTooSmall(name, images.fx3.size(), errorText))
        return false;
    if (images.fx3.size() % 4 != 0) {
        errorText = translated("Error: microcode block does not aligned by 32 bit length: %1")
                        .arg(images.fx3.size() % kPiece);
        return false;
    }
    return true;
}

bool loadFpga(Zip &zip, const QString &name, PackageImages &images, QString &errorText)
{
    QString detail;
    uint64_t size = 0;
    switch (readMember(zip, name, MemberCaps::kFlashImage, images.fpga, detail, size)) {
    case MemberRead::Ok:
        return !refuseTooSmall(name, images.fpga.size(), errorText);
    case MemberRead::Missing:
        errorText = translated("Error: failed to find FPGA image");
        return false;
    case MemberRead::TooLarge:
        errorText = tooLargeText(name, size, MemberCaps::kFlashImage);
        return false;
    case MemberRead::ReadError:
        errorText = translated("Error: failed to read FPGA image block: %1").arg(detail);
        return false;
    case MemberRead::Refused:
        errorText = detail;
        return false;
    }
    return false;
}

bool loadRam(Zip &zip, const QString &name, PackageImages &images, QString &errorText)
{
    QString detail;
    uint64_t size = 0;
    switch (readMember(zip, name, MemberCaps::kRamImage, images.ramImage, detail, size)) {
    case MemberRead::Ok:
        break;
    case MemberRead::Missing:
        // An EDID-only package has no RAM image to bring a repair device back.
        qCDebug(lcToolUpdate) << "Can't open file";
        errorText = translated("Error: failed to find microcode image: %1").arg(name);
        return false;
    case MemberRead::TooLarge:
        errorText = tooLargeText(name, size, MemberCaps::kRamImage);
        return false;
    case MemberRead::ReadError:
        errorText = translated("Error: failed to read microcode block: %1").arg(detail);
        return false;
    case MemberRead::Refused:
        errorText = detail;
        return false;
    }
    RamImage &ram = images.ram;
    switch (ram.parse(images.ramImage.data(), images.ramImage.size())) {
    case RamImage::Result::Ok:
        return true;
    case RamImage::Result::BadSignature:
        errorText = translated("Error: failed to verify microcode signature");
        return false;
    case RamImage::Result::Truncated:
        errorText = translated("Error: microcode image is truncated");
        return false;
    case RamImage::Result::SectionTooLong:
        errorText =
            translated("Error: microcode section of %1 bytes exceeds the %2 byte load buffer")
                .arg(ram.refusedLength)
                .arg(RamImage::kMaxSectionBytes);
        return false;
    case RamImage::Result::BadChecksum:
        errorText = translated("FX3 checksum error");
        return false;
    }
    return false;
}

bool loadEdid(Zip &zip, const QString &name, PackageImages &images, QString &errorText,
              std::ostream &log)
{
    QString detail;
    uint64_t size = 0;
    std::vector<uint8_t> text;
    switch (readMember(zip, name, MemberCaps::kEdidText, text, detail, size)) {
    case MemberRead::Ok:
        break;
    case MemberRead::Missing:
        qCDebug(lcToolUpdate) << "Can't open file";
        errorText = translated("Can't open EDID file");
        return false;
    case MemberRead::TooLarge:
        errorText = tooLargeText(name, size, MemberCaps::kEdidText);
        return false;
    case MemberRead::ReadError:
        // A damaged member is not a short EDID.
        errorText = translated("Can't read EDID file: %1").arg(detail);
        return false;
    case MemberRead::Refused:
        errorText = detail;
        return false;
    }
    images.edidText.assign(text.begin(), text.end());
    log << images.edidText << std::endl;
    switch (parseEdidText(images.edidText, images.edid, log)) {
    case EdidParseResult::Ok:
        break;
    case EdidParseResult::FormatError:
        errorText = translated("EDID data has incorrect format");
        return false;
    case EdidParseResult::ChecksumError:
        errorText = translated("EDID data has incorrect checksum");
        return false;
    case EdidParseResult::Empty:
        errorText = translated("EDID data is empty");
        return false;
    }
    if (images.edid.size() > MemberCaps::kEdidBytes) {
        errorText = translated("EDID data is too large: %1 blocks, at most %2")
                        .arg(images.edid.size() / 128)
                        .arg(MemberCaps::kEdidBlocks);
        return false;
    }
    return true;
}

} // namespace

const std::map<QString, FirmwareProduct> &productTable()
{
    static const std::map<QString, FirmwareProduct> table = {
        {QStringLiteral("legacy"),
         {QStringLiteral("pellam3.bin"),
          QStringLiteral("CorvaneDriverlessGrabber.img"),
          QStringLiteral("usb-sandbox.img"),
          QStringLiteral("edid_pellam3_uvc.edid"),
          FirmwareProduct::FpgaWithHeader,
          {{0x5555, 0x3601}, {0x2B77, 0x3601}},
          {{0x2B77, 0x360F}}}},
        {QStringLiteral("pellam3"),
         {QStringLiteral("pellam3.bin"),
          QStringLiteral("pellam3.img"),
          QStringLiteral("pellam3-sandbox.img"),
          QStringLiteral("edid_pellam3_uvc.edid"),
          FirmwareProduct::FpgaWithHeader,
          {{0x5555, 0x3601}, {0x2B77, 0x3601}},
          {{0x2B77, 0x360F}}}},
        {QStringLiteral("wressa3"),
         {QStringLiteral("wressa3.bin"),
          QStringLiteral("wressa3.img"),
          QStringLiteral("wressa3-sandbox.img"),
          QString(),
          FirmwareProduct::FpgaWithHeader,
          {{0x2B77, 0x3621}},
          {{0x2B77, 0x362F}}}},
        {QStringLiteral("pellam3_4k"),
         {QStringLiteral("pellam3_4k.bin"),
          QStringLiteral("pellam3_4k.img"),
          QStringLiteral("pellam3_4k-sandbox.img"),
          QStringLiteral("edid_pellam3_4k_uvc.edid"),
          FirmwareProduct::FpgaPlain,
          {{0x2B77, 0x3631}, {0x2B77, 0x3641}},
          {{0x2B77, 0x363F}, {0x2B77, 0x364F}}}},
        {QStringLiteral("tovrin3"),
         {QStringLiteral("tovrin3.bin"),
          QStringLiteral("tovrin3.img"),
          QStringLiteral("tovrin3-sandbox.img"),
          QStringLiteral("edid_tovrin3_uvc.edid"),
          FirmwareProduct::FpgaWithHeader,
          {{0x2B77, 0x3661}},
          {{0x2B77, 0x366F}}}},
    };
    return table;
}

const FirmwareProduct *findProduct(const QString &key)
{
    const auto &table = productTable();
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

bool readProductKey(Zip &zip, QString &key, QString &errorText)
{
    key = QStringLiteral("legacy");
    const ZipStat stat = zip.stat(kProductInfo);
    if (!stat.isValid())
        return true;
    if (refuseAmbiguous(zip, kProductInfo, stat, errorText))
        return false;
    if (!fitsCap(stat, MemberCaps::kProductInfo)) {
        errorText = tooLargeText(kProductInfo, stat.size(), MemberCaps::kProductInfo);
        return false;
    }

    ZipFile file = zip.fopen(kProductInfo);
    if (!file) {
        errorText = QCoreApplication::translate("UpdateTask",
                                                "Product info file found but can't be opened: %1")
                        .arg(file.errorStr());
        return false;
    }

    // Only the first line names the product; nothing else is trimmed, so a
    // carriage return stays part of the key.
    const auto readFailed = [&] {
        errorText = QCoreApplication::translate("UpdateTask", "Can't read Product info file: %1")
                        .arg(file.errorStr());
        return false;
    };
    const auto tooLarge = [&](uint64_t size) {
        errorText = tooLargeText(kProductInfo, size, MemberCaps::kProductInfo);
        return false;
    };
    QByteArray text;
    uint64_t total = 0;
    for (;;) {
        char piece[kKeyPiece + 1] = {};
        const int64_t n = file.read(piece, kKeyPiece);
        if (n < 0)
            return readFailed();
        total += uint64_t(n);
        if (total > MemberCaps::kProductInfo)
            return tooLarge(total);
        const std::size_t length = std::strlen(piece);
        const char *newline = static_cast<const char *>(std::memchr(piece, '\n', length));
        text.append(piece, int(newline ? newline - piece : length));
        if (newline || n < kKeyPiece)
            break;
    }
    // The rest is not part of the key, but a damaged member shows only at
    // its end; the bound holds whatever the header claimed.
    for (;;) {
        char rest[256];
        const int64_t n = file.read(rest, sizeof(rest));
        if (n < 0)
            return readFailed();
        if (n == 0)
            break;
        total += uint64_t(n);
        if (total > MemberCaps::kProductInfo)
            return tooLarge(total);
    }
    if (stat.isSizeValid() && total != stat.size()) {
        errorText = sizeDiffersText(kProductInfo, total, stat.size());
        return false;
    }
    key = QString::fromUtf8(text);
    return true;
}

MemberCheck checkMembers(Zip &zip, const FirmwareProduct &product)
{
    MemberCheck check;
    int requiredPresent = 0;
    for (const QString *name : {&product.fpgaImage, &product.fx3Image, &product.ramImage}) {
        if (hasMember(zip, *name)) {
            ++requiredPresent;
        } else {
            qCDebug(lcToolUpdate) << "required file not found: " << *name;
            check.missing.append(*name);
        }
    }
    if (hasMember(zip, product.edid)) {
        qCDebug(lcToolUpdate) << "optional file found: " << product.edid;
        check.edidPresent = true;
    }
    check.requiredMissing = !check.missing.isEmpty();
    check.passed = !check.requiredMissing || (requiredPresent == 0 && check.edidPresent);
    return check;
}

bool loadPackageImages(Zip &zip, const FirmwareProduct &product, const ImagesNeeded &needed,
                       PackageImages &images, QString &errorText, std::ostream &edidLog)
{
    images = PackageImages();
    if (needed.ram && !loadRam(zip, product.ramImage, images, errorText))
        return false;
    if (needed.flash && !loadFx3(zip, product.fx3Image, images, errorText))
        return false;
    if (needed.flash && !loadFpga(zip, product.fpgaImage, images, errorText))
        return false;
    if (needed.edid && !loadEdid(zip, product.edid, images, errorText, edidLog))
        return false;
    return true;
}

bool isCompatible(const FirmwareProduct &product, const DeviceDescription &desc)
{
    // The boot loader's identity is shared by every product.
    if (desc.mode == DeviceDescription::HardRepairMode)
        return true;
    for (const UsbId &id : product.acceptedIds) {
        if (id.first != desc.vendorId)
            continue;
        if (id.second == desc.productId)
            return true;
        if (isRepairProductId(desc.productId) && (id.second & 0xFFF0) == (desc.productId & 0xFFF0))
            return true;
    }
    return false;
}

#include "firmwarepackage.h"

#include <cstring>

#include <QCoreApplication>
#include <QDebug>

#include "ziparchive.h"

namespace {

const QString kProductInfo = QStringLiteral("product.info");
constexpr int kKeyPiece = 15;

bool hasMember(Zip &zip, const QString &name)
{
    return !name.isEmpty() && zip.stat(name).isValid();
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
    if (!hasMember(zip, kProductInfo))
        return true;

    ZipFile file = zip.fopen(kProductInfo);
    if (!file) {
        errorText = QCoreApplication::translate("UpdateTask",
                                                "Product info file found but can't be opened: %1")
                        .arg(file.errorStr());
        return false;
    }

    // Only the first line names the product; nothing else is trimmed, so a
    // carriage return stays part of the key.
    QByteArray text;
    for (;;) {
        char piece[kKeyPiece + 1] = {};
        const int64_t n = file.read(piece, kKeyPiece);
        if (n < 0) {
            errorText =
                QCoreApplication::translate("UpdateTask", "Can't read Product info file: %1")
                    .arg(file.errorStr());
            return false;
        }
        const std::size_t length = std::strlen(piece);
        const char *newline = static_cast<const char *>(std::memchr(piece, '\n', length));
        text.append(piece, int(newline ? newline - piece : length));
        if (newline || n < kKeyPiece)
            break;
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
            qDebug() << "required file not found: " << *name;
            check.missing.append(*name);
        }
    }
    if (hasMember(zip, product.edid)) {
        qDebug() << "optional file found: " << product.edid;
        check.edidPresent = true;
    }
    check.requiredMissing = !check.missing.isEmpty();
    check.passed = !check.requiredMissing || (requiredPresent == 0 && check.edidPresent);
    return check;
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

#include "updatetask.h"

#include <cstring>
#include <iostream>
#include <set>

#include <libusb.h>
#include <zlib.h>

#include <QDebug>
#include <QElapsedTimer>

#include "edidtext.h"
#include "firmwarepackage.h"
#include "ramimage.h"
#include "usbfunctions.h"
#include "ziparchive.h"

namespace {

constexpr uint8_t kRamRequest = 160;
constexpr uint8_t kFpgaStart = 193;
constexpr uint8_t kFpgaData = 194;
constexpr uint8_t kFpgaComplete = 195;
constexpr uint8_t kFpgaStatus = 196;
constexpr uint8_t kFx3Start = 197;
constexpr uint8_t kFx3Data = 198;
constexpr uint8_t kFx3Complete = 199;
constexpr uint8_t kFx3Status = 200;
constexpr uint8_t kEdidBegin = 207;
constexpr uint8_t kEdidData = 210;
constexpr uint8_t kEdidEnd = 212;

constexpr unsigned kTimeoutMs = 1000;
constexpr unsigned kEdidTimeoutMs = 10000;
constexpr std::size_t kBlockSize = 4096;
constexpr unsigned long kStepPauseMs = 1000;
// The boot loader needs this long to start the RAM image and re-enumerate.
constexpr unsigned long kRamStartPauseMs = 3000;
constexpr int kRepairEndPercent = 15;

QString usbErrorName(int rc)
{
    return QString::fromUtf8(libusb_error_name(rc));
}

QString usbErrorText(int rc)
{
    return QString::fromUtf8(libusb_strerror(rc));
}

void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Lives in the update thread; reused for every update.
class Worker : public QObject
{
    Q_OBJECT
public:
    explicit Worker(std::chrono::milliseconds flashStatusTimeout)
        : m_flashStatusTimeout(flashStatusTimeout)
    {}

public slots:
    void update(const DeviceDescription &desc, const QString &fwFileName);

signals:
    void progress(int percent);
    void complete();
    void error(const QString &text);

private:
    int regularUpdate(int start, Zip &zip);
    int repairUpdate(int start, Zip &zip);
    int flashFx3(Zip &zip, int start, int end);
    int flashFpga(Zip &zip, int start, int end, bool withHeader);
    int uploadEdid(Zip &zip, int start, int end);
    int loadRamImage(Zip &zip, int start, int end);
    int waitFlashStatus(uint8_t request, bool report = true);

    int vendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                  uint16_t length, unsigned timeout = kTimeoutMs);
    int vendorIn(uint8_t request, uint16_t value, uint16_t index, uint8_t *data, uint16_t length);
    void reportProgress(int start, int end, uint64_t done, uint64_t total);

    const std::chrono::milliseconds m_flashStatusTimeout;
    usb::DeviceHandle m_handle;
    // The description m_handle was opened for; changes on the repair path.
    DeviceDescription m_desc;
    bool m_requiredMissing = false;
    bool m_edidPresent = false;
    QString m_productKey;
    const FirmwareProduct *m_product = nullptr;
    std::set<UsbId> m_repairIds;
};

int Worker::vendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                      uint16_t length, unsigned timeout)
{
    // libusb does not write through the buffer of an OUT transfer.
    return libusb_control_transfer(
        m_handle.get(), LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        request, value, index, const_cast<uint8_t *>(data), length, timeout);
}

int Worker::vendorIn(uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                     uint16_t length)
{
    return libusb_control_transfer(
        m_handle.get(), LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        request, value, index, data, length, kTimeoutMs);
}

void Worker::reportProgress(int start, int end, uint64_t done, uint64_t total)
{
    if (total == 0)
        return;
    emit progress(int(start + int64_t(end - start) * int64_t(done) / int64_t(total)));
}

void Worker::update(const DeviceDescription &desc, const QString &fwFileName)
{
    qDebug() << "Updater start";
    Zip zip(fwFileName);
    if (!zip) {
        qDebug() << "Can't open firmware file:" << zip.errorStr();
        emit error(tr("Cannot open firmware package: %1").arg(zip.errorStr()));
        emit complete();
        return;
    }
    emit progress(1);
    m_requiredMissing = false;
    m_edidPresent = false;
    m_productKey = QStringLiteral("legacy");
    m_product = nullptr;
    m_repairIds.clear();

    QString text;
    if (!readProductKey(zip, m_productKey, text)) {
        emit error(text);
        emit complete();
        return;
    }
    qDebug() << "Deal with product: " << m_productKey;
    m_product = findProduct(m_productKey);
    if (!m_product) {
        emit error(tr("Unsupported product: '%1'").arg(m_productKey));
        emit complete();
        return;
    }
    m_repairIds = m_product->repairIds;
    const MemberCheck check = checkMembers(zip, *m_product);
    m_requiredMissing = check.requiredMissing;
    m_edidPresent = check.edidPresent;
    if (!check.passed) {
        emit error(tr("Invalid firmware package. File(s) not found: %1")
                       .arg(check.missing.join(QStringLiteral(", "))));
        emit complete();
        return;
    }
    if (!isCompatible(*m_product, desc)) {
        emit error(tr("Selected device and firmware incompatible"));
        emit complete();
        return;
    }

    emit progress(2);
    m_desc = desc;
    int openRc = 0;
    m_handle = usb::init_device(m_desc, &openRc);
    if (!m_handle) {
        emit error(usb::open_failure_text(
            openRc, tr("Cannot Access Device. Administrative privilegies may be required")));
        emit complete();
        return;
    }

    int rc = -1;
    switch (desc.mode) {
    case DeviceDescription::RegularMode:
    case DeviceDescription::FlashableRepairMode:
        rc = regularUpdate(2, zip);
        break;
    case DeviceDescription::SoftRepairMode:
    case DeviceDescription::HardRepairMode:
        rc = repairUpdate(2, zip);
        break;
    default:
        emit error(tr("Error: unsupported device mode %1").arg(desc.mode));
        break;
    }

    usb::deinit_device(m_handle);
    if (rc >= 0)
        emit progress(100);
    emit complete();
}

int Worker::regularUpdate(int start, Zip &zip)
{
    const int steps = (m_requiredMissing ? 0 : 2) + (m_edidPresent ? 1 : 0);
    qDebug() << "Update steps:" << steps;
    Q_ASSERT(steps > 0);
    if (steps <= 0)
        return -1;

    const int size = (100 - start) / steps;
    int from = start;
    int rc = 0;
    if (!m_requiredMissing) {
        rc = flashFx3(zip, from, from + size);
        from += size;
        if (rc >= 0) {
            QThread::msleep(kStepPauseMs);
            rc = flashFpga(zip, from, from + size,
                           m_product->fpgaType == FirmwareProduct::FpgaWithHeader);
            from += size;
        }
    }
    if (rc >= 0 && m_edidPresent) {
        QThread::msleep(kStepPauseMs);
        rc = uploadEdid(zip, from, from + size);
    }
    return rc;
}

int Worker::repairUpdate(int start, Zip &zip)
{
    int rc = loadRamImage(zip, start, kRepairEndPercent);
    if (rc < 0)
        return rc;
    QThread::msleep(kRamStartPauseMs);
    usb::deinit_device(m_handle);

    // The RAM image comes back under a repair identity in the same socket,
    // usually with a new address.
    for (const UsbId &id : m_repairIds) {
        DeviceDescription again = m_desc;
        again.vendorId = id.first;
        again.productId = id.second;
        again.deviceAddress = -1;
        again.interfaceNumber = 0;
        again.device = usb::Device();
        m_handle = usb::init_device(again);
        if (m_handle) {
            m_desc = again;
            break;
        }
    }
    if (!m_handle) {
        emit error(tr("Error: Failed to init device for repair"));
        return -1;
    }
    QThread::msleep(kStepPauseMs);
    return regularUpdate(kRepairEndPercent, zip);
}

int Worker::waitFlashStatus(uint8_t request, bool report)
{
    const QString part = request == kFpgaStatus ? QStringLiteral("FPGA") : QStringLiteral("FX3");
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        uint8_t status = 0;
        const int rc = vendorIn(request, 0, 0, &status, 1);
        if (rc < 0) {
            if (report) {
                emit error(tr("Error: failed to request flash status for %2: %1")
                               .arg(usbErrorName(rc), part));
            }
            return rc;
        }
        // A short reply leaves the byte 0: still busy.
        if (status != 0)
            return 0;
        if (timer.elapsed() >= m_flashStatusTimeout.count()) {
            if (report)
                emit error(tr("Error: %1 flash did not report ready in time").arg(part));
            return LIBUSB_ERROR_TIMEOUT;
        }
    }
}

int Worker::flashFx3(Zip &zip, int start, int end)
{
    qDebug() << "Initing flash...";
    const QString &name = m_product->fx3Image;
    ZipFile file = zip.fopen(name);
    if (!file) {
        emit error(tr("Error: failed to find microcode image: %1").arg(name));
        return -1;
    }
    const uint64_t memberSize = zip.stat(name).size();

    int rc = vendorOut(kFx3Start, 0, 0, nullptr, 0);
    if (rc < 0) {
        emit error(tr("Error: failed to start microcode reflashing: %1").arg(usbErrorText(rc)));
        return rc;
    }
    rc = waitFlashStatus(kFx3Status);
    if (rc < 0)
        return rc;

    qDebug() << "Flashing FX3 firmware...";
    int result = 0;
    uint64_t total = 0;
    uint8_t block[kBlockSize];
    for (int n = 1;; ++n) {
        const int64_t count = file.read(block, sizeof(block));
        if (count == 0)
            break;
        if (count < 0) {
            emit error(tr("Error: failed to read microcode block: %1").arg(file.errorStr()));
            result = -1;
            break;
        }
        if (count % 4 != 0) {
            emit error(
                tr("Error: microcode block does not aligned by 32 bit length: %1").arg(count));
            result = -1;
            break;
        }
        rc = vendorOut(kFx3Data, 0, 0, block, uint16_t(count));
        qDebug() << "Write chunk [" << n << "] size: " << rc;
        if (rc < 0) {
            emit error(tr("Error: failed to write microcode block: %1").arg(usbErrorText(rc)));
            result = rc;
            break;
        }
        total += uint64_t(rc);
        reportProgress(start, end, total, memberSize);
        rc = waitFlashStatus(kFx3Status);
        if (rc < 0) {
            result = rc;
            break;
        }
    }

    // Closes the device's flashing session whatever happened above.
    rc = vendorOut(kFx3Complete, 0, 0, nullptr, 0);
    if (rc < 0 && result >= 0) {
        emit error(tr("Error: failed to complete microcode reflash: %1").arg(usbErrorText(rc)));
        result = rc;
    }
    qDebug() << "Flashing complete.";
    return result;
}

int Worker::flashFpga(Zip &zip, int start, int end, bool withHeader)
{
    qDebug() << "Initing flash...";
    int rc = vendorOut(kFpgaStart, 0, 0, nullptr, 0);
    if (rc < 0) {
        emit error(tr("Error: failed to start FPGA reflashing: %1").arg(usbErrorName(rc)));
        return rc;
    }
    const QString &name = m_product->fpgaImage;
    ZipFile file = zip.fopen(name);
    if (!file) {
        emit error(tr("Error: failed to find FPGA image"));
        return -1;
    }
    const uint64_t memberSize = zip.stat(name).size();
    rc = waitFlashStatus(kFpgaStatus);
    if (rc < 0)
        return rc;

    qDebug() << "Flashing Fpga...";
    if (withHeader) {
        std::clog << "FPGA size: " << memberSize << std::endl;
        uint8_t header[12] = {'F', 'P', 'G', 'A'};
        putLe32(header + 4, uint32_t(memberSize));
        putLe32(header + 8, uint32_t(crc32(0, header, 8)));
        rc = vendorOut(kFpgaData, 0, 0, header, sizeof(header));
        if (rc < 0) {
            emit error(tr("Error: failed to write FPGA header block:  %1").arg(usbErrorName(rc)));
            return rc;
        }
    }

    // The first failure is the step's result; later failures are only logged
    // so the user sees one message for one broken flash.
    int result = 0;
    uLong crc = crc32(0, Z_NULL, 0);
    uint64_t total = 0;
    uint8_t block[kBlockSize];
    for (int n = 1;; ++n) {
        const int64_t count = file.read(block, sizeof(block));
        if (count == 0)
            break;
        if (count < 0) {
            emit error(tr("Error: failed to read FPGA image block: %1").arg(file.errorStr()));
            result = -1;
            break;
        }
        crc = crc32(crc, block, uInt(count));
        rc = vendorOut(kFpgaData, 0, 0, block, uint16_t(count));
        qDebug() << "Write chunk [" << n << "] size: " << rc;
        if (rc < 0) {
            emit error(tr("Error: failed to write FPGA block:  %1").arg(usbErrorName(rc)));
            result = rc;
            break;
        }
        total += uint64_t(rc);
        reportProgress(start, end, total, memberSize);
        rc = waitFlashStatus(kFpgaStatus);
        if (rc < 0)
            return rc;
    }

    // A CRC of an image that did not reach the device in full means nothing.
    if (withHeader && result >= 0) {
        uint8_t crcBlock[4];
        putLe32(crcBlock, uint32_t(crc));
        rc = vendorOut(kFpgaData, 0, 0, crcBlock, sizeof(crcBlock));
        if (rc < 0) {
            emit error(tr("Error: failed FPGA CRC check: %1").arg(usbErrorName(rc)));
            result = rc;
        }
    }

    rc = waitFlashStatus(kFpgaStatus, result >= 0);
    if (rc < 0)
        return result < 0 ? result : rc;
    rc = vendorOut(kFpgaComplete, 0, 0, nullptr, 0);
    if (rc < 0) {
        if (result >= 0) {
            emit error(tr("Error: failed to complete FPGA reflash: %1").arg(usbErrorName(rc)));
            result = rc;
        } else {
            qDebug() << "FPGA completion after a failure:" << usbErrorName(rc);
        }
    }
    qDebug() << "Flashing complete.";
    return result < 0 ? result : rc;
}

int Worker::uploadEdid(Zip &zip, int start, int end)
{
    const int part = (end - start) / 5;
    ZipFile file = zip.fopen(m_product->edid);
    if (!file) {
        qDebug() << "Can't open file";
        emit error(tr("Can't open EDID file"));
        return -1;
    }
    std::string text;
    char piece[4096];
    for (;;) {
        const int64_t n = file.read(piece, sizeof(piece) - 1);
        if (n <= 0)
            break;
        text.append(piece, std::size_t(n));
    }
    int at = start + part;
    emit progress(at);
    std::cerr << text << std::endl;

    std::vector<uint8_t> edid;
    switch (parseEdidText(text, edid, std::cerr)) {
    case EdidParseResult::Ok:
        break;
    case EdidParseResult::FormatError:
        emit error(tr("EDID data has incorrect format"));
        return -1;
    case EdidParseResult::ChecksumError:
        emit error(tr("EDID data has incorrect checksum"));
        return -1;
    case EdidParseResult::Empty:
        emit error(tr("EDID data is empty"));
        return -1;
    }

    emit progress(at += part);
    int rc = vendorOut(kEdidBegin, 0, 0, nullptr, 0, kEdidTimeoutMs);
    if (rc < 0) {
        qDebug() << "Can't initiate EDID IO access (err:" << rc << ")";
        emit error(tr("Can't initiate EDID IO access (err: %1)").arg(rc));
        return -1;
    }
    emit progress(at += part);
    rc = vendorOut(kEdidData, 0, 0, edid.data(), uint16_t(edid.size()), kEdidTimeoutMs);
    if (rc < 0) {
        qDebug() << "Can't send EDID data to the device (err:" << rc << ")";
        emit error(tr("Can't send EDID data to the device (err: %1)").arg(rc));
        return -1;
    }
    emit progress(at += part);
    rc = vendorOut(kEdidEnd, 0, 0, nullptr, 0, kEdidTimeoutMs);
    if (rc < 0)
        emit error(tr("Can't finalize EDID IO access (err: %1)").arg(rc));
    emit progress(at += part);
    return rc;
}

int Worker::loadRamImage(Zip &zip, int start, int end)
{
    const QString &name = m_product->ramImage;
    ZipFile file = zip.fopen(name);
    if (!file) {
        qDebug() << "Can't open file";
        return -1;
    }
    std::vector<uint8_t> image;
    uint8_t piece[kBlockSize];
    for (;;) {
        const int64_t n = file.read(piece, sizeof(piece));
        if (n == 0)
            break;
        if (n < 0) {
            emit error(tr("Error: failed to read microcode block: %1").arg(file.errorStr()));
            return -1;
        }
        image.insert(image.end(), piece, piece + n);
    }

    // The whole image is checked before the first write, so a broken package
    // never leaves half an image running in the boot loader's RAM.
    RamImage ram;
    switch (ram.parse(image.data(), image.size())) {
    case RamImage::Result::Ok:
        break;
    case RamImage::Result::BadSignature:
        emit error(tr("Error: failed to verify microcode signature"));
        return -1;
    case RamImage::Result::Truncated:
        emit error(tr("Error: microcode image is truncated"));
        return -1;
    case RamImage::Result::SectionTooLong:
        emit error(tr("Error: microcode section of %1 bytes exceeds the %2 byte load buffer")
                       .arg(ram.refusedLength)
                       .arg(RamImage::kMaxSectionBytes));
        return -1;
    case RamImage::Result::BadChecksum:
        emit error(tr("FX3 checksum error"));
        return -1;
    }

    uint8_t readBack[kBlockSize];
    for (const RamImage::Section &section : ram.sections) {
        qDebug().nospace() << "Write chunk, addr 0x" << QString::number(section.address, 16)
                           << ", len=" << section.length;
        reportProgress(start, end, section.offset + section.length, image.size());
        uint32_t address = section.address;
        for (std::size_t done = 0; done < section.length;) {
            const uint16_t length = uint16_t(std::min(kBlockSize, section.length - done));
            const uint8_t *data = image.data() + section.offset + done;
            const uint16_t low = uint16_t(address & 0xFFFF);
            const uint16_t high = uint16_t(address >> 16);
            int rc = vendorOut(kRamRequest, low, high, data, length);
            if (rc >= 0)
                rc = vendorIn(kRamRequest, low, high, readBack, length);
            if (rc < 0) {
                emit error(tr("Error: failed to write microcode: %1").arg(usbErrorName(rc)));
                return rc;
            }
            if (rc != length || std::memcmp(readBack, data, length) != 0) {
                emit error(tr("Fail to verify image"));
                return -1;
            }
            address += length;
            done += length;
        }
    }

    const int rc = vendorOut(kRamRequest, uint16_t(ram.entryPoint & 0xFFFF),
                             uint16_t(ram.entryPoint >> 16), nullptr, 0);
    if (rc < 0)
        emit error(tr("Error: failed to start microcode: %1").arg(usbErrorName(rc)));
    return rc;
}

} // namespace

UpdateTask::UpdateTask(QObject *parent, std::chrono::milliseconds flashStatusTimeout)
    : QObject(parent)
{
    auto *worker = new Worker(flashStatusTimeout);
    worker->moveToThread(&m_thread);
    connect(worker, &Worker::complete, this, &UpdateTask::complete);
    connect(worker, &Worker::progress, this, &UpdateTask::progress);
    connect(worker, &Worker::error, this, &UpdateTask::error);
    connect(this, &UpdateTask::start, worker, &Worker::update);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.start(QThread::InheritPriority);
}

UpdateTask::~UpdateTask()
{
    m_thread.quit();
    m_thread.wait();
}

#include "updatetask.moc"

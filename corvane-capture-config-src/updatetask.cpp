#include "updatetask.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include <libusb.h>
#include <zlib.h>

#include <QDebug>
#include <QElapsedTimer>

#include "firmwarepackage.h"
#include "ramimage.h"
#include "toollog.h"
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
// Once the program has been asked to quit, a flash status wait gives up after
// this long (the session manager does not wait for a whole-chip erase); the
// closing request goes out all the same.
constexpr qint64 kInterruptedStatusWaitMs = 3000;

// A sentence with the code in brackets.
QString usbErrorName(int rc)
{
    return usb::error_text(rc);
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

// Closes a flash session exactly once, on whatever path its step ends: a
// device left inside a session keeps a half-written flash and refuses the next
// session. The step's result is its first failure; a failed close becomes the
// result only when nothing failed before it.
class FlashSession
{
public:
    // close(failed) sends the closing request, reports its failure unless the
    // step already failed, and returns its result.
    explicit FlashSession(std::function<int(bool failed)> close) : m_close(std::move(close)) {}
    FlashSession(const FlashSession &) = delete;
    FlashSession &operator=(const FlashSession &) = delete;
    ~FlashSession() { finish(); }

    bool failed() const { return m_result < 0; }
    void fail(int rc)
    {
        if (m_result >= 0)
            m_result = rc;
    }
    // Closes the session (the first call only) and returns the step's result.
    int finish()
    {
        if (m_close) {
            const std::function<int(bool)> close = std::exchange(m_close, nullptr);
            const int rc = close(failed());
            if (rc < 0)
                fail(rc);
        }
        return m_result;
    }

private:
    std::function<int(bool)> m_close;
    int m_result = 0;
};

// Lives in the update thread; reused for every update.
class Worker : public QObject
{
    Q_OBJECT
public:
    Worker(std::chrono::milliseconds flashStatusTimeout,
           std::shared_ptr<std::atomic<bool>> interrupted)
        : m_flashStatusTimeout(flashStatusTimeout), m_interrupted(std::move(interrupted))
    {}

public slots:
    void update(const DeviceDescription &desc, const QString &fwFileName);

signals:
    void progress(int percent);
    void complete();
    void error(const QString &text);
    void firstWrite();

private:
    bool verifyPackage(Zip &zip, bool repair);
    int regularUpdate(int start);
    int repairUpdate(int start);
    int flashFx3(int start, int end);
    int flashFpga(int start, int end, bool withHeader);
    int uploadEdid(int start, int end);
    int loadRamImage(int start, int end);
    int waitFlashStatus(uint8_t request, bool report = true);

    int vendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                  std::size_t length, unsigned timeout = kTimeoutMs);
    int vendorIn(uint8_t request, uint16_t value, uint16_t index, uint8_t *data, uint16_t length);
    void reportProgress(int start, int end, uint64_t done, uint64_t total);
    // True (after saying so, once) when the program has been asked to quit.
    bool stopForQuit();

    const std::chrono::milliseconds m_flashStatusTimeout;
    const std::shared_ptr<std::atomic<bool>> m_interrupted;
    bool m_stopReported = false;
    usb::DeviceHandle m_handle;
    // The description m_handle was opened for; changes on the repair path.
    DeviceDescription m_desc;
    bool m_requiredMissing = false;
    bool m_edidPresent = false;
    QString m_productKey;
    const FirmwareProduct *m_product = nullptr;
    std::set<UsbId> m_repairIds;
    // What the steps write, read and checked in full before the first write.
    PackageImages m_images;
    bool m_wrote = false;
};

int Worker::vendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                      std::size_t length, unsigned timeout)
{
    // wLength is 16 bits: a longer buffer would go out cut short, as if whole.
    if (length > 0xFFFF)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!m_wrote) {
        m_wrote = true;
        emit firstWrite();
    }
    // libusb does not write through the buffer of an OUT transfer.
    return libusb_control_transfer(
        m_handle.get(), LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        request, value, index, const_cast<uint8_t *>(data), uint16_t(length), timeout);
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

bool Worker::stopForQuit()
{
    if (!m_interrupted->load())
        return false;
    if (!m_stopReported) {
        m_stopReported = true;
        emit error(tr("Update interrupted: the program was asked to quit"));
    }
    return true;
}

void Worker::update(const DeviceDescription &desc, const QString &fwFileName)
{
    qCDebug(lcToolUpdate) << "Updater start";
    m_wrote = false;
    m_stopReported = false;
    Zip zip(fwFileName);
    if (!zip) {
        qCDebug(lcToolUpdate) << "Can't open firmware file:" << zip.errorStr();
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
    qCDebug(lcToolUpdate) << "Deal with product: " << m_productKey;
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
            openRc, tr("Cannot Access Device. Administrative privilegies may be required") +
                        QStringLiteral("\n\n") + usb::access_help_text(m_desc)));
        emit complete();
        return;
    }

    int rc = -1;
    switch (desc.mode) {
    case DeviceDescription::RegularMode:
    case DeviceDescription::FlashableRepairMode:
        if (verifyPackage(zip, false) && !stopForQuit())
            rc = regularUpdate(2);
        break;
    case DeviceDescription::SoftRepairMode:
    case DeviceDescription::HardRepairMode:
        if (verifyPackage(zip, true) && !stopForQuit())
            rc = repairUpdate(2);
        break;
    default:
        emit error(tr("Error: unsupported device mode %1").arg(desc.mode));
        break;
    }
    m_images = PackageImages();

    usb::deinit_device(m_handle);
    if (rc >= 0)
        emit progress(100);
    emit complete();
}

bool Worker::verifyPackage(Zip &zip, bool repair)
{
    // libzip finds a damaged member only when its end is read, and the steps
    // check alignment, EDID text and RAM image as they go: a package that one
    // of those refuses must not have reached the flash in part before.
    ImagesNeeded needed;
    needed.ram = repair;
    needed.flash = !m_requiredMissing;
    needed.edid = m_edidPresent;
    QString text;
    // The EDID's text is a diagnostic: on the terminal only with --verbose.
    std::ostringstream edidLog;
    const bool loaded = loadPackageImages(zip, *m_product, needed, m_images, text, edidLog);
    if (!edidLog.str().empty())
        qCDebug(lcToolUpdate).noquote() << QString::fromStdString(edidLog.str()).trimmed();
    if (loaded)
        return true;
    emit error(text);
    return false;
}

int Worker::regularUpdate(int start)
{
    const int steps = (m_requiredMissing ? 0 : 2) + (m_edidPresent ? 1 : 0);
    qCDebug(lcToolUpdate) << "Update steps:" << steps;
    Q_ASSERT(steps > 0);
    if (steps <= 0)
        return -1;

    const int size = (100 - start) / steps;
    int from = start;
    int rc = 0;
    if (!m_requiredMissing) {
        rc = flashFx3(from, from + size);
        from += size;
        if (rc >= 0) {
            QThread::msleep(kStepPauseMs);
            rc = stopForQuit() ? -1
                               : flashFpga(from, from + size,
                                           m_product->fpgaType == FirmwareProduct::FpgaWithHeader);
            from += size;
        }
    }
    if (rc >= 0 && m_edidPresent) {
        QThread::msleep(kStepPauseMs);
        rc = stopForQuit() ? -1 : uploadEdid(from, from + size);
    }
    return rc;
}

int Worker::repairUpdate(int start)
{
    int rc = loadRamImage(start, kRepairEndPercent);
    if (rc < 0)
        return rc;
    QThread::msleep(kRamStartPauseMs);
    usb::deinit_device(m_handle);
    if (stopForQuit())
        return -1;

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
    if (stopForQuit())
        return -1;
    return regularUpdate(kRepairEndPercent);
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
        const bool quitting = m_interrupted->load() && timer.elapsed() >= kInterruptedStatusWaitMs;
        if (quitting || timer.elapsed() >= m_flashStatusTimeout.count()) {
            if (report)
                emit error(tr("Error: %1 flash did not report ready in time").arg(part));
            return LIBUSB_ERROR_TIMEOUT;
        }
    }
}

int Worker::flashFx3(int start, int end)
{
    qCDebug(lcToolUpdate) << "Initing flash...";
    const std::vector<uint8_t> &image = m_images.fx3;
    int rc = vendorOut(kFx3Start, 0, 0, nullptr, 0);
    if (rc < 0) {
        emit error(tr("Error: failed to start microcode reflashing: %1").arg(usbErrorText(rc)));
        return rc;
    }
    FlashSession session([this](bool failed) {
        const int closed = vendorOut(kFx3Complete, 0, 0, nullptr, 0);
        if (closed < 0 && !failed) {
            emit error(
                tr("Error: failed to complete microcode reflash: %1").arg(usbErrorText(closed)));
        }
        return closed;
    });
    rc = waitFlashStatus(kFx3Status);
    if (rc < 0) {
        session.fail(rc);
        return session.finish();
    }

    // The image was read whole and its alignment checked before this step.
    qCDebug(lcToolUpdate) << "Flashing FX3 firmware...";
    uint64_t total = 0;
    for (std::size_t offset = 0, n = 1; offset < image.size(); ++n) {
        if (stopForQuit()) {
            session.fail(-1);
            break;
        }
        const std::size_t count = std::min(kBlockSize, image.size() - offset);
        rc = vendorOut(kFx3Data, 0, 0, image.data() + offset, count);
        qCDebug(lcToolUpdate) << "Write chunk [" << n << "] size: " << rc;
        if (rc < 0) {
            emit error(tr("Error: failed to write microcode block: %1").arg(usbErrorText(rc)));
            session.fail(rc);
            break;
        }
        offset += count;
        total += uint64_t(rc);
        reportProgress(start, end, total, image.size());
        rc = waitFlashStatus(kFx3Status);
        if (rc < 0) {
            session.fail(rc);
            break;
        }
    }
    const int result = session.finish();
    qCDebug(lcToolUpdate) << "Flashing complete.";
    return result;
}

int Worker::flashFpga(int start, int end, bool withHeader)
{
    qCDebug(lcToolUpdate) << "Initing flash...";
    const std::vector<uint8_t> &image = m_images.fpga;
    int rc = vendorOut(kFpgaStart, 0, 0, nullptr, 0);
    if (rc < 0) {
        emit error(tr("Error: failed to start FPGA reflashing: %1").arg(usbErrorName(rc)));
        return rc;
    }
    // The device takes the closing request once it has programmed the last
    // block, so the close waits for it, unless waiting is what just failed.
    bool statusFailed = false;
    FlashSession session([this, &statusFailed](bool failed) {
        const int ready = statusFailed ? 0 : waitFlashStatus(kFpgaStatus, !failed);
        const int closed = vendorOut(kFpgaComplete, 0, 0, nullptr, 0);
        if (closed < 0) {
            if (!failed && ready >= 0) {
                emit error(
                    tr("Error: failed to complete FPGA reflash: %1").arg(usbErrorName(closed)));
            } else {
                qCDebug(lcToolUpdate) << "FPGA completion after a failure:" << usbErrorName(closed);
            }
        }
        return ready < 0 ? ready : closed;
    });
    const auto statusFailure = [&](int code) {
        statusFailed = true;
        session.fail(code);
        return session.finish();
    };
    rc = waitFlashStatus(kFpgaStatus);
    if (rc < 0)
        return statusFailure(rc);

    qCDebug(lcToolUpdate) << "Flashing Fpga...";
    if (withHeader) {
        qCDebug(lcToolUpdate).nospace().noquote() << "FPGA size: " << image.size();
        uint8_t header[12] = {'F', 'P', 'G', 'A'};
        putLe32(header + 4, uint32_t(image.size()));
        putLe32(header + 8, uint32_t(crc32(0, header, 8)));
        rc = vendorOut(kFpgaData, 0, 0, header, sizeof(header));
        if (rc < 0) {
            emit error(tr("Error: failed to write FPGA header block:  %1").arg(usbErrorName(rc)));
            session.fail(rc);
            return session.finish();
        }
    }

    // The first failure is the step's result; later failures are only logged
    // so the user sees one message for one broken flash.
    uLong crc = crc32(0, Z_NULL, 0);
    uint64_t total = 0;
    for (std::size_t offset = 0, n = 1; offset < image.size(); ++n) {
        if (stopForQuit()) {
            session.fail(-1);
            break;
        }
        const std::size_t count = std::min(kBlockSize, image.size() - offset);
        const uint8_t *block = image.data() + offset;
        crc = crc32(crc, block, uInt(count));
        rc = vendorOut(kFpgaData, 0, 0, block, count);
        qCDebug(lcToolUpdate) << "Write chunk [" << n << "] size: " << rc;
        if (rc < 0) {
            emit error(tr("Error: failed to write FPGA block:  %1").arg(usbErrorName(rc)));
            session.fail(rc);
            break;
        }
        offset += count;
        total += uint64_t(rc);
        reportProgress(start, end, total, image.size());
        rc = waitFlashStatus(kFpgaStatus);
        if (rc < 0)
            return statusFailure(rc);
    }

    // A CRC of an image that did not reach the device in full means nothing.
    if (withHeader && !session.failed()) {
        uint8_t crcBlock[4];
        putLe32(crcBlock, uint32_t(crc));
        rc = vendorOut(kFpgaData, 0, 0, crcBlock, sizeof(crcBlock));
        if (rc < 0) {
            emit error(tr("Error: failed FPGA CRC check: %1").arg(usbErrorName(rc)));
            session.fail(rc);
        }
    }
    const int result = session.finish();
    qCDebug(lcToolUpdate) << "Flashing complete.";
    return result;
}

int Worker::uploadEdid(int start, int end)
{
    // The text was read, written to the error stream and parsed before the
    // first step wrote anything.
    const int part = (end - start) / 5;
    const std::vector<uint8_t> &edid = m_images.edid;
    int at = start + part;
    emit progress(at);

    emit progress(at += part);
    int rc = vendorOut(kEdidBegin, 0, 0, nullptr, 0, kEdidTimeoutMs);
    if (rc < 0) {
        qCDebug(lcToolUpdate) << "Can't initiate EDID IO access (err:" << rc << ")";
        emit error(tr("Can't initiate EDID IO access (err: %1)").arg(rc));
        return -1;
    }
    emit progress(at += part);
    rc = vendorOut(kEdidData, 0, 0, edid.data(), edid.size(), kEdidTimeoutMs);
    if (rc < 0) {
        qCDebug(lcToolUpdate) << "Can't send EDID data to the device (err:" << rc << ")";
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

int Worker::loadRamImage(int start, int end)
{
    // The whole image was checked before the first write, so a broken package
    // never leaves half an image running in the boot loader's RAM.
    const std::vector<uint8_t> &image = m_images.ramImage;
    const RamImage &ram = m_images.ram;
    uint8_t readBack[kBlockSize];
    for (const RamImage::Section &section : ram.sections) {
        qCDebug(lcToolUpdate).nospace()
            << "Write chunk, addr 0x" << QString::number(section.address, 16)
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
    : QObject(parent), m_interrupted(std::make_shared<std::atomic<bool>>(false))
{
    auto *worker = new Worker(flashStatusTimeout, m_interrupted);
    worker->moveToThread(&m_thread);
    connect(worker, &Worker::complete, this, &UpdateTask::complete);
    connect(worker, &Worker::progress, this, &UpdateTask::progress);
    connect(worker, &Worker::error, this, &UpdateTask::error);
    connect(worker, &Worker::firstWrite, this, &UpdateTask::firstWrite);
    connect(this, &UpdateTask::start, worker, &Worker::update);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.start(QThread::InheritPriority);
}

void UpdateTask::interrupt()
{
    m_interrupted->store(true);
}

UpdateTask::~UpdateTask()
{
    m_thread.quit();
    m_thread.wait();
}

#include "updatetask.moc"

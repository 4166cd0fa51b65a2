/*
 * Searches the USB bus for known devices on a thread of its own. A scan signal reaches the worker,
 * which lists the bus, matches ids against the probe table and runs the probe of each match.
 * Results travel back as signals: newDevice for a device found or refused, error for a refused
 * one, and complete at the end. A set that lives for one scan keeps a device from being reported
 * twice.
 */
#include "devicescanner.h"

#include <set>

#include <libusb.h>

#include <QDebug>
#include <QFile>
#include <QStringList>

#include "deviceprobe.h"
#include "toollog.h"
#include "usbfunctions.h"

namespace {

// A sysfs attribute of the device in desc's socket ("product", "serial"):
// readable by everyone, also where the device file is not.
QString sysfsAttribute(const DeviceDescription &desc, const char *name)
{
    // For bus 3 and ports 1 and 4, the product attribute is /sys/bus/usb/devices/3-1.4/product.
    // One that can't be opened reads as empty.
    QStringList ports;
    for (uint8_t port : desc.portPath)
        ports << QString::number(port);
    QFile file(QStringLiteral("/sys/bus/usb/devices/%1-%2/%3")
                   .arg(desc.busNumber)
                   .arg(ports.join(QLatin1Char('.')), QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(256)).trimmed();
}

class Worker : public QObject
{
    Q_OBJECT
public slots:
    void scanDevices();

signals:
    void newDevice(const DeviceDescription &desc);
    void error(const QString &text);
    void scanComplete();

private:
    // failed counts NotFound only. One refused and one unanswering device give matched 2 and
    // failed 1, so no second pass follows.
    struct PassResult
    {
        int matched = 0;
        int failed = 0;
        bool stop = false;
    };
    PassResult scanPass(std::set<DeviceDescription> &found);
};

void Worker::scanDevices()
{
    qCDebug(lcToolUsb) << "Scan devices";
    std::set<DeviceDescription> found;
    PassResult pass = scanPass(found);
    // A device still coming up after a reset fails its ping once; it gets one
    // more chance, at once.
    if (!pass.stop && pass.matched > 0 && pass.failed == pass.matched)
        scanPass(found);
    // Sent after a failed listing too, so whoever waits for the end of the scan gets it.
    emit scanComplete();
}

Worker::PassResult Worker::scanPass(std::set<DeviceDescription> &found)
{
    PassResult result;
    libusb_device **raw = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &raw);
    if (count < 0) {
        qCDebug(lcToolUsb) << "Can't get UBS device list" << libusb_error_name(int(count));
        // Keeps scanDevices from trying a second pass when the bus can't be listed.
        result.stop = true;
        return result;
    }
    usb::DeviceList list(raw);

    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) < 0) {
            result.stop = true;
            break;
        }
        qCDebug(lcToolUsb).noquote() << "check device"
                                     << QStringLiteral("%1/%2")
                                            .arg(descriptor.idVendor, 4, 16, QLatin1Char('0'))
                                            .arg(descriptor.idProduct, 4, 16, QLatin1Char('0'));
        const ProbeEntry *entry = findProbe(descriptor.idVendor, descriptor.idProduct);
        if (!entry)
            continue;
        ++result.matched;

        DeviceDescription desc;
        switch (entry->probe(list[i], desc)) {
        case ProbeResult::Found: {
            // The comparison ignores device and parent, so the stored key goes without them while
            // the emitted desc keeps them.
            DeviceDescription key = desc;
            key.device = usb::Device();
            key.parent = usb::Device();
            if (found.insert(std::move(key)).second)
                emit newDevice(desc);
            break;
        }
        case ProbeResult::AccessDenied: {
            // Listed, marked, and named in the message, so the user knows
            // which device needs the rule rather than seeing it vanish.
            DeviceDescription refused;
            // The addressing has to come first, because the sysfs path is built from the bus
            // number and port path. On failure the break leaves only the switch, and the loop goes
            // on with the next device.
            if (usb::device_adressing_fill(usb::Device(list[i]), refused) < 0)
                break;
            refused.parent = usb::Device();
            refused.productName = sysfsAttribute(refused, "product");
            refused.serialNumber = sysfsAttribute(refused, "serial");
            refused.modeText = tr("not accessible");
            refused.accessDenied = true;
            if (!found.insert(refused).second)
                break;
            emit newDevice(refused);
            emit error(tr("Access Denied: Administrative privilegies are required to access "
                          "the device") +
                       QStringLiteral("\n\n") + usb::access_help_text(refused));
            break;
        }
        case ProbeResult::NotFound:
            ++result.failed;
            break;
        }
    }
    return result;
}

} // namespace

DeviceScanner::DeviceScanner(QObject *parent) : QObject(parent)
{
    auto *worker = new Worker;
    // The worker has no parent, as moveToThread requires. Living in another thread than the
    // scanner makes signals between the two queued.
    worker->moveToThread(&m_thread);
    connect(worker, &Worker::scanComplete, this, &DeviceScanner::complete);
    connect(worker, &Worker::newDevice, this, &DeviceScanner::newDevice);
    connect(worker, &Worker::error, this, &DeviceScanner::error);
    connect(this, &DeviceScanner::scan, worker, &Worker::scanDevices);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.start(QThread::InheritPriority);
}

DeviceScanner::~DeviceScanner()
{
    // quit takes effect only when a running scan returns to the event loop, so wait can block for
    // the rest of that scan. Without the wait, the QThread would be destroyed while still running,
    // which aborts the program.
    m_thread.quit();
    m_thread.wait();
}

#include "devicescanner.moc"

#include "configdevicetask.h"

#include <libusb.h>

#include "usbfunctions.h"

namespace {

constexpr unsigned kTransferTimeoutMs = 1000;

// Lives in the task's thread; keeps nothing between requests.
class Worker : public QObject
{
    Q_OBJECT
public slots:
    void getConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                             ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index,
                             uint16_t value);
    void setConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                             ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index,
                             uint16_t value);

signals:
    void getComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void setComplete(uint8_t request);
    void error(uint8_t request, const QString &text);

private:
    // Access refused keeps the administrative-rights text; a device gone or
    // another failure says which libusb error it was.
    void openError(const DeviceDescription &desc, uint8_t request, int rc)
    {
        emit error(request,
                   usb::open_failure_text(
                       rc, tr("Cannot access USB. Administrative rights may be required.") +
                               QStringLiteral("\n\n") + usb::access_help_text(desc)));
        emit getComplete(request, ConfigDeviceDataPtr(), 0);
    }
};

void Worker::getConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                                 ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index,
                                 uint16_t value)
{
    int openRc = 0;
    usb::DeviceHandle handle = usb::init_device(desc, &openRc);
    if (!handle) {
        openError(desc, request, openRc);
        return;
    }
    const int rc = libusb_control_transfer(
        handle.get(), LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        request, value, index, ptr.data(), ptr ? size : 0, kTransferTimeoutMs);
    usb::deinit_device(handle);
    if (rc >= 0) {
        // The buffer was zeroed, so a short reply reads as zeros.
        emit getComplete(request, ptr, size);
        return;
    }
    emit error(request, tr("Error retreiving config device data: req=%1, status: %2")
                            .arg(request)
                            .arg(QString::fromUtf8(libusb_strerror(rc))));
    emit getComplete(request, ConfigDeviceDataPtr(), 0);
}

void Worker::setConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                                 ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index,
                                 uint16_t value)
{
    int openRc = 0;
    usb::DeviceHandle handle = usb::init_device(desc, &openRc);
    if (!handle) {
        openError(desc, request, openRc);
        return;
    }
    const int rc = libusb_control_transfer(
        handle.get(), LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        request, value, index, ptr.data(), ptr ? size : 0, kTransferTimeoutMs);
    if (rc < 0) {
        emit error(
            request,
            tr("Error setting device flags: %1").arg(QString::fromUtf8(libusb_strerror(rc))));
    }
    usb::deinit_device(handle);
    emit setComplete(request);
}

} // namespace

ConfigDeviceTask::ConfigDeviceTask(QObject *parent) : ConfigDeviceBase(parent)
{
    auto *worker = new Worker;
    worker->moveToThread(&m_thread);
    connect(this, &ConfigDeviceTask::setConfigDeviceData, worker, &Worker::setConfigDeviceData);
    connect(this, &ConfigDeviceTask::getConfigDeviceData, worker, &Worker::getConfigDeviceData);
    connect(worker, &Worker::setComplete, this, &ConfigDeviceTask::setRequestComplete);
    connect(worker, &Worker::getComplete, this, &ConfigDeviceTask::getRequestComplete);
    connect(worker, &Worker::error, this, &ConfigDeviceTask::error);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.start(QThread::InheritPriority);
}

ConfigDeviceTask::~ConfigDeviceTask()
{
    m_thread.quit();
    m_thread.wait();
}

#include "configdevicetask.moc"

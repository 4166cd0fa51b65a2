#include "configdevicetask.h"

#include <libusb.h>

#include "usbfunctions.h"

namespace {

constexpr unsigned kTransferTimeoutMs = 1000;

// Lives in the task's thread; keeps nothing between requests. A get and a
// set are the same request in the two directions: each opens the device,
// transfers once and closes it again.
class Worker : public QObject
{
    Q_OBJECT
public slots:
    void getConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                             ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index, uint16_t value)
    {
        transfer(LIBUSB_ENDPOINT_IN, desc, request, ptr, size, index, value);
    }
    void setConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                             ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index, uint16_t value)
    {
        transfer(LIBUSB_ENDPOINT_OUT, desc, request, ptr, size, index, value);
    }

signals:
    void getComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void setComplete(uint8_t request);
    void error(uint8_t request, const QString &text);

private:
    void transfer(uint8_t direction, const DeviceDescription &desc, uint8_t request,
                  ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index, uint16_t value);
};

void Worker::transfer(uint8_t direction, const DeviceDescription &desc, uint8_t request,
                      ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index, uint16_t value)
{
    int openRc = 0;
    usb::DeviceHandle handle = usb::init_device(desc, &openRc);
    if (!handle) {
        // Access refused keeps the administrative-rights text; a device gone
        // or another failure says which libusb error it was. The window waits
        // for a get completion, also after a write it could not start.
        emit error(request,
                   usb::open_failure_text(
                       openRc, tr("Cannot access USB. Administrative rights may be required.") +
                                   QStringLiteral("\n\n") + usb::access_help_text(desc)));
        emit getComplete(request, ConfigDeviceDataPtr(), 0);
        return;
    }
    const bool read = direction == LIBUSB_ENDPOINT_IN;
    const int rc = libusb_control_transfer(
        handle.get(), direction | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE, request,
        value, index, ptr.data(), ptr ? size : 0, kTransferTimeoutMs);
    if (rc < 0) {
        const QString status = QString::fromUtf8(libusb_strerror(rc));
        emit error(request, read ? tr("Error retreiving config device data: req=%1, status: %2")
                                       .arg(request)
                                       .arg(status)
                                 : tr("Error setting device flags: %1").arg(status));
    }
    usb::deinit_device(handle);
    if (!read)
        emit setComplete(request);
    else if (rc >= 0)
        emit getComplete(request, ptr, size); // zeroed, so a short reply reads as zeros
    else
        emit getComplete(request, ConfigDeviceDataPtr(), 0);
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

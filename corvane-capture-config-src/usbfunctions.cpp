/*
 * Opens a USB device for exclusive use within the process and turns libusb error codes into text
 * for the user. init_device takes the device's socket in a process-wide table, finds the device by
 * reference or by matching the device list against the description, then opens it and claims its
 * interface. The handle's deleter carries the socket key, so dropping the handle also gives the
 * socket back. Until then a second init_device for the same socket waits, up to a time limit. The
 * text functions touch none of this shared state.
 */
#include "usbfunctions.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <QCoreApplication>
#include <QStringList>

#include "toollog.h"

namespace usb {

namespace {

// The sockets (bus number, then the port path) whose device a handle of this
// process holds between init_device and the handle's release.
struct Sessions
{
    std::mutex mutex; // protects held
    std::condition_variable released;
    std::set<std::vector<uint8_t>> held;
};

// One table serves the whole process; a function-local static is built on first use, even when
// several threads arrive together.
Sessions &sessions()
{
    static Sessions s;
    return s;
}

// Bus 1 with port path 2, 4 gives the key {1, 2, 4}. The bus byte is always there, so a key is
// never empty and an empty one can stand for "no session" in the handle's deleter.
std::vector<uint8_t> sessionKey(const DeviceDescription &desc)
{
    std::vector<uint8_t> key{desc.busNumber};
    key.insert(key.end(), desc.portPath.begin(), desc.portPath.end());
    return key;
}

bool acquireSession(const std::vector<uint8_t> &key)
{
    Sessions &s = sessions();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The predicate runs with the mutex held, and the insert below follows under the same lock, so
    // two waiters for one socket cannot both get it. On a timeout nothing has been inserted.
    if (!s.released.wait_for(lock, kSessionWait, [&] { return s.held.count(key) == 0; }))
        return false;
    s.held.insert(key);
    return true;
}

void releaseSession(const std::vector<uint8_t> &key)
{
    Sessions &s = sessions();
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.held.erase(key);
    }
    // Waiters for different sockets share this one condition variable, so waking a single one
    // could pick a thread whose socket is still held and leave the right one asleep.
    s.released.notify_all();
}

// Gives the socket back on every path out of init_device that hands out no
// handle.
class SessionGuard
{
public:
    explicit SessionGuard(std::vector<uint8_t> key) : m_key(std::move(key)) {}
    ~SessionGuard()
    {
        if (m_held)
            releaseSession(m_key);
    }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;
    // Remembers the outcome, so that a guard whose wait timed out does not release a socket that
    // another handle holds.
    bool acquire() { return m_held = acquireSession(m_key); }
    // The handle's deleter gives it back from now on.
    std::vector<uint8_t> handOver()
    {
        m_held = false;
        return m_key;
    }

private:
    std::vector<uint8_t> m_key;
    bool m_held = false;
};

} // namespace

// Returns 0, or libusb's negative code with desc left as it was. Only the descriptor request can
// make it fail; an unreadable port path does not.
int device_adressing_fill(Device device, DeviceDescription &desc)
{
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device.get(), &descriptor);
    if (rc < 0) {
        qCDebug(lcToolUsb).nospace().noquote()
            << "device_addressing_fill: request for device descriptor fail: "
            << libusb_error_name(rc) << "(" << rc << "), " << libusb_strerror(rc);
        return rc;
    }
    desc.vendorId = descriptor.idVendor;
    desc.productId = descriptor.idProduct;
    desc.busNumber = libusb_get_bus_number(device.get());
    desc.deviceAddress = libusb_get_device_address(device.get());
    desc.portNumber = libusb_get_port_number(device.get());
    // libusb_get_parent() takes no reference for its caller; the holder takes one, so the parent
    // stays valid after the device list is freed.
    desc.parent = Device(libusb_get_parent(device.get()));

    // A path that cannot be read stays 128 zero bytes, which matches no
    // real device.
    desc.portPath.assign(128, 0);
    const int count =
        libusb_get_port_numbers(device.get(), desc.portPath.data(), int(desc.portPath.size()));
    if (count >= 0)
        desc.portPath.resize(std::size_t(count));
    return 0;
}

bool device_addressing_compare(Device device, const DeviceDescription &desc)
{
    DeviceDescription found;
    if (device_adressing_fill(device, found) < 0)
        return false;
    // A negative address in the description matches any address: repairUpdate() passes -1 because
    // the device re-enumerates in the same socket under a new one. Parents are compared only by
    // whether there is one, not by identity.
    return found.portPath == desc.portPath && found.vendorId == desc.vendorId &&
           found.productId == desc.productId && found.busNumber == desc.busNumber &&
           bool(found.parent) == bool(desc.parent) &&
           (found.deviceAddress == desc.deviceAddress || found.deviceAddress < 0 ||
            desc.deviceAddress < 0);
}

// Returns an open handle with its interface claimed, or a null handle with the reason in *error. A
// caller that still holds a handle for the same socket must drop it first, as repairUpdate() does,
// or this call waits for it until the time limit and fails with LIBUSB_ERROR_BUSY.
DeviceHandle init_device(const DeviceDescription &desc, int *error)
{
    int ignored = 0;
    // A reference, so that each assignment to rc below reaches the caller's variable without a
    // copy at every return.
    int &rc = error ? *error : ignored;
    rc = LIBUSB_SUCCESS;
    Device device;
    // The session part of the deleter stays empty until the interface is claimed; up to that point
    // the guard below is the one that frees the socket.
    DeviceHandle handle(nullptr, DeviceHandleDeleter{desc.interfaceNumber, {}});
    SessionGuard session(sessionKey(desc));
    if (!session.acquire()) {
        qCDebug(lcToolUsb) << "Device held by another request for too long";
        rc = LIBUSB_ERROR_BUSY;
        return handle;
    }

    if (desc.device) {
        qCDebug(lcToolUsb).nospace().noquote() << "Open device by reference";
        device = desc.device;
    } else {
        qCDebug(lcToolUsb).nospace().noquote() << "Open device by adressing info";
        libusb_device **raw = nullptr;
        const ssize_t count = libusb_get_device_list(nullptr, &raw);
        if (count < 0) {
            rc = int(count);
            qCDebug(lcToolUsb).nospace().noquote()
                << "Can't get UBS device list: " << libusb_error_name(rc);
            return handle;
        }
        DeviceList list(raw);
        qCDebug(lcToolUsb).nospace().noquote() << "Found " << count << " devices. Start search...";
        for (ssize_t i = 0; i < count; ++i) {
            if (!device_addressing_compare(Device(list[i]), desc))
                continue;
            // Set before the open is tried, so a device that matched but would not open is not
            // reported as missing further down.
            device = Device(list[i]);
            libusb_device_handle *opened = nullptr;
            rc = libusb_open(device.get(), &opened);
            if (rc == LIBUSB_SUCCESS) {
                handle.reset(opened);
                qCDebug(lcToolUsb).nospace().noquote() << "Device found: id=" << i;
                break;
            }
            qCDebug(lcToolUsb).nospace().noquote()
                << "Can't open device: id=" << i << ", code=" << rc << ", " << libusb_error_name(rc)
                << ". Continue search...";
        }
    }

    // A search without a match leaves rc at LIBUSB_SUCCESS, so the code has to be set here.
    if (!device) {
        // Also every status poll of an unplugged device: the window says it
        // once, the terminal not at all.
        qCDebug(lcToolUsb) << "No device";
        rc = LIBUSB_ERROR_NO_DEVICE;
        return handle;
    }
    qCDebug(lcToolUsb).nospace().noquote() << "Device found. Opening...";
    // The handle is still null when the device came by reference, or when no match in the list
    // could be opened. In the second case the last match gets one more try, and the code of that
    // try is the one reported.
    if (!handle) {
        libusb_device_handle *opened = nullptr;
        rc = libusb_open(device.get(), &opened);
        if (rc != LIBUSB_SUCCESS) {
            qCDebug(lcToolUsb).nospace().noquote() << "Can't open device";
            return handle;
        }
        handle.reset(opened);
    }
    qCDebug(lcToolUsb).nospace().noquote() << "Device opened.";

    const int interface = desc.interfaceNumber;
    // Only a definite 1 leads to a detach; 0 means no driver is bound, and a negative code, as on
    // platforms without this call, is passed over. The detach result is not checked: the claim
    // below decides whether the open succeeds.
    if (libusb_kernel_driver_active(handle.get(), interface) == 1)
        libusb_detach_kernel_driver(handle.get(), interface);
    rc = libusb_claim_interface(handle.get(), interface);
    if (rc != LIBUSB_SUCCESS) {
        qCDebug(lcToolUsb) << "Error claim usb interface:" << rc;
        // The owner hands the interface back to the driver we took it from.
        handle.reset();
        // The deleter ran with an empty session, so the socket is freed by the guard on this
        // return, after the device has been closed.
        return handle;
    }
    // Moves the duty to free the socket from the guard to the handle, so it is freed once and not
    // before the handle goes.
    handle.get_deleter().session = session.handOver();
    return handle;
}

// The order matters: the interface must be released before the kernel driver can bind to it again,
// and both calls need the handle still open. The socket comes last, so a waiting init_device does
// not start while this handle still has the device.
void DeviceHandleDeleter::operator()(libusb_device_handle *handle) const
{
    if (!handle)
        return;
    libusb_release_interface(handle, interfaceNumber);
    libusb_attach_kernel_driver(handle, interfaceNumber);
    libusb_close(handle);
    if (!session.empty())
        releaseSession(session);
}

void deinit_device(libusb_device_handle *handle, const DeviceDescription &desc)
{
    // A raw handle was opened without the socket's session.
    DeviceHandleDeleter{desc.interfaceNumber, {}}(handle);
}

// Leaves the handle null, so a further call does nothing. Worker::update() relies on this when
// repairUpdate() has already closed the device and could not open it again.
void deinit_device(DeviceHandle &handle)
{
    handle.reset();
}

OpenFailure open_failure(int error)
{
    // No default: a libusb release with a new code makes the compiler ask.
    switch (static_cast<libusb_error>(error)) {
    case LIBUSB_ERROR_ACCESS:
        return OpenFailure::AccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return OpenFailure::DeviceGone;
    case LIBUSB_SUCCESS:
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_INTERRUPTED:
    case LIBUSB_ERROR_NO_MEM:
    case LIBUSB_ERROR_NOT_SUPPORTED:
    case LIBUSB_ERROR_OTHER:
        return OpenFailure::Other;
    }
    return OpenFailure::Other; // a code outside the enumeration
}

// accessText is used for a refused access alone; the caller puts its advice on permissions there,
// which would mislead for an unplugged or busy device.
QString open_failure_text(int error, const QString &accessText)
{
    const QString name = QString::fromUtf8(libusb_error_name(error));
    switch (open_failure(error)) {
    case OpenFailure::AccessDenied:
        return accessText;
    case OpenFailure::DeviceGone:
        return QCoreApplication::translate("usb", "The device is no longer connected (%1).")
            .arg(name);
    case OpenFailure::Other:
        return QCoreApplication::translate("usb", "Cannot open the device: %1")
            .arg(error_text(error));
    }
    return QCoreApplication::translate("usb", "Cannot open the device: %1").arg(error_text(error));
}

QString error_text(int error)
{
    // LIBUSB_ERROR_OTHER and codes outside the enumeration keep this sentence. QT_TRANSLATE_NOOP
    // only marks the text for the translation tools; the lookup happens once, at the return.
    const char *sentence = QT_TRANSLATE_NOOP("usb", "The USB transfer failed.");
    // No default: a libusb release with a new code makes the compiler ask.
    switch (static_cast<libusb_error>(error)) {
    case LIBUSB_SUCCESS:
        sentence = QT_TRANSLATE_NOOP("usb", "No error.");
        break;
    case LIBUSB_ERROR_IO:
        sentence = QT_TRANSLATE_NOOP("usb", "The USB connection failed.");
        break;
    case LIBUSB_ERROR_INVALID_PARAM:
        sentence = QT_TRANSLATE_NOOP("usb", "The request was not valid.");
        break;
    case LIBUSB_ERROR_ACCESS:
        sentence = QT_TRANSLATE_NOOP("usb", "The system refused access to the device.");
        break;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        sentence = QT_TRANSLATE_NOOP("usb", "The device was disconnected.");
        break;
    case LIBUSB_ERROR_BUSY:
        sentence = QT_TRANSLATE_NOOP("usb", "The device is in use by another program.");
        break;
    case LIBUSB_ERROR_TIMEOUT:
        sentence = QT_TRANSLATE_NOOP("usb", "The device did not answer in time.");
        break;
    case LIBUSB_ERROR_OVERFLOW:
        sentence = QT_TRANSLATE_NOOP("usb", "The device sent more data than expected.");
        break;
    case LIBUSB_ERROR_PIPE:
        sentence = QT_TRANSLATE_NOOP("usb", "The device refused the request.");
        break;
    case LIBUSB_ERROR_INTERRUPTED:
        sentence = QT_TRANSLATE_NOOP("usb", "The transfer was interrupted.");
        break;
    case LIBUSB_ERROR_NO_MEM:
        sentence = QT_TRANSLATE_NOOP("usb", "Out of memory.");
        break;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        sentence = QT_TRANSLATE_NOOP("usb", "The system does not support this request.");
        break;
    case LIBUSB_ERROR_OTHER:
        break;
    }
    // The symbolic name stays untranslated: LIBUSB_ERROR_TIMEOUT gives "The device did not answer
    // in time. (LIBUSB_ERROR_TIMEOUT)".
    return QStringLiteral("%1 (%2)").arg(QCoreApplication::translate("usb", sentence),
                                         QString::fromUtf8(libusb_error_name(error)));
}

QString access_help_text(const DeviceDescription &desc)
{
    // Without a product name the IDs stand in, as four hex digits each: 0x4b4 and 0xf3 become
    // "04b4:00f3".
    QString which = desc.productName.isEmpty() ? QStringLiteral("%1:%2")
                                                     .arg(desc.vendorId, 4, 16, QLatin1Char('0'))
                                                     .arg(desc.productId, 4, 16, QLatin1Char('0'))
                                               : desc.productName;
    if (!desc.serialNumber.isEmpty())
        which += QCoreApplication::translate("usb", ", serial %1").arg(desc.serialNumber);
    QStringList ports;
    for (uint8_t port : desc.portPath)
        ports << QString::number(port);
    // A port path of 2, 4 on bus 1 reads "on USB bus 1, port 2.4"; an empty path falls back to the
    // single port number.
    which +=
        QCoreApplication::translate("usb", " on USB bus %1, port %2")
            .arg(desc.busNumber)
            .arg(ports.isEmpty() ? QString::number(desc.portNumber) : ports.join(QLatin1Char('.')));
    return QCoreApplication::translate(
               "usb", "The system refused access to %1. On Linux the udev rule that comes with "
                      "the package (70-velmo.rules) gives the user at the desk access to the "
                      "device: install the package, then unplug the device and plug it in "
                      "again once.")
        .arg(which);
}

} // namespace usb

/*
 * Recognises a device by its ids and then by its behaviour. findProbe picks a table entry, whose
 * probe opens the device, reads its strings and fills the caller's description. Regular firmware
 * must also answer a vendor ping, while the repair states need only open and yield their
 * addressing. Wrappers in the table then adjust the mode or capabilities for some products. A
 * refused open is reported apart from other failures.
 */
#include "deviceprobe.h"

#include <cstring>

#include <QCoreApplication>
#include <QDebug>

#include "toollog.h"
#include "usbfunctions.h"

namespace {

constexpr uint8_t kPingRequest = 200;
constexpr unsigned kPingTimeoutMs = 1000;
constexpr int kStringBufferSize = 128;

// Closes the handle whichever way the probe returns. Copying is disabled because a second closer
// would close the same handle twice.
class HandleCloser
{
public:
    explicit HandleCloser(libusb_device_handle *handle) : m_handle(handle) {}
    ~HandleCloser() { libusb_close(m_handle); }
    HandleCloser(const HandleCloser &) = delete;
    HandleCloser &operator=(const HandleCloser &) = delete;

private:
    libusb_device_handle *m_handle;
};

// Index 0 means the device has no such string: with a fallback, no transfer is made and the
// fallback is returned, as it also is when a read fails. Without a fallback, a failure gives an
// empty string.
QString readAscii(libusb_device_handle *handle, uint8_t index, const char *fallback)
{
    char buffer[kStringBufferSize] = {};
    if (fallback)
        std::strncpy(buffer, fallback, sizeof(buffer) - 1);
    if (index != 0 || !fallback) {
        const int rc = libusb_get_string_descriptor_ascii(
            handle, index, reinterpret_cast<unsigned char *>(buffer), sizeof(buffer) - 1);
        // rc is the length read, at most 127, so the terminator fits in the 128 bytes. Reading
        // "AB12" over "FFFFFFFF" gives 4, and the text is cut there.
        if (rc >= 0)
            buffer[rc] = '\0';
        else if (!fallback)
            buffer[0] = '\0';
    }
    return QString::fromLatin1(buffer);
}

ProbeResult openFailure(int rc)
{
    // Any failure other than refused access, such as a device unplugged since it was listed,
    // becomes NotFound, which the scanner counts towards its second pass.
    return rc == LIBUSB_ERROR_ACCESS ? ProbeResult::AccessDenied : ProbeResult::NotFound;
}

// Shared by both repair probes; hard changes only the mode, its text and the log lines. No
// firmware version or capability is set here.
ProbeResult probeRepair(libusb_device *device, DeviceDescription &desc, bool hard)
{
    qCDebug(lcToolUsb) << (hard ? "Probe Hard" : "Probe Soft");
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0)
        return ProbeResult::NotFound;
    qCDebug(lcToolUsb) << "Product string id:" << descriptor.iProduct;
    qCDebug(lcToolUsb) << "Serial number string id:" << descriptor.iSerialNumber;

    libusb_device_handle *handle = nullptr;
    const int rc = libusb_open(device, &handle);
    if (rc != LIBUSB_SUCCESS) {
        if (hard)
            qCDebug(lcToolUsb).nospace()
                << "Can't open device: (" << rc << ")" << libusb_strerror(rc);
        else
            qCDebug(lcToolUsb) << "Can't open device:" << libusb_strerror(rc);
        return openFailure(rc);
    }
    HandleCloser closer(handle);

    const QString product = readAscii(handle, descriptor.iProduct, nullptr);
    const QString serial = readAscii(handle, descriptor.iSerialNumber, "FFFFFFFF");
    if (usb::device_adressing_fill(usb::Device(device), desc) < 0)
        return ProbeResult::NotFound;
    desc.interfaceNumber = 0;
    desc.mode = hard ? DeviceDescription::HardRepairMode : DeviceDescription::SoftRepairMode;
    desc.productName = product;
    desc.serialNumber = serial;
    desc.modeText = hard ? QCoreApplication::translate("DeviceScanner", "Hard Repair Mode")
                         : QCoreApplication::translate("DeviceScanner", "Soft Repair Mode");
    return ProbeResult::Found;
}

} // namespace

ProbeResult probeCaptureDevice(libusb_device *device, DeviceDescription &desc)
{
    qCDebug(lcToolUsb) << "Probe PELLAM3/WRESSA3/TOVRIN3";
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0)
        return ProbeResult::NotFound;
    qCDebug(lcToolUsb) << "Product string id:" << descriptor.iProduct;
    qCDebug(lcToolUsb) << "Serial number string id:" << descriptor.iSerialNumber;

    libusb_device_handle *handle = nullptr;
    const int openRc = libusb_open(device, &handle);
    if (openRc != LIBUSB_SUCCESS) {
        qCDebug(lcToolUsb) << "Can't open device:" << libusb_strerror(openRc);
        return openFailure(openRc);
    }
    HandleCloser closer(handle);

    const QString product = readAscii(handle, descriptor.iProduct, nullptr);
    const QString serial = readAscii(handle, descriptor.iSerialNumber, "FFFFFFFF");
    // The index is fixed at 3, while the two above come from the descriptor. If the read fails,
    // "0.0.0" starts with '0', which is not above '2', so the device gets no user modes.
    const QString version = readAscii(handle, 3, "0.0.0");

    constexpr int interface = 0;
    ProbeResult result = ProbeResult::NotFound;
    // Only a failed claim leads to the second attempt. Once the interface is claimed, the ping and
    // addressing results end the loop either way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // 1 means a kernel driver holds the interface, which would make the claim fail. 0 and
        // negative error codes skip the detach.
        if (libusb_kernel_driver_active(handle, interface) == 1)
            libusb_detach_kernel_driver(handle, interface);
        qCDebug(lcToolUsb) << "Claim interface:" << interface;
        const int claimRc = libusb_claim_interface(handle, interface);
        if (claimRc != LIBUSB_SUCCESS) {
            qCDebug(lcToolUsb) << "Error claim usb interface: " << claimRc;
            libusb_attach_kernel_driver(handle, interface);
            continue;
        }

        // Only the regular firmware answers; the byte itself means nothing here.
        unsigned char reply = 0;
        const int pingRc = libusb_control_transfer(
            handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
            kPingRequest, 0, 0, &reply, 1, kPingTimeoutMs);
        // The release comes first because the kernel driver can't bind again while this process
        // still holds the claim.
        libusb_release_interface(handle, interface);
        libusb_attach_kernel_driver(handle, interface);
        qCDebug(lcToolUsb) << "Ping device:" << pingRc;
        if (pingRc < 0)
            break;

        if (usb::device_adressing_fill(usb::Device(device), desc) < 0)
            break;
        desc.interfaceNumber = 0;
        desc.mode = DeviceDescription::RegularMode;
        desc.productName = product;
        desc.serialNumber = serial;
        desc.firmwareVersion = version;
        desc.modeText.clear();
        desc.capabilities.set(DeviceDescription::SettingsCapability);
        desc.capabilities.set(DeviceDescription::AspectRatioCapability);
        desc.capabilities.set(DeviceDescription::PerformanceModeCapability);
        // User modes came with firmware generation 3.
        if (!version.isEmpty() && version.at(0).unicode() > '2')
            desc.capabilities.set(DeviceDescription::UserModesCapability);
        result = ProbeResult::Found;
        break;
    }
    return result;
}

ProbeResult probeSoftRepair(libusb_device *device, DeviceDescription &desc)
{
    return probeRepair(device, desc, false);
}

ProbeResult probeHardRepair(libusb_device *device, DeviceDescription &desc)
{
    return probeRepair(device, desc, true);
}

const std::vector<ProbeEntry> &probeTable()
{
    static const std::vector<ProbeEntry> table = [] {
        // Wraps a probe so that after runs only on Found, once the probe has written its fields,
        // which lets a wrapper override them. Both functions are captured by copy, since the
        // locals here are gone when the table is used.
        auto then = [](ProbeFunction probe, std::function<void(DeviceDescription &)> after) {
            return [probe, after](libusb_device *device, DeviceDescription &desc) {
                const ProbeResult result = probe(device, desc);
                if (result == ProbeResult::Found)
                    after(desc);
                return result;
            };
        };
        auto flashable = [](DeviceDescription &d) {
            d.mode = DeviceDescription::FlashableRepairMode;
        };
        const ProbeFunction soft = probeSoftRepair;
        const ProbeFunction capture = probeCaptureDevice;
        // Puts FlashableRepairMode over the SoftRepairMode that probeSoftRepair wrote; modeText
        // keeps the soft repair wording.
        const ProbeFunction softFlashable = then(soft, flashable);
        return std::vector<ProbeEntry>{
            {0x2B77, 0x3601, capture},
            {0x2B77, 0x3600, soft},
            {0x2B77, 0x360F, softFlashable},
            {0x2B77, 0x3621,
             then(capture,
                  [](DeviceDescription &d) {
                      d.capabilities.set(DeviceDescription::AudioSelectorCapability);
                  })},
            {0x2B77, 0x3620, soft},
            {0x2B77, 0x362F, softFlashable},
            {0x2B77, 0x3631, capture},
            {0x2B77, 0x3630, soft},
            {0x2B77, 0x363F, softFlashable},
            {0x2B77, 0x3641, capture},
            {0x2B77, 0x3640, soft},
            {0x2B77, 0x364F, softFlashable},
            {0x2B77, 0x3661,
             then(capture,
                  [](DeviceDescription &d) {
                      // Clears a bit that probeCaptureDevice has just set, so it would have no
                      // effect if it ran before the probe.
                      d.capabilities.reset(DeviceDescription::AspectRatioCapability);
                  })},
            {0x2B77, 0x3660, soft},
            {0x2B77, 0x366F, softFlashable},
            {0x5555, 0x3601, capture},
            {0x04B4, 0x00F3, ProbeFunction(probeHardRepair)},
        };
    }();
    return table;
}

const ProbeEntry *findProbe(uint16_t vendorId, uint16_t productId)
{
    // The returned pointer aims into the static table, so it stays valid between scans.
    for (const ProbeEntry &entry : probeTable()) {
        if (entry.vendorId == vendorId && entry.productId == productId)
            return &entry;
    }
    return nullptr;
}

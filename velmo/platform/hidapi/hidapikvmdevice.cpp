#include "hidapikvmdevice.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <hidapi/hidapi.h>

#include "platform.h"

namespace {

constexpr int kOpenAttempts = 3;
constexpr std::chrono::milliseconds kAttemptPause{500};
constexpr int kFirmwareStringIndex = 3;
constexpr size_t kFirmwareStringCapacity = 256;
// Width, height (two bytes each) and flags: what the device writes over the
// id byte of a size request.
constexpr size_t kSizeRecordBytes = 5;

struct EnumerationFree
{
    void operator()(hid_device_info *list) const { hid_free_enumeration(list); }
};
using Enumeration = std::unique_ptr<hid_device_info, EnumerationFree>;

void sleepFully(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
}

// hidapi keeps its libusb context in one global: starting and ending it must
// not overlap when the last holder ends it on one thread while a new holder
// starts it on another.
std::mutex g_libraryMutex; // protects hidapi's global context (hid_init, hid_exit)

// hid_error's text, which is wide; the library's messages are ASCII.
std::string errorText(hid_device *handle)
{
    const wchar_t *text = hid_error(handle);
    if (!text)
        return "no error text";
    std::string narrow;
    for (; *text; ++text)
        narrow += (*text > 0 && *text < 0x80) ? char(*text) : '?';
    return narrow;
}

// A transfer that failed says which call and which report, so a user's log
// shows why a key or a click never reached the target.
void logTransferFailure(const char *call, hid_device *handle, KvmReportId id)
{
    std::cerr << call << " error, report " << unsigned(id) << ": " << errorText(handle) << "\n";
}

// hidapi closes what it tried before it returns, which sets errno anew: the
// cause is asked of the node itself, and otherwise of the library's text.
void logOpenFailure(const char *role, const KvmDeviceInfo &info)
{
    const KvmAccessRefusal refusal = kvm::probeAccess(info);
    if (refusal.error != 0)
        std::cerr << "Can't open HID " << role << " device " << refusal.node << ": error "
                  << refusal.error << ", " << std::strerror(refusal.error) << "\n";
    else
        std::cerr << "Can't open HID " << role << " device: " << errorText(nullptr) << "\n";
}

// hidapi-libusb 0.11 and later name an interface "<bus>-<port path>:<config>.
// <interface>" instead of the "bus:device:interface" text that discovery
// stores. Translate such a path through sysfs into the locator form, so both
// generations of the library find the device; empty when it is not one.
std::string locatorOfPath(const std::string &path)
{
    const size_t colon = path.find(':');
    const size_t dash = path.find('-');
    if (colon == std::string::npos || dash == std::string::npos || dash > colon)
        return {};
    const size_t dot = path.find('.', colon);
    if (dot == std::string::npos)
        return {};
    const std::string sysName = path.substr(0, colon);
    const std::string ifaceText = path.substr(dot + 1);
    if (ifaceText.empty() || ifaceText.find_first_not_of("0123456789") != std::string::npos)
        return {};
    unsigned bus = 0, devnum = 0;
    std::ifstream busFile("/sys/bus/usb/devices/" + sysName + "/busnum");
    std::ifstream devFile("/sys/bus/usb/devices/" + sysName + "/devnum");
    if (!(busFile >> bus) || !(devFile >> devnum))
        return {};
    char locator[32];
    std::snprintf(locator, sizeof(locator), "%04x:%04x:%02x", bus, devnum,
                  unsigned(std::strtoul(ifaceText.c_str(), nullptr, 10) & 0xff));
    return locator;
}

bool pathNames(const char *path, const std::string &translated, const std::string &locator)
{
    return std::strstr(path, locator.c_str()) || (!translated.empty() && translated == locator);
}

template <typename Report>
bool writeReport(hid_device *handle, KvmReportId id, const Report &report, uint8_t setFlags = 0)
{
    if (!handle)
        return false;
    auto wire = kvm::reportWire(id, report);
    wire[1] |= setFlags;
    if (hid_write(handle, wire.data(), wire.size()) < 0) {
        logTransferFailure("hid_write", handle, id);
        return false;
    }
    return true;
}

template <typename Report>
bool sendFeature(hid_device *handle, KvmReportId id, const Report &report)
{
    if (!handle)
        return false;
    auto wire = kvm::reportWire(id, report);
    if (hid_send_feature_report(handle, wire.data(), wire.size()) < 0) {
        logTransferFailure("hid_send_feature_report", handle, id);
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<HidApiSystem> HidApiSystem::start()
{
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    if (hid_init() < 0) {
        std::cerr << "hid_init error: " << errorText(nullptr) << "\n";
        return nullptr;
    }
    return std::shared_ptr<HidApiSystem>(new HidApiSystem);
}

HidApiSystem::~HidApiSystem()
{
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    hid_exit();
}

HidApiSubDevice::~HidApiSubDevice()
{
    if (keyboard)
        hid_close(keyboard);
    for (hid_device *h : {mouse, touch, feature}) {
        if (h && h != keyboard)
            hid_close(h);
    }
}

HidApiKvmDevice::HidApiKvmDevice(KvmDevice *parent, std::shared_ptr<KvmDeviceSystem> sys)
    : m_parent(parent), m_sys(std::move(sys))
{}

HidApiKvmDevice::~HidApiKvmDevice()
{
    // Handles first: when this holds the last reference to the library,
    // hid_exit must not pull libusb away from under open handles.
    m_hid.reset();
    m_sys.reset();
}

bool HidApiKvmDevice::doOpen(const KvmDeviceInfo &info, KvmVideoFormat & /*hint*/,
                             bool /*skipVideo*/)
{
    m_hid.reset();
    m_refusal = {};
    if (!m_sys) {
        // Without the library hid_enumerate would start a context no
        // holder ends.
        std::cerr << "HID library not started\n";
        return false;
    }
    // A node this user may not open is no device that comes a moment later:
    // say so at once instead of looking for it three times.
    m_refusal = kvm::probeAccess(info);
    if (m_refusal.error != 0) {
        std::cerr << "Can't open HID device " << m_refusal.node << ": error " << m_refusal.error
                  << ", " << std::strerror(m_refusal.error) << "\n";
        return false;
    }
    auto sub = std::make_unique<HidApiSubDevice>();

    for (int attempt = 1;; ++attempt) {
        Enumeration list(hid_enumerate(0, 0));
        if (!list) {
            std::clog << "Can't find device\n";
            return false;
        }

        const hid_device_info *keyboard = nullptr;
        const hid_device_info *mouse = nullptr;
        const hid_device_info *touch = nullptr;
        const hid_device_info *feature = nullptr;
        for (const hid_device_info *e = list.get(); e; e = e->next) {
            // A listing, not a failure: the log stream, which the viewer
            // keeps quiet unless asked.
            char line[512];
            std::snprintf(line, sizeof line,
                          "VID: 0x%04X PID: 0x%04X PATH: %s IFACE: %d USAGE_PAGE: 0x%04x "
                          "USAGE: 0x%04x\n",
                          e->vendor_id, e->product_id, e->path ? e->path : "", e->interface_number,
                          e->usage_page, e->usage);
            std::clog << line << std::flush;
            if (e->vendor_id != info.vid || e->product_id != info.pid || !e->path)
                continue;
            const std::string translated = locatorOfPath(e->path);
            if (pathNames(e->path, translated, info.keyboard))
                keyboard = e;
            if (pathNames(e->path, translated, info.mouse))
                mouse = e;
            if (pathNames(e->path, translated, info.touch))
                touch = e;
            if (pathNames(e->path, translated, info.feature))
                feature = e;
        }

        if (keyboard) {
            sub->keyboard = hid_open_path(keyboard->path);
            if (!sub->keyboard) {
                logOpenFailure("Keyboard", info);
                return false;
            }
            struct Role
            {
                const hid_device_info *entry;
                hid_device **handle;
                const char *name;
            };
            for (const Role &role :
                 {Role{mouse, &sub->mouse, "Mouse"}, Role{touch, &sub->touch, "Touch"},
                  Role{feature, &sub->feature, "Feature"}}) {
                if (role.entry == keyboard) {
                    *role.handle = sub->keyboard;
                } else if (role.entry) {
                    *role.handle = hid_open_path(role.entry->path);
                    if (!*role.handle) {
                        logOpenFailure(role.name, info);
                        return false; // sub closes what this call opened
                    }
                }
            }
        } else {
            sleepFully(kAttemptPause);
        }
        list.reset();

        if (sub->keyboard) {
            std::clog << "KVM HID interface opened\n";
            m_hid = std::move(sub);
            return true;
        }
        if (attempt == kOpenAttempts) {
            std::cerr << "HID Device not found\n";
            return false;
        }
    }
}

bool HidApiKvmDevice::doSendKeyboardReport(const KvmKeyboardReport &report)
{
    return m_hid && writeReport(m_hid->keyboard, KVM_KEYBOARD_REPORT_ID, report);
}

bool HidApiKvmDevice::doSendMouseReport(const KvmMouseReport &report)
{
    return m_hid && writeReport(m_hid->mouse, KVM_MOUSE_REPORT_ID, report);
}

bool HidApiKvmDevice::doSendTouchReport(const KvmTouchReport &report)
{
    // The device drops touch reports whose in-range bit is clear.
    constexpr uint8_t kInRange = 0x02;
    return m_hid && writeReport(m_hid->touch, KVM_TOUCH_REPORT_ID, report, kInRange);
}

bool HidApiKvmDevice::doGetSizeReport(KvmInputScreenResolutionReport &report)
{
    if (!m_hid || !m_hid->feature)
        return false;
    report.width = 0;
    report.height = 0;
    uint8_t buf[6] = {KVM_INPUT_SCREEN_RESOLUTION_REPORT_ID, 0, 0, 0, 0, 0};
    const int got = hid_get_feature_report(m_hid->feature, buf, sizeof(buf));
    if (got < 0) {
        logTransferFailure("hid_get_feature_report", m_hid->feature,
                           KVM_INPUT_SCREEN_RESOLUTION_REPORT_ID);
        report.flags = 0;
        return false;
    }
    // A reply without the whole record leaves the request's own bytes (the
    // report id first) where the width would be: it is no resolution.
    if (size_t(got) < kSizeRecordBytes) {
        std::cerr << "Short input resolution report: " << got << " of " << kSizeRecordBytes
                  << " bytes\n";
        report.flags = 0;
        return false;
    }
    // The device answers with the record alone, over the id byte.
    report.width = uint16_t(buf[0] | (buf[1] << 8));
    report.height = uint16_t(buf[2] | (buf[3] << 8));
    report.flags = buf[4];
    return true;
}

bool HidApiKvmDevice::doSendTouchTypeReport(const KvmTouchTypeReport &report)
{
    return m_hid && sendFeature(m_hid->feature, KVM_TOUCH_TYPE_REPORT_ID, report);
}

bool HidApiKvmDevice::doSendReenumerateSlaveReport()
{
    return m_hid &&
           sendFeature(m_hid->feature, KVM_REENUMERATE_SLAVE_REPORT_ID, KvmReenumerateReport{0});
}

bool HidApiKvmDevice::doGetFirmwareVersion(std::string &version)
{
    if (!m_hid || !m_hid->keyboard)
        return false;
    wchar_t text[kFirmwareStringCapacity] = {};
    if (hid_get_indexed_string(m_hid->keyboard, kFirmwareStringIndex, text,
                               kFirmwareStringCapacity) < 0) {
        std::cerr << "Can't request String Descriptor\n";
        return false;
    }
    for (size_t i = 0; i < kFirmwareStringCapacity && text[i]; ++i)
        version += char(text[i] & 0xff);
    std::clog << "Firmware version: " << version << "\n";
    return true;
}

bool HidApiKvmDevice::doDiscardVideoFrame() const
{
    return m_parent ? m_parent->discardVideoFrame() : false;
}

bool HidApiKvmDevice::doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame,
                                      uint64_t viewportWidth, uint64_t viewportHeight) const
{
    return m_parent ? m_parent->getVideoFrame(frame, viewportWidth, viewportHeight, originalFrame)
                    : false;
}

// The HID function of the device through hidapi (libusb variant): keyboard,
// mouse and touch output reports, the feature reports and the firmware
// version string.
//
// Threads: worker thread only. The handles are never shared with the video
// thread; doGetVideoFrame only forwards to the parent.
#pragma once

#include <memory>
#include <string>

#include "kvmdevice.h"

struct hid_device_;
typedef struct hid_device_ hid_device;

// Holds hidapi's global initialisation (hid_init / hid_exit) while any device
// object needs it. Thread-safe: start() and the destructor may run on any
// thread.
class HidApiSystem : public KvmDeviceSystem
{
public:
    // Starts the library; null, with the reason on the error stream, when
    // hid_init fails.
    static std::shared_ptr<HidApiSystem> start();
    ~HidApiSystem() override;

    HidApiSystem(const HidApiSystem &) = delete;
    HidApiSystem &operator=(const HidApiSystem &) = delete;

private:
    HidApiSystem() = default;
};

// The open handles, one per report role. Roles may share the keyboard's
// handle; the destructor closes each distinct handle once.
struct HidApiSubDevice
{
    HidApiSubDevice() = default;
    ~HidApiSubDevice();
    HidApiSubDevice(const HidApiSubDevice &) = delete;
    HidApiSubDevice &operator=(const HidApiSubDevice &) = delete;

    hid_device *keyboard = nullptr;
    hid_device *mouse = nullptr;
    hid_device *touch = nullptr;
    hid_device *feature = nullptr;
};

class HidApiKvmDevice : public KvmDevice
{
public:
    HidApiKvmDevice(KvmDevice *parent, std::shared_ptr<KvmDeviceSystem> sys);
    ~HidApiKvmDevice() override;

protected:
    bool doOpen(const KvmDeviceInfo &info, KvmVideoFormat &hint, bool skipVideo) override;
    bool doSendKeyboardReport(const KvmKeyboardReport &report) override;
    bool doSendMouseReport(const KvmMouseReport &report) override;
    bool doSendTouchReport(const KvmTouchReport &report) override;
    bool doGetSizeReport(KvmInputScreenResolutionReport &report) override;
    bool doSendTouchTypeReport(const KvmTouchTypeReport &report) override;
    bool doSendReenumerateSlaveReport() override;
    bool doGetFirmwareVersion(std::string &version) override;
    KvmAccessRefusal doAccessRefusal() const override { return m_refusal; }
    bool doDiscardVideoFrame() const override;
    bool doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame, uint64_t viewportWidth,
                         uint64_t viewportHeight) const override;

private:
    KvmDevice *const m_parent;
    std::unique_ptr<HidApiSubDevice> m_hid;
    std::shared_ptr<KvmDeviceSystem> m_sys; // null when the library did not start
    KvmAccessRefusal m_refusal;             // of the last open
};

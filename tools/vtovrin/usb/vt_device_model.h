// The device behind the usbfs node: descriptors, standard, HID class and
// vendor requests, and the interrupt OUT endpoints. Pure C++ with no system
// calls, so its rules can be tested apart from usbfs.
//
// Thread-safe: the usbfs handler thread feeds it while a test reads what it
// recorded; one mutex guards everything, and no call waits for anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vt_device_spec.h"
#include "vt_flash_session.h"
#include "vt_state.h"

namespace vt {

using Clock = std::chrono::steady_clock;

struct SetupPacket
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

struct InterfaceInfo
{
    uint8_t number;
    uint8_t cls, subclass, protocol;
    std::string driver;                      // kernel driver bound at plug time; empty: none
    uint8_t inEndpoint = 0, outEndpoint = 0; // HID interrupt endpoints
};

enum class HidReportKind
{
    Output,
    Feature
};

struct HidReportRecord
{
    Clock::time_point time;
    uint8_t interfaceNumber;
    HidReportKind kind;
    std::vector<uint8_t> bytes; // report id first
};

struct VendorRequestRecord
{
    Clock::time_point time;
    SetupPacket setup;
    std::vector<uint8_t> data; // OUT: what the host sent; IN: what the device answered
    bool stalled;
};

struct FlashRecord
{
    std::vector<uint8_t> fx3;
    bool fx3Complete = false;
    std::vector<uint8_t> fpgaHeader; // 12-byte header block, when one was sent
    std::vector<uint8_t> fpga;
    std::optional<uint32_t> fpgaCrc;
    bool fpgaComplete = false;
    std::vector<uint8_t> edid;
    bool edidComplete = false;
    std::map<uint32_t, uint8_t> ram;    // RAM image bytes by address
    std::optional<uint32_t> entryPoint; // set when the RAM image was started
};

class DeviceModel
{
public:
    explicit DeviceModel(DeviceSpec spec);

    DeviceSpec spec() const;
    // Changes identity, as the device does after its RAM image starts.
    void reidentify(const DeviceSpec &spec);

    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configDescriptor() const;
    std::vector<uint8_t> reportDescriptor() const;
    std::vector<InterfaceInfo> interfaces() const;

    // One control transfer. OUT data comes in `data`; IN answers are
    // written to `data` (at most wLength bytes). False: the request stalls.
    bool control(const SetupPacket &setup, std::vector<uint8_t> &data);
    // One transfer on an interrupt OUT endpoint; false: no such endpoint.
    bool interruptOut(uint8_t endpoint, const std::vector<uint8_t> &data);
    bool isInterruptIn(uint8_t endpoint) const;

    // The target's signal as feature report 3 and request 178 report it.
    void setSignal(uint16_t width, uint16_t height, uint8_t flags);
    uint64_t signal() const;
    void setFaults(const DeviceFaults &faults);
    // How a vendor request ends on the bus before the device sees it: 0, or
    // a URB status such as -ETIMEDOUT or -EPROTO.
    int busFault(const SetupPacket &setup) const;
    // How long one control transfer takes on the bus.
    std::chrono::microseconds latency() const;
    // Where HID input is mirrored for the video half; may be null.
    void setSharedState(SharedState *state);

    std::vector<HidReportRecord> hidReports() const;
    std::vector<VendorRequestRecord> vendorRequests() const;
    FlashRecord flashed() const;
    // What the keyboard typed on the target (US layout), also after unplug.
    std::string typedText() const;
    uint8_t settingsFlags() const;
    uint8_t touchType() const;
    int reenumerations() const;

    // Called (outside the lock) when the RAM image is started at its entry point.
    std::function<void(uint32_t entryPoint)> onRamStart;

private:
    bool standardRequest(const SetupPacket &s, std::vector<uint8_t> &data);
    bool hidRequest(const SetupPacket &s, std::vector<uint8_t> &data);
    bool vendorRequest(const SetupPacket &s, std::vector<uint8_t> &data, bool &started);
    bool ramRequest(const SetupPacket &s, std::vector<uint8_t> &data, bool &started);
    // `flashing`: this identity may open a flash session.
    bool flashRequest(FlashSession &part, const SetupPacket &s, std::vector<uint8_t> &data,
                      bool flashing);
    bool flashStatus(const FlashSession &part, std::vector<uint8_t> &data) const;
    std::vector<uint8_t> stringDescriptor(uint8_t index) const;
    std::vector<uint8_t> deviceDescriptorLocked() const;
    std::vector<uint8_t> configDescriptorLocked() const;
    const InterfaceInfo *hidInterface(uint8_t number) const;
    void recordHid(uint8_t iface, HidReportKind kind, const std::vector<uint8_t> &bytes);
    void applyToState(const std::vector<uint8_t> &report);

    // Protects every member below.
    mutable std::mutex m_mutex;
    DeviceSpec m_spec;
    std::vector<InterfaceInfo> m_interfaces;
    uint64_t m_signal;
    SharedState *m_state = nullptr;

    uint8_t m_flags = 0x06;
    uint8_t m_userModes[3][5];
    uint8_t m_touchType = 0;
    int m_reenumerations = 0;
    std::vector<uint8_t> m_lastKeys;
    std::string m_text; // at most kTextCapacity characters, as the shared state holds
    int32_t m_pointerX = 0, m_pointerY = 0;

    FlashSession m_fx3, m_fpga, m_edid;
    // Image blocks since an FX3 or FPGA session last started, whichever
    // part they went to: the hold fault counts them.
    int m_sessionBlocks = 0;
    std::map<uint32_t, uint8_t> m_ram;    // RAM image bytes by address
    std::optional<uint32_t> m_entryPoint; // set when the RAM image was started
    std::vector<HidReportRecord> m_hidReports;
    std::vector<VendorRequestRecord> m_vendorRequests;
};

// Keyboard modifier bits: left and right Shift; left and right Ctrl, Alt and GUI.
constexpr uint8_t kShiftModifiers = 0x22;
constexpr uint8_t kShortcutModifiers = 0xDD;

// The character a HID keyboard usage types on a US layout with the
// modifier byte of its report; 0 for none, also while Ctrl, Alt or GUI is
// held.
char usageToAscii(uint8_t usage, uint8_t modifiers);

} // namespace vt

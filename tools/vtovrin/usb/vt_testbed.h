// A testbed of virtual Tovrin 3 devices (and their relatives) at the
// operating-system boundary: sysfs through umockdev, usbfs through our own
// ioctl handler, and one shared-state file per video node for the V4L2
// preload half.
//
// The program that talks to the devices must run with
// libumockdev-preload.so.0 in LD_PRELOAD and UMOCKDEV_DIR pointing at root();
// the testbed itself needs neither, so it can live in the test process (which
// then also needs the preload) or in velmo-sim.
//
// Thread-safe: every public call may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vt_device_model.h"
#include "vt_device_spec.h"
#include "vt_state.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace vt {

class UsbfsNode;

class Testbed
{
public:
    Testbed(); // throws std::runtime_error when umockdev cannot make a testbed
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // True when this process itself runs under umockdev's preload library,
    // so it can talk to the devices it plugs (always, in kernel mode).
    static bool preloadActive();
    // VTOVRIN_KERNEL=1: devices are real USB gadgets on dummy_hcd (see
    // vt_gadget.h) met through the kernel's own usbfs, usbhid and sysfs, with
    // no umockdev; root() is empty. Such a device has no video, its HID
    // interface is number 1, it reads back its serial as its version text,
    // and bindHid() has nothing to bind.
    static bool kernelMode();

    std::string root() const;         // UMOCKDEV_DIR
    int plug(const DeviceSpec &spec); // returns a handle; -1 on failure
    void unplug(int handle);
    // The HID function comes up late: binds usbhid to a HID interface plugged
    // unbound (hidBound false), or adds the HID interface to a device
    // plugged without one. False when there was nothing to do.
    bool bindHid(int handle);
    bool plugged(int handle) const;

    SharedState *state(int handle);          // null when the device has no video
    std::string videoNode(int handle) const; // "/dev/video0"; empty without video
    // Every node of the device in creation order; only the first is a capture
    // node with a state file. With two nodes, sysfs lists them in the
    // directory's order (hash order on ext4), which is what discovery sees.
    std::vector<std::string> videoNodes(int handle) const;
    std::string sysPath(int handle) const; // "/sys/devices/usb3/3-2"
    std::string sysName(int handle) const; // "3-2"
    uint8_t devnum(int handle) const;
    DeviceSpec spec(int handle) const; // the current identity
    int clients(int handle) const;     // descriptors open on the device's usbfs node
    std::vector<int> handles() const;

    // The target's signal (feature report 3, request 178, the video half).
    void setSignal(int handle, uint16_t width, uint16_t height, uint8_t flags = 0);
    // Timings and faults of a plugged device; they last across re-enumeration.
    void setFaults(int handle, const DeviceFaults &faults);
    DeviceFaults faults(int handle) const;

    // What the device received.
    std::vector<HidReportRecord> hidReports(int handle) const;
    std::vector<VendorRequestRecord> vendorRequests(int handle) const;
    FlashRecord flashed(int handle) const;
    std::string typedText(int handle) const;
    uint8_t settingsFlags(int handle) const;
    uint8_t touchType(int handle) const;
    int reenumerations(int handle) const;

    // Polls `done` until it is true or the timeout passes; true when it held.
    static bool waitFor(const std::function<bool()> &done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct Device;

    void sendUevent(const char *sysPath, const char *action);
    void plugLocked(Device &d);
    void plugKernel(Device &d);
    void unplugLocked(Device &d);
    std::string addInterface(Device &d, const InterfaceInfo &i);
    void bindDriver(Device &d, const std::string &ifPath, const std::string &driver);
    std::string ensureHub(uint8_t bus, const std::string &port);
    std::string addDevice(const char *subsystem, const std::string &name,
                          const std::vector<std::string> &attributes,
                          const std::vector<std::string> &properties);
    void link(const std::string &from, const std::string &to);
    uint8_t nextDevnum(uint8_t bus);
    void ramStarted(int handle);
    void runDeferred();
    Device *find(int handle);
    const Device *find(int handle) const;

    UMockdevTestbed *m_testbed = nullptr;
    std::string m_root;

    // Protects the device table, the hubs and the counters.
    mutable std::recursive_mutex m_mutex;
    std::map<int, std::unique_ptr<Device>> m_devices;
    std::map<std::string, std::string> m_hubs; // sysfs name -> sysfs path
    std::map<uint8_t, int> m_lastDevnum;
    int m_nextHandle = 1;
    int m_nextVideo = 0;
    // Nodes of unplugged devices keep answering ENODEV to descriptors still open.
    std::vector<std::unique_ptr<UsbfsNode>> m_deadNodes;
    std::vector<std::string> m_udcs; // kernel mode: the UDCs, one per device

    // Work that must not run in umockdev's handler thread (re-enumeration).
    std::mutex m_deferredMutex; // protects m_deferred and m_stop
    std::condition_variable m_deferredCv;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> m_deferred;
    bool m_stop = false;
    std::thread m_worker;
};

} // namespace vt

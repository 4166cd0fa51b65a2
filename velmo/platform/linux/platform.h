// Platform entry of the device layer on Linux: discovery through sysfs and the
// factory of device objects.
//
// Threads: scan() and read_uevent() keep no state; they may run on any thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvmdevice.h"
#include "kvmsystem.h"

namespace kvm {

// Lists the attached supported devices, in the order the UVC driver directory
// lists them. Never fails: problems go to the error stream and the affected
// device is left out.
std::deque<KvmDeviceInfo> scan();

// The HID library for the whole process, shared by every device object.
// It starts when the first holder asks for it, never during static
// initialisation: there a failed start could make nothing fail, and the
// library's USB context would date from before main (a test's virtual bus,
// for one, did not exist yet). It ends when the last holder lets go, and the
// next holder starts it afresh.
//
// Thread-safe.
class SharedSystem
{
public:
    // The running instance, started now when nothing holds it; null when the
    // library cannot start (the reason is on the error stream).
    std::shared_ptr<KvmDeviceSystem> get();
    operator std::shared_ptr<KvmDeviceSystem>() { return get(); }

    // Holders of the running instance; 0 while the library is not running.
    long use_count() const;

private:
    mutable std::mutex m_mutex; // protects m_instance
    std::weak_ptr<KvmDeviceSystem> m_instance;
};

extern SharedSystem sys;

// A new, closed device object; open it with a record from scan().
std::unique_ptr<KvmDevice> create();

// Whether this user may open the device's USB node (/dev/bus/usb/BBB/DDD,
// from its HID locator) for reading and writing, as the HID library must:
// the node and the open's errno when refused, error 0 when it opens or the
// record names no node. Cheap enough for every scan; any thread.
KvmAccessRefusal probeAccess(const KvmDeviceInfo &info);

} // namespace kvm

// Reads a sysfs uevent file into KEY -> VALUE; empty when it cannot be opened.
std::map<std::string, std::string> read_uevent(const std::string &path);

// Platform entry of the device layer on Linux: discovery through sysfs and the
// factory of device objects.
//
// Threads: scan() and read_uevent() keep no state; they may run on any thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "kvmsystem.h"

class KvmDevice;

namespace kvm {

// Lists the attached supported devices, in the order the UVC driver directory
// lists them. Never fails: problems go to the error stream and the affected
// device is left out.
std::deque<KvmDeviceInfo> scan();

// The HID library for the whole process: made before main runs, released
// after it returns and after the last device object made by create().
extern std::shared_ptr<KvmDeviceSystem> sys;

// A new, closed device object; open it with a record from scan().
std::unique_ptr<KvmDevice> create();

} // namespace kvm

// Reads a sysfs uevent file into KEY -> VALUE; empty when it cannot be opened.
std::map<std::string, std::string> read_uevent(const std::string &path);

// Platform entry of the device layer on Linux: discovery through sysfs and the
// factory of device objects.
//
// Threads: scan() and read_uevent() keep no state; they may run on any thread.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "kvmsystem.h"

namespace kvm {

// Lists the attached supported devices, in the order the UVC driver directory
// lists them. Never fails: problems go to the error stream and the affected
// device is left out.
std::deque<KvmDeviceInfo> scan();

} // namespace kvm

// Reads a sysfs uevent file into KEY -> VALUE; empty when it cannot be opened.
std::map<std::string, std::string> read_uevent(const std::string &path);

// What a virtual device is: its identity, its USB layout and the faults it
// shows. Plain values, so a test or velmo-sim can build any mix of devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vt_state.h"

namespace vt {

constexpr uint16_t kVendor = 0x2B77;
constexpr uint16_t kTovrin3 = 0x3661;
constexpr uint16_t kBootLoaderVendor = 0x04B4;
constexpr uint16_t kBootLoaderProduct = 0x00F3;

// How a product id behaves on interface 0.
enum class Personality
{
    Regular,    // regular firmware: ping, configuration and flashing requests
    SoftRepair, // repair image: RAM load and flashing, no ping outside a flash session
    BootLoader, // FX3 boot loader: RAM load only
    Foreign,    // someone else's device: every vendor request stalls
};

// Timings and faults of a device: set when it is plugged, changeable while it
// is (velmo-sim ctl, Testbed::setFaults).
struct DeviceFaults
{
    // Timing, in wall-clock time as the device's flash and bus take it.
    int eraseMs = 3000;  // a flash session start erases: status busy this long
    int programUs = 200; // each flash block programs: status busy this long
    int latencyUs = 150; // every control transfer takes this long on the bus

    // Faults on demand.
    bool statusNeverReady = false; // flash status never answers ready
    int holdAfterBlocks = -1;      // flash status stays busy once this many blocks came in
    int stallRequest = -1;         // this vendor bRequest always stalls (-EPIPE)
    int timeoutRequest = -1;       // this vendor bRequest ends with -ETIMEDOUT (no answer)
    int protocolRequest = -1;      // this vendor bRequest ends with -EPROTO (bus error)
    bool unplugOnOpen = false;     // the device leaves while a program opens it
    int stallUserMode = -1;        // request 179 for this user mode (wIndex) stalls
    // The target's frame rate as request 178 reports it, in thousandths of a
    // hertz (59940: a 59.94 Hz source).
    uint32_t signalMilliHz = 60000;
    int sizeReplyBytes = -1; // feature report 3 answers only this many bytes (-1: all 5)
};

struct DeviceSpec
{
    uint16_t vid = kVendor, pid = kTovrin3;
    std::string manufacturer = "Corvane";
    std::string product = "Tovrin3 KVM"; // sysfs "product" and string descriptor 2
    std::optional<std::string> serial =
        "A1B2C3D4";                        // nullopt: no serial (no sysfs file, iSerialNumber 0)
    std::string firmwareVersion = "3.2.1"; // string descriptor 3
    uint8_t bus = 3;
    std::string port = "2";         // sysfs name "<bus>-<port>", e.g. 3-2 or 3-1.4
    bool video = true;              // UVC pair bound to uvcvideo with video4linux/videoN
    int videoNodes = 1;             // 2: a capture node and a second (metadata) node
    int hidInterfaces = 1;          // 0: no HID interface; 2: two HID-class interfaces
    uint8_t hidInterfaceNumber = 3; // bInterfaceNumber of the first HID interface
    bool hidBound = true;           // false: HID interface present but with no driver in uevent
    VideoProfile profile = VideoProfile::Standard;
    bool motion = false; // the target shows a picture that changes everywhere
    // Identity after a started RAM image, at the same bus and port path; a
    // soft repair identity comes back as its own product's 0x...F id.
    uint16_t repairPid = 0x366F;

    // Opening the usbfs node fails with EACCES, also for root.
    bool accessDenied = false;
    // Timings and faults that can also change while the device is plugged.
    DeviceFaults faults;
};

Personality personalityOf(uint16_t vid, uint16_t pid);

// Ready-made identities.
DeviceSpec tovrin3Spec();
DeviceSpec repairSpec(uint16_t pid = 0x366F); // soft repair identity of the Tovrin 3
DeviceSpec bootLoaderSpec();
DeviceSpec productSpec(uint16_t vid, uint16_t pid); // another product of the probe table
DeviceSpec foreignSpec();                           // a webcam of another vendor, bound to uvcvideo

} // namespace vt

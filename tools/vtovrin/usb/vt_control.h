// The control channel of a testbed: a unix stream socket at
// <root>/vtovrin/control through which a test, a script or a person changes
// the devices at run time and reads what they received. One command per
// line; the answer is zero or more lines followed by "ok ..." or "error ...".
//
//   help                          this list
//   list                          handles, identities, port paths, video nodes
//   plug [SPEC]                   plugs a device (SPEC as parseDeviceSpec), "ok <handle>"
//   unplug H
//   bindhid H                     the HID function comes up late (Testbed::bindHid)
//   signal H WxH [FLAGS]          target signal; 0x0 is no signal
//   faults H [erase=MS] [program=US] [latency=US] [neverready=0|1] [hold=BLOCKS]
//            [stall=REQ] [timeout=REQ] [proto=REQ] [goneonopen=0|1] [sizereply=N]
//                                 timings and faults (-1: off)
//   video H errorbuffers=N maxbuffers=N padstride=N shortbuffers=N profile=N
//                                 V4L2 node faults: error-flagged buffers, a buffer
//                                 limit, padded rows (from the next format set),
//                                 half-filled buffers, the offered modes
//   reports H [clock]             HID reports: "<ms> <iface> output|feature <hex>"; with
//                                 clock the first column is the usbfs submit time in
//                                 nanoseconds of CLOCK_MONOTONIC instead of milliseconds
//                                 since the server started
//   requests H                    vendor requests:
//                                 "<ms> <type> <req> <value> <index> <hex> [stall]"
//   flashed H                     "fx3|fpga|edid <bytes> <complete>", "ram <bytes> <entry>"
//   text H                        what was typed on the target
//
// Thread: the server runs its own thread; the testbed is thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "vt_device_spec.h"

namespace vt {

class Testbed;

// Parses "tovrin3|repair|bootloader|foreign|product[,key=value...]" with
// the keys vid, pid, repairpid, bus, port, serial (none: no serial),
// product, firmware, video, nodes, hid, hidif, hidbound, profile, denied and
// the fault keys of the "faults" command (erase, program, latency, neverready,
// hold, stall, timeout, proto, goneonopen, sizereply). Numbers take C prefixes (0x...). False with
// `error` set on anything unknown.
bool parseDeviceSpec(const std::string &text, DeviceSpec &spec, std::string &error);

class ControlServer
{
public:
    explicit ControlServer(Testbed &testbed);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    bool start(); // false when the socket cannot be made
    std::string path() const { return m_path; }

    // Runs one command and returns its answer (also used by the socket).
    std::string execute(const std::string &line);

private:
    void run();
    void serve(int fd);

    Testbed &m_testbed;
    std::string m_path;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// Sends one command to the control socket of a testbed root; returns the
// answer, or "error ..." when the socket does not answer.
std::string controlRequest(const std::string &root, const std::string &command);

} // namespace vt

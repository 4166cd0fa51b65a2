// The control channel of a testbed: a unix stream socket at
// <root>/vtovrin/control through which a test, a script or a person changes
// the devices at run time and reads what they received. One command per
// line; the answer is zero or more lines followed by "ok ..." or "error ...".
// controlHelp() is the list of commands and what their answers' columns mean
// ('velmo-sim ctl help'). Commands that change a device fail on one that is
// unplugged; those that read back what it received still answer.
//
// Thread: the server runs its own thread; the testbed is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vt_device_spec.h"

namespace vt {

class Testbed;

// Parses "tovrin3|repair|bootloader|foreign|product[,key=value...]" with
// the keys vid, pid, repairpid, bus, port, serial (none: no serial),
// product, firmware, video, nodes, hid, hidif, hidbound, profile, motion, denied and
// the fault keys of the "faults" command (erase, program, latency, neverready,
// hold, stall, timeout, proto, goneonopen, sizereply). Numbers take C prefixes (0x...). False with
// `error` set on anything unknown.
bool parseDeviceSpec(const std::string &text, DeviceSpec &spec, std::string &error);

// The target signals a Tovrin 3 takes: from the smallest PC mode to the
// largest frame its capture modes offer (3840x2160), at refresh rates up to
// the fastest frame interval it can deliver (60 Hz).
constexpr long kSignalMinWidth = 320;
constexpr long kSignalMinHeight = 200;
constexpr long kSignalMaxWidth = 3840;
constexpr long kSignalMaxHeight = 2160;
constexpr long kSignalMinMilliHz = 23000;
constexpr long kSignalMaxMilliHz = 60000;

struct SignalSpec
{
    uint16_t width = 0; // 0x0: no signal
    uint16_t height = 0;
    std::optional<uint32_t> milliHz; // refresh rate, when one was given
};

// Parses "WxH" or "WxH@HZ" (velmo-sim --signal, the signal command). False
// with `error` saying what is wrong for anything the device cannot take.
bool parseSignal(const std::string &text, SignalSpec &signal, std::string &error);

// The help text of the control channel, without its closing "ok".
const char *controlHelp();
// Every command word the channel knows.
std::vector<std::string> controlCommands();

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
    // The poll events of `fd` once it has one; -1 when the server is
    // stopping (or poll fails), which ends every wait at once.
    int waitOn(int fd) const;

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

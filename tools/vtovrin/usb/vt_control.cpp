/*
 * Turns text into device and signal settings, and serves a line-based command protocol on a Unix
 * stream socket that drives the testbed. start() opens the socket and launches one thread; run()
 * accepts a client there, serve() cuts its bytes into lines, and execute() checks each line
 * against a command table before it touches the testbed. Each blocking wait of that thread goes
 * through waitOn(), which also watches a pipe the destructor writes to, so shutdown works even
 * with a client connected. controlRequest() is the client end: it sends one command and reads
 * until the closing "ok" or "error" line that execute() puts on its answers.
 */
#include "vt_control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "vt_testbed.h"

namespace vt {

namespace {

// Every character of separators splits on its own, and runs of them count as one, so no part is
// ever empty: "a,, b" with ", " gives "a" and "b".
std::vector<std::string> split(const std::string &text, const char *separators)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            parts.push_back(text.substr(pos, end - pos));
        // When the last part reached the end of the text this is size + 1, which ends the loop as
        // well.
        pos = end + 1;
    }
    return parts;
}

// The entry of a table of named entries with that name; null for none.
template <typename Entry, std::size_t N>
const Entry *findByName(const Entry (&table)[N], const std::string &name)
{
    for (const Entry &entry : table) {
        if (name == entry.name)
            return &entry;
    }
    return nullptr;
}

// Succeeds only when the whole string is one number that fits a long. Base 0 takes hex and octal
// too: "0x10" is 16 and "010" is 8, while "12ms" fails on its tail. After a failure out may have
// been overwritten, so callers must look at the result first.
bool toNumber(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale value would make
    // a good number fail.
    errno = 0;
    out = std::strtol(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// Two lowercase digits per byte without gaps. An empty list becomes "-", so that the column stays
// present in the space-separated answer lines.
std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    // Two digits and the terminating null.
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// Whole milliseconds; the cast drops the fraction, so 1.9 ms gives 1.
long millisSince(Clock::time_point start, Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

// Zero point of the times in the "reports" and "requests" answers. It is set while the program's
// static objects are initialised, not when a ControlServer starts, so all servers in one process
// share it.
const Clock::time_point kServerStart = Clock::now();

// Must list the same keys as the branches of setFault(). A key missing here is answered as
// unknown; one missing there is answered as a bad value.
const char *const kFaultKeys[] = {"erase", "program", "latency", "neverready", "hold",
                                  "stall", "timeout", "proto",   "goneonopen", "sizereply"};

bool isFaultKey(const std::string &key)
{
    return std::find(std::begin(kFaultKeys), std::end(kFaultKeys), key) != std::end(kFaultKeys);
}

// False when the value is out of range for the key.
bool setFault(DeviceFaults &f, const std::string &key, long n)
{
    // The range test is part of each branch condition, so a known key with a bad value falls
    // through to the final else and leaves f untouched. The keys that take -1 use it for "off",
    // which is why their range starts below zero.
    auto in = [n](long lo, long hi) { return n >= lo && n <= hi; };
    if (key == "erase" && in(0, 3600000))
        f.eraseMs = int(n);
    else if (key == "program" && in(0, 60000000))
        f.programUs = int(n);
    else if (key == "latency" && in(0, 60000000))
        f.latencyUs = int(n);
    else if (key == "neverready" && in(0, 1))
        f.statusNeverReady = n != 0;
    else if (key == "hold" && in(-1, 1000000))
        f.holdAfterBlocks = int(n);
    else if (key == "stall" && in(-1, 255))
        f.stallRequest = int(n);
    else if (key == "timeout" && in(-1, 255))
        f.timeoutRequest = int(n);
    else if (key == "proto" && in(-1, 255))
        f.protocolRequest = int(n);
    else if (key == "goneonopen" && in(0, 1))
        f.unplugOnOpen = n != 0;
    else if (key == "sizereply" && in(-1, 5))
        f.sizeReplyBytes = int(n);
    else
        return false;
    return true;
}

// The numeric keys of a device spec other than the faults, with their ranges.
struct NumberKey
{
    const char *name;
    long lo, hi;
    // A plain function pointer, so the lambdas in the table below cannot capture anything.
    void (*set)(DeviceSpec &spec, long n);
};

// parseDeviceSpec() checks n against lo and hi before it calls set, so the narrowing casts here
// cannot lose bits. The setters run in the order the keys stand in the text, and a later key
// overrides an earlier one.
const NumberKey kNumberKeys[] = {
    {"vid", 0, 0xFFFF, [](DeviceSpec &s, long n) { s.vid = uint16_t(n); }},
    {"pid", 0, 0xFFFF,
     [](DeviceSpec &s, long n) {
         // The test below sees the vid as set so far, so a text that changes both should give vid
         // first. A video= or hid= after pid= still wins over the values cleared here.
         s.pid = uint16_t(n);
         // A repair identity has no video or HID function.
         if (personalityOf(s.vid, s.pid) == Personality::SoftRepair) {
             s.video = false;
             s.hidInterfaces = 0;
         }
     }},
    {"repairpid", 0, 0xFFFF, [](DeviceSpec &s, long n) { s.repairPid = uint16_t(n); }},
    {"bus", 1, 255, [](DeviceSpec &s, long n) { s.bus = uint8_t(n); }},
    {"video", 0, 1, [](DeviceSpec &s, long n) { s.video = n != 0; }},
    {"nodes", 1, 2, [](DeviceSpec &s, long n) { s.videoNodes = int(n); }},
    {"hid", 0, 2, [](DeviceSpec &s, long n) { s.hidInterfaces = int(n); }},
    {"hidif", 3, 30, [](DeviceSpec &s, long n) { s.hidInterfaceNumber = uint8_t(n); }},
    {"hidbound", 0, 1, [](DeviceSpec &s, long n) { s.hidBound = n != 0; }},
    {"profile", 0, long(VideoProfile::TextModes),
     [](DeviceSpec &s, long n) { s.profile = VideoProfile(n); }},
    {"motion", 0, 1, [](DeviceSpec &s, long n) { s.motion = n != 0; }},
    {"denied", 0, 1, [](DeviceSpec &s, long n) { s.accessDenied = n != 0; }},
};

} // namespace

// Reads "[IDENTITY][,KEY=VALUE...]": the identity picks a full set of defaults and the pairs then
// change single fields, as in "repair,bus=2,serial=none". spec is overwritten from the start and
// keeps the pairs applied before an error, so it is only meaningful when the result is true.
bool parseDeviceSpec(const std::string &text, DeviceSpec &spec, std::string &error)
{
    // Commas and spaces both separate, so no value can contain either of them.
    std::vector<std::string> items = split(text, ", ");
    // This default covers an empty text and one that starts straight with a key=value pair.
    spec = tovrin3Spec();
    std::size_t first = 0;
    // Only the first item may be a bare word; a later one without '=' is refused in the loop
    // below.
    if (!items.empty() && items[0].find('=') == std::string::npos) {
        const std::string &id = items[0];
        if (id == "tovrin3")
            spec = tovrin3Spec();
        else if (id == "repair")
            spec = repairSpec(0x366F);
        else if (id == "bootloader")
            spec = bootLoaderSpec();
        else if (id == "foreign")
            spec = foreignSpec();
        else {
            error = "unknown identity " + id;
            return false;
        }
        first = 1;
    }
    for (std::size_t i = first; i < items.size(); ++i) {
        std::size_t eq = items[i].find('=');
        if (eq == std::string::npos) {
            error = "expected key=value: " + items[i];
            return false;
        }
        // Split at the first '=', so a text value may itself contain further ones.
        std::string key = items[i].substr(0, eq), value = items[i].substr(eq + 1);
        long n = 0;
        // Tried for every key but consulted only for the numeric ones; "serial=123" stays text.
        const bool numeric = toNumber(value, n);
        const NumberKey *number = findByName(kNumberKeys, key);
        if (key == "serial") {
            // The word "none" removes the serial altogether, which is not the same as the empty
            // one that "serial=" gives.
            if (value == "none")
                spec.serial.reset();
            else
                spec.serial = value;
        } else if (key == "product") {
            spec.product = value;
        } else if (key == "firmware") {
            spec.firmwareVersion = value;
        } else if (key == "port") {
            spec.port = value;
        } else if (number) {
            if (!numeric || n < number->lo || n > number->hi) {
                error = "bad value for " + key + ": " + value;
                return false;
            }
            number->set(spec, n);
        } else if (isFaultKey(key)) {
            if (!numeric || !setFault(spec.faults, key, n)) {
                error = "bad value for " + key + ": " + value;
                return false;
            }
        } else {
            error = "unknown key " + key;
            return false;
        }
    }
    return true;
}

bool parseSignal(const std::string &text, SignalSpec &signal, std::string &error)
{
    // Digits only: strtol would take signs, spaces and hex, and a trailing
    // "x1" would go unnoticed.
    auto digits = [](const std::string &s) {
        // Six digits at most keep std::stol from throwing, and keep hertz times 1000 below
        // 1,000,000,000, which fits even a 32-bit long.
        return !s.empty() && s.size() <= 6 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t at = text.find('@');
    // Without an '@' the position is npos, and substr then takes the whole text.
    const std::string size = text.substr(0, at);
    const std::size_t x = size.find('x');
    const std::string w = size.substr(0, x);
    // The missing 'x' needs its own case: npos + 1 wraps round to 0, and substr would return the
    // whole text as the height.
    const std::string hh = x == std::string::npos ? std::string() : size.substr(x + 1);
    if (x == std::string::npos || !digits(w) || !digits(hh)) {
        error = "not WxH or WxH@HZ (e.g. 1920x1080 or 1920x1080@59.94; 0x0: no signal)";
        return false;
    }
    const long width = std::stol(w), height = std::stol(hh);
    signal = SignalSpec{};
    // Only both zeros together mean no signal; "0x480" goes on to the range check and is refused
    // there.
    if (width == 0 && height == 0) {
        if (at != std::string::npos) {
            error = "no signal (0x0) has no refresh rate";
            return false;
        }
        return true;
    }
    // Done on the long values, before they are narrowed to 16 bits; afterwards a size such as
    // 65856 would have wrapped to 320.
    if (width < kSignalMinWidth || height < kSignalMinHeight || width > kSignalMaxWidth ||
        height > kSignalMaxHeight) {
        error = "the device takes sizes from 320x200 to 3840x2160, or 0x0 for no signal";
        return false;
    }
    signal.width = uint16_t(width);
    signal.height = uint16_t(height);
    if (at == std::string::npos)
        return true;
    // Hertz with up to three decimals, kept as thousandths as request 178
    // reports them.
    const std::string rate = text.substr(at + 1);
    const std::size_t dot = rate.find('.');
    const std::string whole = rate.substr(0, dot);
    // "60" counts as "60.0", while "60." leaves an empty fraction, which the digits check refuses.
    std::string fraction = dot == std::string::npos ? std::string("0") : rate.substr(dot + 1);
    if (!digits(whole) || !digits(fraction) || fraction.size() > 3) {
        error = "the refresh rate wants hertz such as 60 or 59.94";
        return false;
    }
    // Pads on the right, because the digits are decimals: "94" becomes "940", so 59.94 gives 59 *
    // 1000 + 940 = 59940. Without it the result would be 59094.
    fraction.resize(3, '0');
    const long milliHz = std::stol(whole) * 1000 + std::stol(fraction);
    if (milliHz < kSignalMinMilliHz || milliHz > kSignalMaxMilliHz) {
        error = "the device reports refresh rates from 23 to 60 Hz";
        return false;
    }
    signal.milliHz = uint32_t(milliHz);
    return true;
}

// Only works out the socket path; nothing is opened until start().
ControlServer::ControlServer(Testbed &testbed)
    : m_testbed(testbed), m_path(testbed.root() + "/vtovrin/control")
{}

// Stops the thread first and releases what it uses afterwards.
ControlServer::~ControlServer()
{
    // Not joinable when start() was not called or failed, and then there is nobody to wake.
    if (m_thread.joinable()) {
        char c = 0;
        if (::write(m_wake[1], &c, 1) < 0) {
            // The pipe cannot be full; nothing else to do.
        }
        // Must come before the closes below: until it returns, the thread may still poll these
        // descriptors.
        m_thread.join();
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
    ::unlink(m_path.c_str());
}

// Once this returns true, a client can connect at once: the socket is already listening, and the
// kernel queues connections until the thread accepts them. After a failure the descriptors opened
// so far stay in the members for the destructor to close.
bool ControlServer::start()
{
    // Creates only the last directory, so the testbed's root must exist already. The result of
    // mkdir is not looked at, since an existing directory is fine and a missing one makes bind
    // fail.
    std::string dir = m_path.substr(0, m_path.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size includes the terminating null that strcpy writes, so a path of exactly that length
    // is already too long.
    if (m_path.size() >= sizeof(addr.sun_path))
        return false;
    std::strcpy(addr.sun_path, m_path.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    ::unlink(m_path.c_str());
    // bind fails on a path that already exists, so a socket file left behind by an earlier run is
    // removed just before.
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 4) != 0)
        return false;
    // Comes last, because the thread uses the listening socket and the pipe from its first step.
    m_thread = std::thread([this] { run(); });
    return true;
}

// Waits without a time limit and returns the poll events of fd, or -1 when the thread should end.
// The wake-up byte is never read, so the pipe stays readable and every later call returns -1 too:
// serve() leaves first, then run() on its next wait.
int ControlServer::waitOn(int fd) const
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // A signal handled in this thread only interrupts the wait; it must not end the
            // server.
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The wake-up pipe goes first, so a client that keeps sending cannot hold up the shutdown.
        return fds[1].revents ? -1 : fds[0].revents;
    }
}

// Serves one client at a time, on this thread. Others wait in the listen queue until the current
// one disconnects, so commands from different connections do not interleave.
void ControlServer::run()
{
    for (;;) {
        const int events = waitOn(m_listen);
        if (events < 0)
            return;
        if (events & POLLIN) {
            // A failed accept, for instance when the client has already gone, just leads back to
            // waiting.
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        }
    }
}

// Handles one connection until the client closes it, an error occurs or the server stops; run()
// closes fd afterwards. A connection may carry any number of commands, answered in order.
void ControlServer::serve(int fd)
{
    std::string buffer;
    char chunk[512];
    for (;;) {
        // Which event came does not matter: after a hang-up the read below returns 0 and ends the
        // connection.
        if (waitOn(fd) < 0)
            return;
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return;
        // A stream keeps no message borders: one read may bring half a line or several. The rest
        // stays in buffer for the next round, and a last line without a newline is dropped when
        // the client closes.
        buffer.append(chunk, std::size_t(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string answer = execute(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            // send may take only part of a long answer, so it goes on from off. MSG_NOSIGNAL turns
            // a vanished client into an error result, where SIGPIPE would end the whole process.
            for (std::size_t off = 0; off < answer.size();) {
                ssize_t w = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                off += std::size_t(w);
            }
        }
    }
}

// Sent as the answer to "help", so no line of it may begin with "ok" or "error": controlRequest()
// could take such a line for the end of the answer. Keep it in step with kCommands and the ranges
// checked in execute().
const char *controlHelp()
{
    return "Commands; H is a device's handle, the first column of 'list'. Every answer ends\n"
           "with a line 'ok' (or 'ok HANDLE' after plug) or 'error WHAT'.\n"
           "\n"
           "list\n"
           "    one line per device: HANDLE VID:PID BUS-PORT VIDEO STATE\n"
           "      HANDLE    the number the other commands take (never reused)\n"
           "      VID:PID   USB identity in hex; changes when the device re-enumerates\n"
           "                (a started RAM image brings it back as its repair identity)\n"
           "      BUS-PORT  where it is plugged, its sysfs name (3-2: bus 3, port 2)\n"
           "      VIDEO     its capture node, or - without video\n"
           "      STATE     plugged or unplugged; an unplugged device keeps its handle,\n"
           "                and reports, requests, flashed and text still read it back\n"
           "plug [IDENTITY][,KEY=VALUE...]\n"
           "    plugs one more device, answers 'ok HANDLE'. IDENTITY: tovrin3 (default),\n"
           "    repair, bootloader or foreign; KEYs as velmo-sim --device (see its --help)\n"
           "unplug H\n"
           "bindhid H\n"
           "    the HID function comes up late: binds the HID driver to a HID interface\n"
           "    plugged without one (hidbound=0), or adds a HID interface (hid=0)\n"
           "signal H WxH[@HZ] [FLAGS]\n"
           "    the target's screen: 0x0 is no signal, else 320x200 to 3840x2160; HZ its\n"
           "    refresh rate as the device reports it to the configuration tool (23 to\n"
           "    60, e.g. 59.94; kept when left out); FLAGS 1 marks the picture as\n"
           "    letterboxed or pillarboxed inside the frame (the padding flag of the\n"
           "    resolution report), 0 (default) fills the frame\n"
           "faults H KEY=N...\n"
           "    timings and faults of the USB side; -1 turns a request fault off:\n"
           "      erase=MS program=US  flash erase time, per-block program time\n"
           "      latency=US           time of every control transfer\n"
           "      neverready=0|1       flash status never becomes ready\n"
           "      hold=BLOCKS          flash status stays busy after that many blocks\n"
           "      stall=REQ timeout=REQ proto=REQ\n"
           "                           vendor request REQ stalls, times out, or fails\n"
           "                           with a bus error\n"
           "      goneonopen=0|1       the device leaves when a program opens it\n"
           "      sizereply=N          feature report 3 answers only N bytes (-1: all 5)\n"
           "video H KEY=N...\n"
           "    faults of the capture node:\n"
           "      errorbuffers=N       the next N frames carry the error flag\n"
           "      maxbuffers=N         buffer requests get at most N buffers (0: no limit)\n"
           "      padstride=N          N bytes of padding after every row (next format)\n"
           "      shortbuffers=N       the next N frames are only half filled\n"
           "      profile=N            offered modes: 0 standard, 1 MJPG only, 2 a size\n"
           "                           range, 3 no answer to queries, 4 odd sizes,\n"
           "                           5 broadcast rates (1280x720 at 59.94 Hz),\n"
           "                           6 also the BIOS screens 720x400 and 640x400\n"
           "      noframes=0|1         1: no frames while the signal stays (a stalled chip)\n"
           "      motion=0|1           1: every row of every frame changes (a video on the\n"
           "                           target), under the counter, typed text and pointer\n"
           "reports H [clock]\n"
           "    one line per HID report the device received: TIME IFACE KIND BYTES\n"
           "      TIME   milliseconds since velmo-sim started; with the flag clock, the\n"
           "             report's usbfs submit time in nanoseconds of CLOCK_MONOTONIC, to\n"
           "             compare with clock_gettime() readings of another process\n"
           "      IFACE  the USB interface the report came through\n"
           "      KIND   output (keyboard id 1, mouse id 2, pen/touch id 5) or feature\n"
           "      BYTES  the report in hex, report id first\n"
           "requests H\n"
           "    one line per vendor control request: TIME TYPE REQ VALUE INDEX DATA [stall]\n"
           "      TIME   milliseconds since velmo-sim started\n"
           "      TYPE   bmRequestType in hex (0xc0: device to host, 0x40: host to device)\n"
           "      REQ VALUE INDEX  bRequest, wValue, wIndex in decimal\n"
           "      DATA   bytes sent, or answered, in hex (- for none)\n"
           "      stall  the device refused the request\n"
           "flashed H\n"
           "    what a firmware update wrote: 'fx3|fpga|edid BYTES COMPLETE' (COMPLETE 1\n"
           "    once the image was closed), 'ram BYTES ENTRY' (ENTRY - until started)\n"
           "text H\n"
           "    the text typed on the target through the HID keyboard (US layout), one\n"
           "    line; a key pressed with Ctrl, Alt or GUI held is a shortcut and types nothing\n"
           "help\n"
           "    this text\n";
}

namespace {

// What execute() checks about a command before running it, so that its branches can rely on the
// argument count and on a valid handle.
struct CommandInfo
{
    const char *name;
    const char *usage;
    std::size_t minArgs; // after the command word
    std::size_t maxArgs;
    bool handle;  // the first argument is a device handle
    bool changes; // changes the device, so it must still be plugged
};

// Stands for "as many as wanted" but is a real limit: a command with 65 arguments gets the usage
// error.
constexpr std::size_t kAny = 64;

// A new command needs a row here, or it is unknown, and a branch in execute(), or its answer is
// empty and the client waits for its closing line until the timeout. The rows that only read have
// changes false, so they still work on an unplugged device.
const CommandInfo kCommands[] = {
    {"help", "help", 0, 0, false, false},
    {"list", "list", 0, 0, false, false},
    {"plug", "plug [IDENTITY][,KEY=VALUE...]", 0, kAny, false, false},
    {"unplug", "unplug H", 1, 1, true, true},
    {"bindhid", "bindhid H", 1, 1, true, true},
    {"signal", "signal H WxH[@HZ] [FLAGS]", 2, 3, true, true},
    {"faults", "faults H KEY=N...", 2, kAny, true, true},
    {"video", "video H KEY=N...", 2, kAny, true, true},
    {"reports", "reports H [clock]", 1, 2, true, false},
    {"requests", "requests H", 1, 1, true, false},
    {"flashed", "flashed H", 1, 1, true, false},
    {"text", "text H", 1, 1, true, false},
};

} // namespace

std::vector<std::string> controlCommands()
{
    std::vector<std::string> names;
    for (const CommandInfo &c : kCommands)
        names.push_back(c.name);
    return names;
}

// Runs one command line, given without its newline, and returns the full answer, whose last line
// starts with "ok" or "error". Table checks come first, then the handle, then the command's own
// arguments.
std::string ControlServer::execute(const std::string &line)
{
    // The carriage return counts as a separator, so lines ending in CR LF work as well.
    std::vector<std::string> args = split(line, " \t\r");
    if (args.empty())
        return "error empty command\n";
    const std::string &cmd = args[0];
    const CommandInfo *info = findByName(kCommands, cmd);
    if (!info)
        return "error unknown command " + cmd + " (see help)\n";
    // The command word itself is in args but not in the table's counts.
    if (args.size() - 1 < info->minArgs || args.size() - 1 > info->maxArgs)
        return std::string("error usage: ") + info->usage + "\n";
    std::ostringstream out;
    long handle = -1;
    if (info->handle) {
        // Checked as a long before it is narrowed to int below. Handles start at 1 here, and
        // toNumber() also takes them in hex.
        if (!toNumber(args[1], handle) || handle <= 0 || handle > 1000000)
            return "error not a device handle: " + args[1] + " (see list)\n";
        // An empty path is taken as "no such handle". Unplugged devices must therefore keep
        // theirs, or their records could not be read back.
        if (m_testbed.sysPath(int(handle)).empty())
            return "error unknown device " + args[1] + " (see list)\n";
        if (info->changes && !m_testbed.plugged(int(handle)))
            return "error device " + args[1] + " is unplugged\n";
    }
    // Stays -1 for the commands without a handle, whose branches do not use it.
    const int h = int(handle);

    if (cmd == "help") {
        out << controlHelp() << "ok\n";
    } else if (cmd == "list") {
        for (int id : m_testbed.handles()) {
            DeviceSpec s = m_testbed.spec(id);
            char ids[16];
            std::snprintf(ids, sizeof(ids), "%04x:%04x", s.vid, s.pid);
            std::string video = m_testbed.videoNode(id);
            out << id << ' ' << ids << ' ' << m_testbed.sysName(id) << ' '
                << (video.empty() ? "-" : video) << ' '
                << (m_testbed.plugged(id) ? "plugged" : "unplugged") << '\n';
        }
        out << "ok\n";
    } else if (cmd == "plug") {
        DeviceSpec spec;
        std::string error;
        std::string text;
        // Joins the words with commas, so "plug repair bus=2" reads the same as "plug
        // repair,bus=2". A bare "plug" gives an empty text and thus the default identity.
        for (std::size_t i = 1; i < args.size(); ++i)
            text += (i > 1 ? "," : "") + args[i];
        if (!parseDeviceSpec(text, spec, error))
            return "error " + error + "\n";
        int id = m_testbed.plug(spec);
        if (id < 0)
            return "error plug failed\n";
        out << "ok " << id << '\n';
    } else if (cmd == "unplug") {
        m_testbed.unplug(h);
        out << "ok\n";
    } else if (cmd == "bindhid") {
        out << (m_testbed.bindHid(h) ? "ok\n" : "error nothing to bind\n");
    } else if (cmd == "signal") {
        SignalSpec signal;
        std::string error;
        if (!parseSignal(args[2], signal, error))
            return "error signal " + args[2] + ": " + error + "\n";
        long flags = 0;
        // Comes before the first change to the device, so a bad FLAGS leaves both the rate and the
        // signal as they were.
        if (args.size() > 3 && (!toNumber(args[3], flags) || flags < 0 || flags > 1))
            return "error FLAGS is 0 or 1, not " + args[3] + "\n";
        // The rate is kept among the device's faults, so they are read, changed in one field and
        // written back to preserve the others. This happens before setSignal(), so the new rate is
        // in place when the size changes.
        if (signal.milliHz) {
            DeviceFaults f = m_testbed.faults(h);
            f.signalMilliHz = *signal.milliHz;
            m_testbed.setFaults(h, f);
        }
        m_testbed.setSignal(h, signal.width, signal.height, uint8_t(flags));
        out << "ok\n";
    } else if (cmd == "faults" || cmd == "video") {
        // A working copy: the "faults" command edits it key by key, and the device sees nothing
        // until setFaults() at the end.
        DeviceFaults f = m_testbed.faults(h);
        SharedState *state = m_testbed.state(h);
        // Only "video" writes through state, so a device without a capture node can still take
        // "faults".
        if (cmd == "video" && !state)
            return "error device " + args[1] + " has no video node\n";
        // Checked in full before anything changes: a half-applied command
        // would leave the device in a state nobody asked for.
        std::vector<std::pair<std::string, long>> settings;
        for (std::size_t i = 2; i < args.size(); ++i) {
            std::size_t eq = args[i].find('=');
            long n = 0;
            if (eq == std::string::npos || !toNumber(args[i].substr(eq + 1), n))
                return "error expected key=number: " + args[i] + "\n";
            std::string key = args[i].substr(0, eq);
            auto in = [n](long lo, long hi) { return n >= lo && n <= hi; };
            if (cmd == "faults") {
                if (!isFaultKey(key))
                    return "error unknown key " + key + "\n";
                // An error at the third key drops the copy together with the two good keys before
                // it.
                if (!setFault(f, key, n))
                    return "error bad value for " + key + "\n";
                continue;
            }
            // Two flags, so that a misspelt key and a value out of range get different answers.
            bool known = true, valid = false;
            if (key == "errorbuffers" || key == "shortbuffers")
                valid = in(0, 1000000);
            else if (key == "maxbuffers")
                valid = in(0, 32);
            else if (key == "padstride")
                valid = in(0, 65536);
            else if (key == "profile")
                valid = in(0, long(VideoProfile::TextModes));
            else if (key == "noframes" || key == "motion")
                valid = in(0, 1);
            else
                known = false;
            if (!known)
                return "error unknown key " + key + "\n";
            if (!valid)
                return "error bad value for " + key + "\n";
            settings.emplace_back(key, n);
        }
        // Empty for "faults", whose keys never reach the list. Every range checked above starts at
        // 0, so the casts to unsigned keep the values.
        for (const auto &[key, n] : settings) {
            if (key == "errorbuffers")
                state->errorBuffers.store(uint32_t(n));
            else if (key == "maxbuffers")
                state->maxBuffers.store(uint32_t(n));
            else if (key == "padstride")
                state->stridePadding.store(uint32_t(n));
            else if (key == "shortbuffers")
                state->shortBuffers.store(uint32_t(n));
            else if (key == "profile")
                state->profile.store(uint32_t(n));
            else if (key == "noframes")
                state->noFrames.store(uint32_t(n));
            else if (key == "motion")
                state->motion.store(uint32_t(n));
        }
        if (cmd == "faults")
            m_testbed.setFaults(h, f);
        out << "ok\n";
    } else if (cmd == "reports") {
        // "clock": the submit time as the monotonic clock's nanoseconds, which
        // another process compares with its own clock_gettime(CLOCK_MONOTONIC)
        // readings (steady_clock is that clock on Linux).
        const bool clock = args.size() > 2 && args[2] == "clock";
        if (args.size() > 2 && !clock)
            return "error usage: reports H [clock]\n";
        for (const HidReportRecord &r : m_testbed.hidReports(h))
            out << (clock ? long(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     r.time.time_since_epoch())
                                     .count())
                          : millisSince(kServerStart, r.time))
                << ' ' << int(r.interfaceNumber) << ' '
                << (r.kind == HidReportKind::Output ? "output" : "feature") << ' ' << hex(r.bytes)
                << '\n';
        out << "ok\n";
    } else if (cmd == "requests") {
        for (const VendorRequestRecord &r : m_testbed.vendorRequests(h)) {
            // The longest line start needs 43 bytes: 20 for the time, 4 for the type, 3 for the
            // request, 5 each for value and index, 5 spaces and the null. The data can be long, so
            // it goes through the stream instead.
            char head[64];
            std::snprintf(head, sizeof(head), "%ld 0x%02x %u %u %u ",
                          millisSince(kServerStart, r.time), r.setup.bmRequestType,
                          r.setup.bRequest, r.setup.wValue, r.setup.wIndex);
            out << head << hex(r.data) << (r.stalled ? " stall" : "") << '\n';
        }
        out << "ok\n";
    } else if (cmd == "flashed") {
        FlashRecord f = m_testbed.flashed(h);
        // The stream prints the completion flags as 0 or 1, and the entry point in decimal.
        out << "fx3 " << f.fx3.size() << ' ' << f.fx3Complete << '\n'
            << "fpga " << f.fpga.size() << ' ' << f.fpgaComplete << '\n'
            << "edid " << f.edid.size() << ' ' << f.edidComplete << '\n'
            << "ram " << f.ram.size() << ' ' << (f.entryPoint ? std::to_string(*f.entryPoint) : "-")
            << '\n'
            << "ok\n";
    } else if (cmd == "text") {
        out << m_testbed.typedText(h) << "\nok\n";
    }
    return out.str();
}

// Opens a connection for this one command and returns the answer with its closing line. Failures
// on this side are worded as "error ..." lines too, so a caller can treat them like the server's
// own. If the server goes silent or closes early, the result is whatever had arrived, possibly
// nothing.
std::string controlRequest(const std::string &root, const std::string &command)
{
    std::string path = root + "/vtovrin/control";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return "error socket path too long\n";
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "error no socket\n";
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "error cannot connect to " + path + "\n";
    }
    std::string line = command + "\n";
    // Sending only part of the line counts as a failure, since the server acts only on a line that
    // ends in a newline.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return "error send failed\n";
    }
    // The answer ends with its "ok"/"error" line.
    std::string answer;
    char chunk[512];
    // True when the last line received is whole and starts with "ok" or "error". For "1 a\nok\n"
    // the search skips the final newline, finds the one before it at 3, and compares from 4. A
    // one-line answer such as "ok 7\n" has no earlier newline, so it compares from 0.
    auto complete = [&answer] {
        if (answer.empty() || answer.back() != '\n')
            return false;
        std::size_t prev = answer.rfind('\n', answer.size() - 2);
        std::size_t start = prev == std::string::npos ? 0 : prev + 1;
        return answer.compare(start, 2, "ok") == 0 || answer.compare(start, 5, "error") == 0;
    };
    while (!complete()) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds for each wait, not for the whole answer: a long one may take more in total
        // as long as data keeps coming.
        if (::poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        answer.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

} // namespace vt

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
        pos = end + 1;
    }
    return parts;
}

bool toNumber(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s.empty() ? "-" : s;
}

long millisSince(Clock::time_point start, Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

const Clock::time_point kServerStart = Clock::now();

const char *const kFaultKeys[] = {"erase", "program", "latency", "neverready", "hold",
                                  "stall", "timeout", "proto",   "goneonopen", "sizereply"};

bool isFaultKey(const std::string &key)
{
    return std::find(std::begin(kFaultKeys), std::end(kFaultKeys), key) != std::end(kFaultKeys);
}

// False when the value is out of range for the key.
bool setFault(DeviceFaults &f, const std::string &key, long n)
{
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

} // namespace

bool parseDeviceSpec(const std::string &text, DeviceSpec &spec, std::string &error)
{
    std::vector<std::string> items = split(text, ", ");
    spec = tovrin3Spec();
    std::size_t first = 0;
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
        std::string key = items[i].substr(0, eq), value = items[i].substr(eq + 1);
        long n = 0;
        bool numeric = toNumber(value, n);
        auto need = [&](long lo, long hi) {
            if (!numeric || n < lo || n > hi) {
                error = "bad value for " + key + ": " + value;
                return false;
            }
            return true;
        };
        if (key == "serial") {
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
        } else if (key == "vid" || key == "pid") {
            if (!need(0, 0xFFFF))
                return false;
            (key == "vid" ? spec.vid : spec.pid) = uint16_t(n);
            if (key == "pid" && personalityOf(spec.vid, spec.pid) == Personality::SoftRepair) {
                spec.video = false;
                spec.hidInterfaces = 0;
            }
        } else if (key == "repairpid") {
            if (!need(0, 0xFFFF))
                return false;
            spec.repairPid = uint16_t(n);
        } else if (key == "bus") {
            if (!need(1, 255))
                return false;
            spec.bus = uint8_t(n);
        } else if (key == "video") {
            if (!need(0, 1))
                return false;
            spec.video = n != 0;
        } else if (key == "nodes") {
            if (!need(1, 2))
                return false;
            spec.videoNodes = int(n);
        } else if (key == "hid") {
            if (!need(0, 2))
                return false;
            spec.hidInterfaces = int(n);
        } else if (key == "hidif") {
            if (!need(3, 30))
                return false;
            spec.hidInterfaceNumber = uint8_t(n);
        } else if (key == "hidbound") {
            if (!need(0, 1))
                return false;
            spec.hidBound = n != 0;
        } else if (key == "profile") {
            if (!need(0, 3))
                return false;
            spec.profile = VideoProfile(n);
        } else if (isFaultKey(key)) {
            if (!numeric || !setFault(spec.faults, key, n)) {
                error = "bad value for " + key + ": " + value;
                return false;
            }
        } else if (key == "denied") {
            if (!need(0, 1))
                return false;
            spec.accessDenied = n != 0;
        } else {
            error = "unknown key " + key;
            return false;
        }
    }
    return true;
}

ControlServer::ControlServer(Testbed &testbed)
    : m_testbed(testbed), m_path(testbed.root() + "/vtovrin/control")
{}

ControlServer::~ControlServer()
{
    if (m_thread.joinable()) {
        char c = 0;
        if (::write(m_wake[1], &c, 1) < 0) {
            // The pipe cannot be full; nothing else to do.
        }
        m_thread.join();
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
    ::unlink(m_path.c_str());
}

bool ControlServer::start()
{
    std::string dir = m_path.substr(0, m_path.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof(addr.sun_path))
        return false;
    std::strcpy(addr.sun_path, m_path.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    ::unlink(m_path.c_str());
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 4) != 0)
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void ControlServer::run()
{
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        }
    }
}

void ControlServer::serve(int fd)
{
    std::string buffer;
    char chunk[512];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return;
        buffer.append(chunk, std::size_t(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string answer = execute(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            for (std::size_t off = 0; off < answer.size();) {
                ssize_t w = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                off += std::size_t(w);
            }
        }
    }
}

std::string ControlServer::execute(const std::string &line)
{
    std::vector<std::string> args = split(line, " \t\r");
    if (args.empty())
        return "error empty command\n";
    const std::string &cmd = args[0];
    std::ostringstream out;
    long handle = -1;
    if (cmd == "help")
        return "list\nplug [tovrin3|repair|bootloader|foreign][,key=value...]\nunplug H\nbindhid "
               "H\n"
               "signal H WxH [FLAGS]\nfaults H erase=MS program=US latency=US neverready=0|1 "
               "hold=BLOCKS stall=REQ timeout=REQ proto=REQ goneonopen=0|1 sizereply=N\n"
               "video H errorbuffers=N maxbuffers=N padstride=N shortbuffers=N profile=N "
               "noframes=0|1\nreports "
               "H [clock]\nrequests H\nflashed H\ntext "
               "H\nok\n";
    static const char *const kCommands[] = {"list",     "plug",    "unplug", "bindhid",
                                            "signal",   "faults",  "video",  "reports",
                                            "requests", "flashed", "text"};
    if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands))
        return "error unknown command " + cmd + "\n";
    bool needsHandle = cmd != "list" && cmd != "plug";
    if (needsHandle) {
        if (args.size() < 2 || !toNumber(args[1], handle) || m_testbed.sysPath(int(handle)).empty())
            return "error unknown device\n";
    }
    int h = int(handle);

    if (cmd == "list") {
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
        long w = 0, hh = 0, flags = 0;
        std::vector<std::string> size =
            args.size() > 2 ? split(args[2], "x") : std::vector<std::string>{};
        if (size.size() != 2 || !toNumber(size[0], w) || !toNumber(size[1], hh) ||
            (args.size() > 3 && !toNumber(args[3], flags)))
            return "error usage: signal H WxH [FLAGS]\n";
        m_testbed.setSignal(h, uint16_t(w), uint16_t(hh), uint8_t(flags));
        out << "ok\n";
    } else if (cmd == "faults" || cmd == "video") {
        DeviceFaults f = m_testbed.faults(h);
        SharedState *state = m_testbed.state(h);
        for (std::size_t i = 2; i < args.size(); ++i) {
            std::size_t eq = args[i].find('=');
            long n = 0;
            if (eq == std::string::npos || !toNumber(args[i].substr(eq + 1), n))
                return "error expected key=number: " + args[i] + "\n";
            std::string key = args[i].substr(0, eq);
            if (cmd == "faults" && isFaultKey(key)) {
                if (!setFault(f, key, n))
                    return "error bad value for " + key + "\n";
            } else if (key == "errorbuffers" && state)
                state->errorBuffers.store(uint32_t(n));
            else if (key == "maxbuffers" && state)
                state->maxBuffers.store(uint32_t(n));
            else if (key == "padstride" && state && n >= 0 && n <= 65536)
                state->stridePadding.store(uint32_t(n));
            else if (key == "shortbuffers" && state && n >= 0)
                state->shortBuffers.store(uint32_t(n));
            else if (key == "profile" && state && n >= 0 &&
                     n <= long(VideoProfile::BroadcastRates))
                state->profile.store(uint32_t(n));
            else if (key == "noframes" && state && n >= 0 && n <= 1)
                state->noFrames.store(uint32_t(n));
            else
                return "error unknown key " + key + "\n";
        }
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
            char head[64];
            std::snprintf(head, sizeof(head), "%ld 0x%02x %u %u %u ",
                          millisSince(kServerStart, r.time), r.setup.bmRequestType,
                          r.setup.bRequest, r.setup.wValue, r.setup.wIndex);
            out << head << hex(r.data) << (r.stalled ? " stall" : "") << '\n';
        }
        out << "ok\n";
    } else if (cmd == "flashed") {
        FlashRecord f = m_testbed.flashed(h);
        out << "fx3 " << f.fx3.size() << ' ' << f.fx3Complete << '\n'
            << "fpga " << f.fpga.size() << ' ' << f.fpgaComplete << '\n'
            << "edid " << f.edid.size() << ' ' << f.edidComplete << '\n'
            << "ram " << f.ram.size() << ' ' << (f.entryPoint ? std::to_string(*f.entryPoint) : "-")
            << '\n'
            << "ok\n";
    } else if (cmd == "text") {
        SharedState *s = m_testbed.state(h);
        std::string text;
        if (s)
            for (uint32_t i = 0; i < s->textLength.load() && i < kTextCapacity; ++i)
                text += char(s->text[i].load());
        out << text << "\nok\n";
    } else {
        return "error unknown command " + cmd + "\n";
    }
    return out.str();
}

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
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return "error send failed\n";
    }
    // The answer ends with its "ok"/"error" line.
    std::string answer;
    char chunk[512];
    auto complete = [&answer] {
        if (answer.empty() || answer.back() != '\n')
            return false;
        std::size_t prev = answer.rfind('\n', answer.size() - 2);
        std::size_t start = prev == std::string::npos ? 0 : prev + 1;
        return answer.compare(start, 2, "ok") == 0 || answer.compare(start, 5, "error") == 0;
    };
    while (!complete()) {
        pollfd p{fd, POLLIN, 0};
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

// velmo-sim: plugs virtual devices and runs a program against them.
//
//   velmo-sim [options] -- program [args...]
//   velmo-sim ctl COMMAND...      (talks to the velmo-sim whose UMOCKDEV_DIR is set;
//                                  'ctl help' answers without one)
//
// The testbed lives in this process and needs no preload; the program runs
// with our V4L2 library and umockdev's preload library in LD_PRELOAD (ours
// first, or umockdev answers the V4L2 calls itself) and UMOCKDEV_DIR set.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "vt_control.h"
#include "vt_testbed.h"

namespace {

#ifdef VT_V4L2_LIBRARY
const char *kDefaultV4l2Library = VT_V4L2_LIBRARY;
#else
const char *kDefaultV4l2Library = "";
#endif

volatile std::sig_atomic_t g_child = 0;

void forwardSignal(int sig)
{
    if (g_child > 0)
        ::kill(pid_t(g_child), sig);
}

void usage(FILE *to)
{
    std::fprintf(
        to, "usage: velmo-sim [options] -- program [args...]\n"
            "       velmo-sim ctl COMMAND...\n"
            "Plugs virtual Tovrin 3 devices and runs the program against them; a program\n"
            "without '/' is looked up in PATH. velmo-sim ends with the program and returns\n"
            "its exit status (127: not found, 126: not executable, 2: bad options).\n"
            "options:\n"
            "  --devices N        plug N Tovrin 3 devices (default 1, at most 16; 0 for\n"
            "                     none, e.g. to plug them later with 'ctl plug'); device n\n"
            "                     has the serial A1B2C3D4, A1B2C3D5, ... drawn on its screen\n"
            "  --device SPEC      plug one more device, e.g. tovrin3,serial=XY,port=4\n"
            "                     or bootloader,port=5 / repair / foreign / vid=..,pid=..\n"
            "                     keys: vid pid repairpid bus port serial product firmware video\n"
            "                     nodes hid hidif hidbound profile denied motion, and the\n"
            "                     faults:\n"
            "                     erase=MS (flash erase, default 3000) program=US (per block)\n"
            "                     latency=US (per control transfer) neverready hold=BLOCKS\n"
            "                     stall=REQ timeout=REQ (-ETIMEDOUT) proto=REQ (-EPROTO)\n"
            "                     goneonopen=1 (the device leaves while it is opened)\n"
            "                     sizereply=N (feature report 3 answers only N bytes)\n"
            "                     profile=4 offers only odd frame sizes, profile=6 also\n"
            "                     720x400 and 640x400 (BIOS screens)\n"
            "                     motion=1 makes every row of every frame change\n"
            "  --signal WxH[@HZ]  target signal of every device: 320x200 to 3840x2160 at 23\n"
            "                     to 60 Hz (default 1920x1080@60); 0x0: no signal\n"
            "  --min-buffers N    VIDIOC_REQBUFS grants at least N buffers (default 2, as\n"
            "                     videobuf2; more makes the capture lend frames)\n"
            "  --v4l2-lib PATH    V4L2 preload library (default: the one built with us)\n"
            "  --verbose          list the devices, where the control socket is and the\n"
            "                     ctl command to reach it from another terminal, on stderr\n"
            "  --root-file PATH   write the testbed root (the program's UMOCKDEV_DIR) to PATH\n"
            "                     once the devices are plugged, for a caller that started us\n"
            "While the program runs, 'velmo-sim ctl COMMAND' with the program's UMOCKDEV_DIR\n"
            "(inside the program it is already set; --verbose prints a ready command line)\n"
            "plugs, unplugs and changes the devices and reads back what they received;\n"
            "'velmo-sim ctl help' lists the commands and explains their answers (it needs\n"
            "no running velmo-sim).\n");
}

// The answer's last line is "ok ..." or "error ...". An answer that ends in
// ok goes to stdout whole; an error goes to stderr with a non-zero status,
// so that a script can chain commands with && and see why one failed.
int runControl(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "velmo-sim ctl: no command (try: velmo-sim ctl help)\n");
        return 2;
    }
    // The help is the control channel's own text, answered here so that a
    // user can read it before (or without) starting a session.
    if (argc == 3 && std::strcmp(argv[2], "help") == 0) {
        std::printf("%sok\n", vt::controlHelp());
        return 0;
    }
    const char *root = std::getenv("UMOCKDEV_DIR");
    if (!root || !*root) {
        std::fprintf(stderr,
                     "velmo-sim ctl: UMOCKDEV_DIR is not set: run it inside the program that\n"
                     "velmo-sim started, or with the UMOCKDEV_DIR=... that 'velmo-sim --verbose'\n"
                     "prints\n");
        return 2;
    }
    std::string command;
    for (int i = 2; i < argc; ++i)
        command += std::string(i > 2 ? " " : "") + argv[i];
    const std::string answer = vt::controlRequest(root, command);
    std::size_t last = answer.empty() ? 0 : answer.rfind('\n', answer.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    const std::string body = answer.substr(0, last);
    std::string tail = answer.substr(last);
    if (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    if (tail.rfind("ok", 0) == 0) {
        std::fputs(answer.c_str(), stdout);
        return 0;
    }
    std::fputs(body.c_str(), stdout);
    std::fflush(stdout);
    if (tail.rfind("error ", 0) == 0)
        tail.erase(0, 6);
    std::fprintf(stderr, "velmo-sim ctl: %s\n", tail.empty() ? "no answer" : tail.c_str());
    return 1;
}

// umockdev sends uevents only for devices it finds under /sys, so this
// process must see the testbed's /sys too: run ourselves again under its
// preload library. Without it the program would miss every hotplug.
void reexecUnderPreload(char **argv)
{
    if (vt::Testbed::preloadActive())
        return;
    std::string preload = "libumockdev-preload.so.0";
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer runtime must otherwise come first in the library list.
    std::string asan = "verify_asan_link_order=0";
    if (const char *old = std::getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("velmo-sim: cannot run itself under umockdev's preload");
    std::exit(2);
}

// LD_PRELOAD of the program: ours first, then umockdev's, then whatever the
// user had (without a second umockdev).
std::string childPreload(const std::string &v4l2)
{
    std::string preload = v4l2.empty() ? "" : v4l2 + ":";
    preload += "libumockdev-preload.so.0";
    const char *old = std::getenv("LD_PRELOAD");
    std::string rest = old ? old : "";
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t end = rest.find_first_of(": ", pos);
        if (end == std::string::npos)
            end = rest.size();
        std::string item = rest.substr(pos, end - pos);
        if (!item.empty() && item.find("libumockdev-preload") == std::string::npos)
            preload += ":" + item;
        pos = end + 1;
    }
    return preload;
}

// Written under a temporary name and renamed, so that a caller polling for
// the file never reads half of it.
bool writeRootFile(const std::string &path, const std::string &root)
{
    const std::string temporary = path + ".part";
    FILE *f = std::fopen(temporary.c_str(), "w");
    if (!f) {
        const int error = errno;
        std::fprintf(stderr, "velmo-sim: %s: %s\n", temporary.c_str(), std::strerror(error));
        return false;
    }
    const bool written = std::fprintf(f, "%s\n", root.c_str()) > 0;
    if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::fprintf(stderr, "velmo-sim: cannot write %s: %s\n", path.c_str(),
                     std::strerror(error));
        return false;
    }
    return true;
}

constexpr int kMaxDevices = 16;

struct Options
{
    int count = 1;
    std::vector<std::string> extra;
    std::string v4l2 = kDefaultV4l2Library;
    std::optional<vt::SignalSpec> signal;
    long minBuffers = -1;
    bool verbose = false;
    std::string rootFile;
    int program = -1; // index in argv of the program to run
};

// A decimal number in [lo, hi], nothing else (atoi would read "abc" as 0).
bool decimal(const char *text, long lo, long hi, long &out)
{
    if (!text || !*text)
        return false;
    for (const char *p = text; *p; ++p) {
        if ((*p < '0' || *p > '9') && !(p == text && *p == '-'))
            return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && out >= lo && out <= hi;
}

// -1 when the options are good, else the exit status (the message is out).
int parseOptions(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        static const char *const kWithValue[] = {"--devices",     "--device",   "--signal",
                                                 "--min-buffers", "--v4l2-lib", "--root-file"};
        const bool takesValue =
            std::find_if(std::begin(kWithValue), std::end(kWithValue),
                         [&a](const char *n) { return a == n; }) != std::end(kWithValue);
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "velmo-sim: %s needs a value\n", a.c_str());
            return 2;
        }
        const char *value = takesValue ? argv[++i] : nullptr;
        long n = 0;
        if (a == "--devices") {
            if (!decimal(value, 0, kMaxDevices, n)) {
                std::fprintf(stderr, "velmo-sim: --devices wants a number from 0 to %d, not %s\n",
                             kMaxDevices, value);
                return 2;
            }
            o.count = int(n);
        } else if (a == "--device") {
            o.extra.push_back(value);
        } else if (a == "--signal") {
            vt::SignalSpec signal;
            std::string error;
            if (!vt::parseSignal(value, signal, error)) {
                std::fprintf(stderr, "velmo-sim: --signal %s: %s\n", value, error.c_str());
                return 2;
            }
            o.signal = signal;
        } else if (a == "--min-buffers") {
            if (!decimal(value, 0, 32, n)) {
                std::fprintf(stderr,
                             "velmo-sim: --min-buffers wants a number from 0 to 32, not %s\n",
                             value);
                return 2;
            }
            o.minBuffers = n;
        } else if (a == "--v4l2-lib") {
            o.v4l2 = value;
        } else if (a == "--root-file") {
            o.rootFile = value;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a.rfind("-", 0) == 0) {
            std::fprintf(stderr, "velmo-sim: unknown option %s (see velmo-sim --help)\n",
                         a.c_str());
            return 2;
        } else {
            std::fprintf(stderr,
                         "velmo-sim: the program comes after --: velmo-sim [options] -- %s ...\n",
                         a.c_str());
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "velmo-sim: no program to run: velmo-sim [options] -- program "
                             "[args...] (see velmo-sim --help)\n");
        return 2;
    }
    o.program = i;
    return -1;
}

bool executableFile(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file execvp() would run for `name`, found before any device is plugged
// so that a typing error ends with a message instead of a testbed. Empty with
// the message out and `status` set (127 not found, 126 not executable, as a
// shell answers) when there is none.
std::string findProgram(const std::string &name, int &status)
{
    if (name.find('/') != std::string::npos) {
        struct stat st;
        if (::stat(name.c_str(), &st) != 0) {
            const int error = errno;
            std::fprintf(stderr, "velmo-sim: %s: %s\n", name.c_str(), std::strerror(error));
            status = 127;
            return {};
        }
        if (!executableFile(name)) {
            std::fprintf(stderr, "velmo-sim: %s: not an executable file\n", name.c_str());
            status = 126;
            return {};
        }
        return name;
    }
    // As execvp: an unset PATH searches the default directories, an empty
    // entry is the current directory.
    const char *env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    bool unusable = false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = path.find(':', pos);
        std::string dir =
            path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (executableFile(candidate))
            return candidate;
        unusable = unusable || ::access(candidate.c_str(), F_OK) == 0;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    if (unusable) {
        std::fprintf(stderr, "velmo-sim: %s: found in PATH, but not as an executable file\n",
                     name.c_str());
        status = 126;
    } else {
        std::fprintf(stderr,
                     "velmo-sim: %s: not found in PATH; give its path if it is not installed "
                     "(e.g. ./%s)\n",
                     name.c_str(), name.c_str());
        status = 127;
    }
    return {};
}

// A word a shell reads back as itself.
std::string shellQuoted(const std::string &word)
{
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_/.,:+=@%-", c);
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string selfPath(const char *argv0)
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return argv0;
    return std::string(buffer, std::size_t(n));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return runControl(argc, argv);
    Options o;
    if (const int status = parseOptions(argc, argv, o); status >= 0)
        return status;
    int notFound = 0;
    const std::string program = findProgram(argv[o.program], notFound);
    if (program.empty())
        return notFound;
    reexecUnderPreload(argv);
    const int i = o.program;

    std::vector<vt::DeviceSpec> specs;
    for (int n = 0; n < o.count; ++n) {
        vt::DeviceSpec s = vt::tovrin3Spec();
        s.port = std::to_string(2 + n);
        char serial[16];
        std::snprintf(serial, sizeof(serial), "A1B2C3%02X", 0xD4 + n);
        s.serial = serial;
        specs.push_back(s);
    }
    for (const std::string &text : o.extra) {
        vt::DeviceSpec s;
        std::string error;
        if (!vt::parseDeviceSpec(text, s, error)) {
            std::fprintf(stderr, "velmo-sim: --device %s: %s\n", text.c_str(), error.c_str());
            return 2;
        }
        specs.push_back(s);
    }

    vt::Testbed testbed;
    vt::ControlServer control(testbed);
    if (!control.start())
        std::fprintf(stderr, "velmo-sim: no control socket at %s\n", control.path().c_str());
    for (const vt::DeviceSpec &s : specs) {
        int h = testbed.plug(s);
        if (h < 0) {
            std::fprintf(stderr, "velmo-sim: cannot plug %04x:%04x at %u-%s\n", s.vid, s.pid, s.bus,
                         s.port.c_str());
            return 2;
        }
        if (o.signal) {
            if (o.signal->milliHz) {
                vt::DeviceFaults f = testbed.faults(h);
                f.signalMilliHz = *o.signal->milliHz;
                testbed.setFaults(h, f);
            }
            testbed.setSignal(h, o.signal->width, o.signal->height);
        }
        if (o.minBuffers >= 0) {
            if (vt::SharedState *state = testbed.state(h))
                state->minBuffers.store(uint32_t(o.minBuffers));
        }
    }
    if (o.verbose) {
        // The list without its closing "ok", and a command line to paste
        // into another terminal: ctl needs only the testbed root.
        std::string list = control.execute("list");
        if (const std::size_t ok = list.rfind("ok\n"); ok != std::string::npos)
            list.erase(ok);
        const std::string root = shellQuoted(testbed.root());
        std::fprintf(stderr,
                     "velmo-sim: UMOCKDEV_DIR=%s\n"
                     "velmo-sim: control socket %s\n"
                     "velmo-sim: drive the devices from another terminal with\n"
                     "  UMOCKDEV_DIR=%s %s ctl help\n"
                     "velmo-sim: devices (HANDLE VID:PID BUS-PORT VIDEO STATE):\n%s",
                     testbed.root().c_str(), control.path().c_str(), root.c_str(),
                     shellQuoted(selfPath(argv[0])).c_str(), list.c_str());
    }

    if (!o.rootFile.empty() && !writeRootFile(o.rootFile, testbed.root()))
        return 2;

    std::string preload = childPreload(o.v4l2);

    struct sigaction sa
    {
    };
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    // Everything the child needs is built before fork(): other threads of
    // this process (umockdev's, the control server's) may hold malloc's lock.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.push_back("UMOCKDEV_DIR=" + testbed.root());
    env.push_back("LD_PRELOAD=" + preload);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string failed = std::string("velmo-sim: cannot run ") + argv[i] + "\n";

    pid_t child = ::fork();
    if (child < 0) {
        std::perror("velmo-sim: fork");
        return 2;
    }
    if (child == 0) {
        ::execve(program.c_str(), argv + i, envp.data());
        if (::write(2, failed.data(), failed.size()) < 0) {
            // Nothing left to report to.
        }
        ::_exit(127);
    }
    g_child = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("velmo-sim: waitpid");
            return 2;
        }
    }
    g_child = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 2;
}

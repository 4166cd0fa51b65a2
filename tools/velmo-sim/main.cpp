// velmo-sim: plugs virtual devices and runs a program against them.
//
//   velmo-sim [options] -- program [args...]
//   velmo-sim ctl COMMAND...      (talks to the velmo-sim whose UMOCKDEV_DIR is set)
//
// The testbed lives in this process and needs no preload; the program runs
// with our V4L2 library and umockdev's preload library in LD_PRELOAD (ours
// first, or umockdev answers the V4L2 calls itself) and UMOCKDEV_DIR set.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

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
            "options:\n"
            "  --devices N        plug N Tovrin 3 devices (default 1; 0 for none)\n"
            "  --device SPEC      plug one more device, e.g. tovrin3,serial=XY,port=4\n"
            "                     or bootloader,port=5 / repair / foreign / vid=..,pid=..\n"
            "                     keys: vid pid repairpid bus port serial product firmware video\n"
            "                     nodes hid hidif hidbound profile denied, and the faults:\n"
            "                     erase=MS (flash erase, default 3000) program=US (per block)\n"
            "                     latency=US (per control transfer) neverready hold=BLOCKS\n"
            "                     stall=REQ timeout=REQ (-ETIMEDOUT) proto=REQ (-EPROTO)\n"
            "                     goneonopen=1 (the device leaves while it is opened)\n"
            "                     sizereply=N (feature report 3 answers only N bytes)\n"
            "                     profile=4 offers only odd frame sizes\n"
            "  --signal WxH       target signal of every device (0x0: no signal)\n"
            "  --min-buffers N    VIDIOC_REQBUFS grants at least N buffers (default 2, as\n"
            "                     videobuf2; more makes the capture lend frames)\n"
            "  --v4l2-lib PATH    V4L2 preload library (default: the one built with us)\n"
            "  --verbose          list the devices and the control socket on stderr\n"
            "  --root-file PATH   write the testbed root (the program's UMOCKDEV_DIR) to PATH\n"
            "                     once the devices are plugged, for a caller that started us\n"
            "The control socket is $UMOCKDEV_DIR/vtovrin/control (see 'velmo-sim ctl help');\n"
            "'ctl reports H clock' gives each HID report's usbfs submit time on\n"
            "CLOCK_MONOTONIC in nanoseconds;\n"
            "'velmo-sim ctl video H padstride=N shortbuffers=N profile=N' pads the rows,\n"
            "half-fills the next N buffers and changes the offered modes at run time.\n");
}

int runControl(int argc, char **argv)
{
    const char *root = std::getenv("UMOCKDEV_DIR");
    if (!root) {
        std::fprintf(stderr, "velmo-sim ctl: UMOCKDEV_DIR is not set\n");
        return 2;
    }
    std::string command;
    for (int i = 2; i < argc; ++i)
        command += std::string(i > 2 ? " " : "") + argv[i];
    std::string answer = vt::controlRequest(root, command);
    std::fputs(answer.c_str(), stdout);
    return answer.rfind("error", 0) == 0 || answer.find("\nerror") != std::string::npos ? 1 : 0;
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

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return runControl(argc, argv);
    reexecUnderPreload(argv);

    int count = 1;
    std::vector<std::string> extra;
    std::string v4l2 = kDefaultV4l2Library;
    long width = -1, height = -1;
    long minBuffers = -1;
    bool verbose = false;
    std::string rootFile;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velmo-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--devices") {
            count = std::atoi(value());
        } else if (a == "--device") {
            extra.push_back(value());
        } else if (a == "--signal") {
            if (std::sscanf(value(), "%ldx%ld", &width, &height) != 2) {
                std::fprintf(stderr, "velmo-sim: --signal wants WxH\n");
                return 2;
            }
        } else if (a == "--min-buffers") {
            minBuffers = std::strtol(value(), nullptr, 10);
            if (minBuffers < 0 || minBuffers > 32) {
                std::fprintf(stderr, "velmo-sim: --min-buffers wants 0 to 32\n");
                return 2;
            }
        } else if (a == "--v4l2-lib") {
            v4l2 = value();
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--root-file") {
            rootFile = value();
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "velmo-sim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }

    std::vector<vt::DeviceSpec> specs;
    for (int n = 0; n < count; ++n) {
        vt::DeviceSpec s = vt::tovrin3Spec();
        s.port = std::to_string(2 + n);
        char serial[16];
        std::snprintf(serial, sizeof(serial), "A1B2C3%02X", 0xD4 + n);
        s.serial = serial;
        specs.push_back(s);
    }
    for (const std::string &text : extra) {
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
        if (width >= 0)
            testbed.setSignal(h, uint16_t(width), uint16_t(height));
        if (minBuffers >= 0) {
            if (vt::SharedState *state = testbed.state(h))
                state->minBuffers.store(uint32_t(minBuffers));
        }
    }
    if (verbose)
        std::fprintf(stderr, "velmo-sim: UMOCKDEV_DIR=%s\n%s", testbed.root().c_str(),
                     control.execute("list").c_str());

    if (!rootFile.empty() && !writeRootFile(rootFile, testbed.root()))
        return 2;

    std::string preload = childPreload(v4l2);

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
        ::execvpe(argv[i], argv + i, envp.data());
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

// velmo-sim as a person runs it: velmo-sim [options] -- program, and
// velmo-sim ctl from another terminal.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "vt_control.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result
{
    std::string out;
    std::string err;
    int status = -1;
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory that goes away with the test.
class TempDir
{
public:
    TempDir()
    {
        char dir[] = "/tmp/velmo-sim-test-XXXXXX";
        if (::mkdtemp(dir))
            m_path = dir;
    }
    ~TempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// Runs a shell command line; its stdout, stderr and exit status apart.
Result run(const std::string &command)
{
    TempDir dir;
    const std::string errFile = dir.path() + "/stderr";
    Result r;
    FILE *p = ::popen((command + " 2>" + errFile).c_str(), "r");
    if (!p)
        return r;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p))
        r.out += buf;
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readFile(errFile);
    return r;
}

bool waitUntil(const std::function<bool()> &done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// velmo-sim running in the background with a program that waits until the
// test lets it end, as a demo runs while a person types ctl commands in
// another terminal.
class RunningSim
{
public:
    explicit RunningSim(const std::string &options)
    {
        m_rootFile = m_dir.path() + "/root";
        m_stop = m_dir.path() + "/stop";
        m_log = m_dir.path() + "/log";
        const std::string command = std::string("exec ") + VELMO_SIM + " " + options +
                                    " --verbose --root-file " + m_rootFile +
                                    " -- sh -c 'while [ ! -e " + m_stop +
                                    " ]; do sleep 0.05; done' 2>" + m_log;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~RunningSim()
    {
        if (m_pid <= 0)
            return;
        std::ofstream(m_stop).put('\n');
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                     std::chrono::seconds(20));
        if (!ended) {
            ADD_FAILURE() << "velmo-sim did not end with its program:\n" << log();
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    RunningSim(const RunningSim &) = delete;
    RunningSim &operator=(const RunningSim &) = delete;

    // The testbed root once the devices are plugged; empty when velmo-sim
    // did not get that far.
    std::string root()
    {
        std::string root;
        waitUntil(
            [&] {
                root = readFile(m_rootFile);
                int status = 0;
                return !root.empty() || ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            },
            std::chrono::seconds(30));
        while (!root.empty() && root.back() == '\n')
            root.pop_back();
        return root;
    }
    std::string log() const { return readFile(m_log); }

private:
    TempDir m_dir;
    std::string m_rootFile;
    std::string m_stop;
    std::string m_log;
    pid_t m_pid = -1;
};

// A runner whose program does not see the devices (wrong environment or
// preload order), whose usbfs does not answer across processes, or that
// loses the program's exit status.
TEST(VelmoSim, ProgramSeesTheDevicesAndItsStatusComesBack)
{
    const Result r =
        run(std::string(VELMO_SIM) + " --devices 2 --device bootloader,port=7 -- " LSUSB " 3");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("2b77:3661 bus 3 ports 2 ping 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2b77:3661 bus 3 ports 3 ping 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("04b4:00f3 bus 3 ports 7"), std::string::npos) << r.out;
}

struct OptionCase
{
    const char *arguments; // after velmo-sim
    int status;
    const char *message; // part of stderr; "" when nothing is asked
};

void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << "velmo-sim " << c.arguments;
}

class VelmoSimOptions : public ::testing::TestWithParam<OptionCase>
{
};

// Catches options taken silently with a wrong value (atoi's "abc" as 0
// devices, sscanf reading "1280x720x1" as 1280x720, a size or rate the device
// cannot send, a negative or huge count), an unknown option or a missing
// program that starts nothing without saying why, a message that does not
// name the option, and a program name that is not found through PATH (or
// found only after the devices are plugged, with a vague message).
TEST_P(VelmoSimOptions, RefusedWithAMessageOrRun)
{
    const OptionCase &c = GetParam();
    const Result r = run(std::string(VELMO_SIM) + " " + c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
    if (c.status != 0) {
        EXPECT_EQ(r.out, "") << c.arguments; // nothing of the program ran
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VelmoSimOptions,
    ::testing::Values(
        OptionCase{"--devices abc -- echo ran", 2, "--devices wants a number from 0 to 16"},
        OptionCase{"--devices -1 -- echo ran", 2, "--devices"},
        OptionCase{"--devices 99999999999999999999 -- echo ran", 2, "--devices"},
        OptionCase{"--devices 17 -- echo ran", 2, "--devices"},
        OptionCase{"--devices 2x -- echo ran", 2, "--devices"},
        OptionCase{"--devices", 2, "--devices needs a value"},
        OptionCase{"--signal 1280x720x1 -- echo ran", 2, "--signal 1280x720x1: not WxH"},
        OptionCase{"--signal 1280 -- echo ran", 2, "--signal 1280: not WxH"},
        OptionCase{"--signal -1280x720 -- echo ran", 2, "--signal"},
        OptionCase{"--signal 7680x4320 -- echo ran", 2, "320x200 to 3840x2160"},
        OptionCase{"--signal 100x100 -- echo ran", 2, "320x200 to 3840x2160"},
        OptionCase{"--signal 1280x0 -- echo ran", 2, "320x200 to 3840x2160"},
        OptionCase{"--signal 70000x720 -- echo ran", 2, "320x200 to 3840x2160"},
        OptionCase{"--signal 1920x1080@144 -- echo ran", 2, "from 23 to 60 Hz"},
        OptionCase{"--signal 1920x1080@ -- echo ran", 2, "refresh rate wants hertz"},
        OptionCase{"--signal 0x0@60 -- echo ran", 2, "no refresh rate"},
        OptionCase{"--min-buffers many -- echo ran", 2, "--min-buffers wants"},
        OptionCase{"--device tovrin3,colour=red -- echo ran", 2, "unknown key colour"},
        OptionCase{"--colour red -- echo ran", 2, "unknown option --colour"},
        OptionCase{"echo ran", 2, "the program comes after --"},
        OptionCase{"--devices 1", 2, "no program to run"},
        OptionCase{"--devices 1 --", 2, "no program to run"},
        OptionCase{"-- velmo-sim-no-such-program", 127,
                   "velmo-sim-no-such-program: not found "
                   "in PATH"},
        OptionCase{"-- /nonexistent/program", 127, "/nonexistent/program: No such file"},
        OptionCase{"-- /etc/passwd", 126, "/etc/passwd: not an executable file"},
        OptionCase{"-- /tmp", 126, "/tmp: not an executable file"},
        OptionCase{"--devices 0 --signal 0x0 -- true", 0, ""},
        OptionCase{"--devices 16 --signal 3840x2160@59.94 -- true", 0, ""},
        OptionCase{"--signal 320x200@23 --min-buffers 4 -- true", 0, ""}));

// Catches a runner that finds only programs in fixed places, not a program
// the user installed in a directory of PATH.
TEST(VelmoSim, ProgramFoundThroughPath)
{
    TempDir bin;
    const std::string script = bin.path() + "/velmo-sim-probe";
    std::ofstream(script) << "#!/bin/sh\necho \"probe sees $UMOCKDEV_DIR\"\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const Result r = run("PATH='" + bin.path() + "':\"$PATH\" " VELMO_SIM " -- velmo-sim-probe");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("probe sees /"), std::string::npos) << r.out << r.err;
}

// The control channel, reached from the program under velmo-sim.
TEST(VelmoSim, ControlChannelFromTheProgram)
{
    const Result r = run(std::string(VELMO_SIM) +
                         " -- sh -c '" VELMO_SIM " ctl signal 1 1280x720 && " VELMO_SIM
                         " ctl list && " VELMO_SIM " ctl unplug 1 && " VELMO_SIM " ctl list'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 2b77:3661 3-2 /dev/video0 plugged"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 2b77:3661 3-2 /dev/video0 unplugged"), std::string::npos) << r.out;
}

// Catches a --verbose that does not say where the control socket is, or
// whose ctl command line does not work when pasted into another terminal
// (a relative path to velmo-sim, a missing UMOCKDEV_DIR).
TEST(VelmoSim, VerboseGivesAWorkingCtlCommand)
{
    RunningSim sim("--devices 1");
    const std::string root = sim.root();
    ASSERT_FALSE(root.empty()) << sim.log();
    const std::string log = sim.log();
    EXPECT_NE(log.find("control socket " + root + "/vtovrin/control\n"), std::string::npos) << log;
    std::istringstream lines(log);
    std::string line, command;
    while (std::getline(lines, line)) {
        if (line.find("UMOCKDEV_DIR=") != std::string::npos &&
            line.find(" ctl help") != std::string::npos)
            command = line;
    }
    ASSERT_FALSE(command.empty()) << log;
    // Another terminal: another directory, no UMOCKDEV_DIR of its own.
    const std::string other = "cd / && env -u UMOCKDEV_DIR sh -c ";
    Result help = run(other + "'" + command + "'");
    EXPECT_EQ(help.status, 0) << command << "\n" << help.err;
    EXPECT_NE(help.out.find("HANDLE"), std::string::npos) << help.out;
    command.replace(command.rfind(" ctl help"), 9, " ctl list");
    Result list = run(other + "'" + command + "'");
    EXPECT_EQ(list.status, 0) << command << "\n" << list.err;
    EXPECT_NE(list.out.find("1 2b77:3661 3-2 /dev/video0 plugged"), std::string::npos) << list.out;
}

struct CtlCase
{
    const char *command; // after velmo-sim ctl; device 1 plugged, 2 unplugged
    int status;
    const char *message; // part of stderr on an error, of stdout otherwise
};

class VelmoSimCtl : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_sim = new RunningSim("--devices 2");
        s_root = s_sim->root();
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    static Result ctl(const std::string &command)
    {
        return run("UMOCKDEV_DIR='" + s_root + "' " VELMO_SIM " ctl " + command);
    }

    static RunningSim *s_sim;
    static std::string s_root;
};

RunningSim *VelmoSimCtl::s_sim = nullptr;
std::string VelmoSimCtl::s_root;

// Catches commands on an unplugged or unknown device that answer "ok" (a
// script then believes the signal changed), arguments taken silently
// (a wrapped size, a flag byte out of range, a negative buffer limit, a
// missing or extra argument), and errors that come back on stdout or with
// status 0, so that "ctl ... && ..." goes on.
TEST_F(VelmoSimCtl, ErrorsAreErrors)
{
    ASSERT_FALSE(s_root.empty()) << s_sim->log();
    ASSERT_EQ(ctl("unplug 2").status, 0);
    const CtlCase cases[] = {
        {"signal 9 1280x720", 1, "unknown device 9"},
        {"text 9", 1, "unknown device 9"},
        {"signal abc 1280x720", 1, "not a device handle: abc"},
        {"signal 0 1280x720", 1, "not a device handle: 0"},
        {"signal 2 1280x720", 1, "device 2 is unplugged"},
        {"unplug 2", 1, "device 2 is unplugged"},
        {"bindhid 2", 1, "device 2 is unplugged"},
        {"faults 2 stall=200", 1, "device 2 is unplugged"},
        {"video 2 errorbuffers=1", 1, "device 2 is unplugged"},
        {"signal 1 1280x720x1", 1, "not WxH"},
        {"signal 1 70000x720", 1, "320x200 to 3840x2160"},
        {"signal 1 1280x720@75", 1, "from 23 to 60 Hz"},
        {"signal 1 1280x720 2", 1, "FLAGS is 0 or 1"},
        {"signal 1", 1, "usage: signal H WxH[@HZ] [FLAGS]"},
        {"signal 1 1280x720 1 1", 1, "usage: signal"},
        {"video 1", 1, "usage: video H KEY=N"},
        {"video 1 maxbuffers=-1", 1, "bad value for maxbuffers"},
        {"video 1 errorbuffers=-5", 1, "bad value for errorbuffers"},
        {"video 1 colour=1", 1, "unknown key colour"},
        {"faults 1 colour=1", 1, "unknown key colour"},
        {"faults 1 sizereply=6", 1, "bad value for sizereply"},
        {"reports 1 later", 1, "usage: reports H [clock]"},
        {"unplug", 1, "usage: unplug H"},
        {"list extra", 1, "usage: list"},
        {"frobnicate", 1, "unknown command frobnicate"},
        {"plug colour=red", 1, "unknown key colour"},
        // Reading back what an unplugged device received still works.
        {"reports 2", 0, "ok"},
        {"text 2", 0, "ok"},
        {"signal 1 1280x720@59.94 1", 0, "ok"},
        {"list", 0, "2 2b77:3661 3-3 /dev/video1 unplugged"},
    };
    for (const CtlCase &c : cases) {
        const Result r = ctl(c.command);
        EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.out << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << c.command << "\n" << r.out;
            EXPECT_EQ(r.err, "") << c.command;
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
            EXPECT_EQ(r.out.find("ok"), std::string::npos) << c.command << "\n" << r.out;
        }
    }
}

// Catches ctl that cannot be used without reading the source: a command
// missing from the help, columns of the answers and the flags left
// unexplained.
TEST_F(VelmoSimCtl, HelpExplainsCommandsColumnsAndFlags)
{
    ASSERT_FALSE(s_root.empty()) << s_sim->log();
    const Result r = ctl("help");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &command : vt::controlCommands()) {
        EXPECT_TRUE(r.out.rfind(command + "\n", 0) == 0 || r.out.rfind(command + " ", 0) == 0 ||
                    r.out.find("\n" + command + "\n") != std::string::npos ||
                    r.out.find("\n" + command + " ") != std::string::npos)
            << "no entry for " << command << " in\n"
            << r.out;
    }
    // The columns of list, reports and requests, and what the flags and
    // fault keys do.
    for (const char *term :
         {"HANDLE",       "VID:PID", "BUS-PORT",  "VIDEO",    "STATE", "unplugged",
          "TIME",         "IFACE",   "KIND",      "BYTES",    "clock", "CLOCK_MONOTONIC",
          "nanoseconds",  "TYPE",    "REQ",       "stall",    "FLAGS", "padding",
          "errorbuffers", "profile", "sizereply", "COMPLETE", "ENTRY"}) {
        EXPECT_NE(r.out.find(term), std::string::npos) << term << " not in\n" << r.out;
    }
}

// Catches ctl without its environment or without a command that fails with
// nothing but a socket error, or silently.
TEST(VelmoSim, CtlWithoutRootOrCommand)
{
    Result r = run("env -u UMOCKDEV_DIR " VELMO_SIM " ctl list");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("UMOCKDEV_DIR is not set"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--verbose"), std::string::npos) << r.err;
    r = run("UMOCKDEV_DIR=/nonexistent " VELMO_SIM " ctl");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no command"), std::string::npos) << r.err;
    r = run("UMOCKDEV_DIR=/nonexistent " VELMO_SIM " ctl list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
}

// Catches a help that needs a running session (a user reads it first), or
// that differs from the control channel's own text.
TEST(VelmoSim, CtlHelpNeedsNoSession)
{
    const std::string expected = std::string(vt::controlHelp()) + "ok\n";
    for (const char *environment : {"env -u UMOCKDEV_DIR ", "UMOCKDEV_DIR=/nonexistent "}) {
        const Result r = run(std::string(environment) + VELMO_SIM " ctl help");
        EXPECT_EQ(r.status, 0) << environment << "\n" << r.err;
        EXPECT_EQ(r.out, expected) << environment;
        EXPECT_EQ(r.err, "") << environment;
    }
}

// A caller that started velmo-sim cannot reach its control socket when the
// root file is missing, names another root than the program's, or is written
// after the program has started (the program reads it here, so it must exist).
TEST(VelmoSim, RootFileNamesTheProgramsTestbed)
{
    TempDir dir;
    const std::string file = dir.path() + "/root";
    const Result r =
        run(std::string(VELMO_SIM) + " --root-file " + file + " -- sh -c 'test \"$(cat " + file +
            ")\" = \"$UMOCKDEV_DIR\" && " VELMO_SIM " ctl list'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 2b77:3661 3-2 /dev/video0 plugged"), std::string::npos) << r.out;
}

// Devices plugged while the program runs must reach its libusb (uevents
// that umockdev only sends for devices it can see under /sys).
TEST(VelmoSim, HotplugReachesTheProgram)
{
    const Result r = run(std::string(VELMO_SIM) + " --devices 0 -- " LSUSB " --hotplug '" VELMO_SIM
                                                  " ctl plug bootloader,port=5' 04b4:00f3");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("appeared 04b4:00f3"), std::string::npos) << r.out;
}

} // namespace

// velmo-sim as a person runs it: velmo-sim [options] -- program.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

// Runs a shell command line; returns its output and exit status.
std::pair<std::string, int> run(const std::string &command)
{
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p))
        out += buf;
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A runner whose program does not see the devices (wrong environment or
// preload order), whose usbfs does not answer across processes, or that
// loses the program's exit status.
TEST(VelmoSim, ProgramSeesTheDevicesAndItsStatusComesBack)
{
    auto [out, status] =
        run(std::string(VELMO_SIM) + " --devices 2 --device bootloader,port=7 -- " LSUSB " 3");
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find("2b77:3661 bus 3 ports 2 ping 1"), std::string::npos) << out;
    EXPECT_NE(out.find("2b77:3661 bus 3 ports 3 ping 1"), std::string::npos) << out;
    EXPECT_NE(out.find("04b4:00f3 bus 3 ports 7"), std::string::npos) << out;
}

// Bad options must not start the program with a half-built testbed.
TEST(VelmoSim, RejectsBadDeviceSpec)
{
    auto [out, status] = run(std::string(VELMO_SIM) + " --device tovrin3,colour=red -- true");
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("unknown key colour"), std::string::npos) << out;
}

// The control channel, reached from the program under velmo-sim.
TEST(VelmoSim, ControlChannelFromTheProgram)
{
    auto [out, status] = run(std::string(VELMO_SIM) +
                             " -- sh -c '" VELMO_SIM " ctl signal 1 1280x720 && " VELMO_SIM
                             " ctl list && " VELMO_SIM " ctl unplug 1 && " VELMO_SIM " ctl list'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1 2b77:3661 3-2 /dev/video0 plugged"), std::string::npos) << out;
    EXPECT_NE(out.find("1 2b77:3661 3-2 /dev/video0 unplugged"), std::string::npos) << out;
}

// A caller that started velmo-sim cannot reach its control socket when the
// root file is missing, names another root than the program's, or is written
// after the program has started (the program reads it here, so it must exist).
TEST(VelmoSim, RootFileNamesTheProgramsTestbed)
{
    char dir[] = "/tmp/velmo-sim-root-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/root";
    auto [out, status] =
        run(std::string(VELMO_SIM) + " --root-file " + file + " -- sh -c 'test \"$(cat " + file +
            ")\" = \"$UMOCKDEV_DIR\" && " VELMO_SIM " ctl list'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1 2b77:3661 3-2 /dev/video0 plugged"), std::string::npos) << out;
    std::remove(file.c_str());
    ::rmdir(dir);
}

// Devices plugged while the program runs must reach its libusb (uevents
// that umockdev only sends for devices it can see under /sys).
TEST(VelmoSim, HotplugReachesTheProgram)
{
    auto [out, status] =
        run(std::string(VELMO_SIM) + " --devices 0 -- " LSUSB " --hotplug '" VELMO_SIM
                                     " ctl plug bootloader,port=5' 04b4:00f3");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("appeared 04b4:00f3"), std::string::npos) << out;
}

} // namespace

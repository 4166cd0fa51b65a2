#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"
#include "vt_testbed.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string locator(unsigned bus, unsigned dev, unsigned iface)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04x:%04x:%02x", bus, dev, iface);
    return buf;
}

// Names of a directory in the order readdir() lists them, the order discovery
// must follow.
std::vector<std::string> listing(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string readFirstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class Discovery : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!vt::Testbed::preloadActive())
            GTEST_SKIP() << "umockdev preload not active";
        bed = std::make_unique<vt::Testbed>();
    }

    std::deque<KvmDeviceInfo> scanQuietly(std::string *errors = nullptr)
    {
        CaptureStderr();
        auto result = kvm::scan();
        std::string err = GetCapturedStderr();
        if (errors)
            *errors = err;
        return result;
    }

    std::unique_ptr<vt::Testbed> bed;
};

// Catches a scan that throws, lists something, or stays silent when the UVC
// driver is not loaded at all.
TEST_F(Discovery, NoUvcDriverDirectory)
{
    vt::DeviceSpec noVideo = vt::tovrin3Spec();
    noVideo.video = false;
    bed->plug(noVideo);
    std::string errors;
    EXPECT_TRUE(scanQuietly(&errors).empty());
    EXPECT_EQ(errors, "Can't open directory: /sys/bus/usb/drivers/uvcvideo\n");
}

// Catches a record built from the wrong sysfs files: every field of a plain
// Tovrin 3 as discovery must fill it.
TEST_F(Discovery, FillsTheRecordOfATovrin3)
{
    const int h = bed->plug(vt::tovrin3Spec());
    std::string errors;
    const auto found = scanQuietly(&errors);
    ASSERT_EQ(found.size(), 1u) << errors;
    const KvmDeviceInfo &d = found.front();
    EXPECT_EQ(d.name, "Tovrin3"); // first word of "Tovrin3 KVM"
    EXPECT_EQ(d.serial, "A1B2C3D4");
    EXPECT_EQ(d.version, "");
    EXPECT_EQ(d.video.scanPath, bed->videoNode(h));
    EXPECT_EQ(d.video.path, d.video.scanPath);
    const std::string loc = locator(3, bed->devnum(h), 3);
    EXPECT_EQ(d.keyboard, loc);
    EXPECT_EQ(d.mouse, loc);
    EXPECT_EQ(d.touch, loc);
    EXPECT_EQ(d.feature, loc);
    EXPECT_EQ(d.vid, 0x2B77);
    EXPECT_EQ(d.pid, 0x3661);
    EXPECT_EQ(d.discoverTime.time_since_epoch().count(), 0);
    EXPECT_EQ(errors, "");
}

struct SpecCase
{
    const char *what;
    std::function<void(vt::DeviceSpec &)> change;
    bool listed;
    std::function<void(const KvmDeviceInfo &, vt::Testbed &, int)> check;
};

// Catches each way a device's sysfs tree can differ from the plain case.
TEST_F(Discovery, DeviceVariants)
{
    const SpecCase cases[] = {
        {"foreign product on uvcvideo", [](vt::DeviceSpec &s) { s = vt::foreignSpec(); }, false,
         nullptr},
        {"Tovrin 3 in repair identity", [](vt::DeviceSpec &s) { s.pid = 0x366F; }, false, nullptr},
        {"HID interface not bound yet", [](vt::DeviceSpec &s) { s.hidInterfaces = 0; }, false,
         nullptr},
        {"missing serial", [](vt::DeviceSpec &s) { s.serial.reset(); }, true,
         [](const KvmDeviceInfo &d, vt::Testbed &, int) { EXPECT_EQ(d.serial, ""); }},
        {"multi-word product", [](vt::DeviceSpec &s) { s.product = "Tovrin 3 USB KVM"; }, true,
         [](const KvmDeviceInfo &d, vt::Testbed &, int) { EXPECT_EQ(d.name, "Tovrin"); }},
        {"interface number 0x0a", [](vt::DeviceSpec &s) { s.hidInterfaceNumber = 0x0a; }, true,
         [](const KvmDeviceInfo &d, vt::Testbed &tb, int h) {
             EXPECT_EQ(d.keyboard, locator(3, tb.devnum(h), 0x0a));
         }},
        {"two HID interfaces", [](vt::DeviceSpec &s) { s.hidInterfaces = 2; }, true,
         [](const KvmDeviceInfo &d, vt::Testbed &tb, int h) {
             // The first HID-class interface in directory order names all four roles.
             std::string expected;
             for (const auto &name : listing(tb.sysPath(h))) {
                 const std::string dir = tb.sysPath(h) + "/" + name;
                 if (name.find(':') == std::string::npos ||
                     readFirstLine(dir + "/bInterfaceClass") != "03")
                     continue;
                 expected =
                     locator(3, tb.devnum(h),
                             std::stoul(readFirstLine(dir + "/bInterfaceNumber"), nullptr, 16));
                 break;
             }
             ASSERT_FALSE(expected.empty());
             EXPECT_EQ(d.keyboard, expected);
             EXPECT_EQ(d.feature, expected);
         }},
        {"video interface with two nodes", [](vt::DeviceSpec &s) { s.videoNodes = 2; }, true,
         [](const KvmDeviceInfo &d, vt::Testbed &, int) {
             EXPECT_EQ(d.video.scanPath.rfind("/dev/video", 0), 0u) << d.video.scanPath;
             EXPECT_EQ(d.video.scanPath, d.video.path);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vt::DeviceSpec spec = vt::tovrin3Spec();
        c.change(spec);
        const int h = bed->plug(spec);
        std::string errors;
        const auto found = scanQuietly(&errors);
        ASSERT_EQ(found.size(), c.listed ? 1u : 0u) << errors;
        if (c.check)
            c.check(found.front(), *bed, h);
        EXPECT_EQ(errors, "");
        bed->unplug(h);
    }
}

// Catches a device that stays hidden once its HID function comes up late,
// or that is listed half-bound.
TEST_F(Discovery, ListedOnceTheHidInterfaceIsBound)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.hidInterfaces = 0;
    const int h = bed->plug(spec);
    EXPECT_TRUE(scanQuietly().empty());
    ASSERT_TRUE(bed->bindHid(h));
    const auto found = scanQuietly();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().keyboard, locator(3, bed->devnum(h), 3));
}

// Catches the node choice following something other than the listing order of
// the video interface's video4linux directory.
TEST_F(Discovery, FirstListedVideoNodeWins)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.videoNodes = 2;
    const int h = bed->plug(spec);
    const auto found = scanQuietly();
    ASSERT_EQ(found.size(), 1u);

    // Find the UVC interface directory that has a video4linux folder.
    std::string expected;
    for (const auto &ifName : listing(bed->sysPath(h))) {
        const std::string v4l = bed->sysPath(h) + "/" + ifName + "/video4linux";
        for (const auto &node : listing(v4l)) {
            if (node != "." && node != "..") {
                expected = "/dev/" + node;
                break;
            }
        }
        if (!expected.empty())
            break;
    }
    EXPECT_EQ(found.front().video.scanPath, expected);
}

// Catches the capture-mode query keeping compressed or stepwise modes, or
// losing the highest rate of a size.
TEST_F(Discovery, CaptureModesOfTheNode)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    const int h = bed->plug(spec);
    auto found = scanQuietly();
    ASSERT_EQ(found.size(), 1u);
    const auto &formats = found.front().video.formats;
    ASSERT_FALSE(formats.empty()) << "the virtual node answers mode queries";

    std::vector<int32_t> codeOrder;
    bool saw1080p60 = false;
    for (const auto &f : formats) {
        EXPECT_TRUE(f.mediaFormat == KVM_PIX_FMT_YU12 || f.mediaFormat == KVM_PIX_FMT_NV12 ||
                    f.mediaFormat == KVM_PIX_FMT_YUYV)
            << std::hex << f.mediaFormat;
        if (codeOrder.empty() || codeOrder.back() != f.mediaFormat)
            codeOrder.push_back(f.mediaFormat);
        if (f.width == 1920 && f.height == 1080) {
            // The size offers 1/30 and 1/60: the highest rate wins.
            EXPECT_EQ(f.fps, 60.0);
            EXPECT_EQ(f.fps_den, 1u);
            EXPECT_EQ(f.fps_num, 60u);
            saw1080p60 = true;
        }
    }
    EXPECT_TRUE(saw1080p60);
    EXPECT_EQ(codeOrder.size(), 3u) << "formats must come grouped by pixel code";
    bed->unplug(h);

    for (auto profile :
         {vt::VideoProfile::MjpgOnly, vt::VideoProfile::StepwiseOnly, vt::VideoProfile::NoAnswer}) {
        vt::DeviceSpec other = vt::tovrin3Spec();
        other.profile = profile;
        const int o = bed->plug(other);
        found = scanQuietly();
        ASSERT_EQ(found.size(), 1u) << "listed even without usable modes";
        EXPECT_TRUE(found.front().video.formats.empty()) << int(profile);
        bed->unplug(o);
    }
}

// Catches a scan that reports one device per interface or loses the second
// device when several are attached.
TEST_F(Discovery, SeveralDevices)
{
    vt::DeviceSpec a = vt::tovrin3Spec();
    vt::DeviceSpec b = vt::tovrin3Spec();
    b.port = "4";
    b.serial = "FFEE0011";
    bed->plug(a);
    bed->plug(b);
    vt::DeviceSpec foreign = vt::foreignSpec();
    foreign.port = "5";
    bed->plug(foreign);
    auto found = scanQuietly();
    ASSERT_EQ(found.size(), 2u);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found[0].serial, "A1B2C3D4");
    EXPECT_EQ(found[1].serial, "FFEE0011");
    EXPECT_NE(found[0].keyboard, found[1].keyboard);
    EXPECT_NE(found[0].video.scanPath, found[1].video.scanPath);
}

class Uevent : public testing::Test
{
protected:
    std::string write(const std::string &text)
    {
        char tmpl[] = "/tmp/uevent-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        path = tmpl;
        return path;
    }
    void TearDown() override
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    std::string path;
};

// Catches values cut at a second '=', a line without '=' aborting the parse,
// and an earlier duplicate key winning.
TEST_F(Uevent, ParsesKeyValueLines)
{
    CaptureStderr();
    auto map = read_uevent(write("DRIVER=usbhid\nMODALIAS=usb:v2B77p3661\nbroken line\nEMPTY=\n"
                                 "A=b=c\nDRIVER=uvcvideo\n"));
    EXPECT_EQ(GetCapturedStderr(), "Can't parse uevent line: broken line\n");
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map["DRIVER"], "uvcvideo");
    EXPECT_EQ(map["EMPTY"], "");
    EXPECT_EQ(map["A"], "b=c");
    EXPECT_TRUE(map.count("MODALIAS"));

    CaptureStderr();
    EXPECT_TRUE(read_uevent("/nonexistent/uevent").empty());
    EXPECT_EQ(GetCapturedStderr(), "");
}

} // namespace

/*
 * Finds supported devices by walking the uvcvideo driver directory in sysfs and turns each match
 * into one record. scan() follows a bound video interface to its parent USB device, checks the ids
 * there, goes through the sibling interfaces for a video node and a HID locator, and asks the node
 * for its formats last. probeAccess() parses that same locator back into a USB node path, so the
 * two must agree on its format. create() takes a share of the one HID library instance, which the
 * mutex-guarded sys starts on demand.
 */
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <libgen.h>
#include <unistd.h>
#include <vector>

#include <linux/videodev2.h>
#include <sys/stat.h>

#include "hidapiv4l2kvmdevice.h"
#include "v4l2ioctl.h"

using kvm::xioctl;

namespace {

const std::string sysDriversPrefix = "/sys/bus/usb/drivers/";
const std::string devprefix = "/dev/";

constexpr uint16_t kSupportedVendor = 0x2B77;
constexpr uint16_t kSupportedProduct = 0x3661;

struct DirCloser
{
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Follows symlinks, and is false for whatever makes stat() fail, a missing right on the way
// included.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The symlink's text; empty when it cannot be read.
std::string readLink(const std::string &path)
{
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == ENAMETOOLONG) {
                buf.resize(buf.size() * 2);
                continue;
            }
            return {};
        }
        // A full buffer may mean the text was cut: try again with more room.
        if (size_t(n) == buf.size()) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // readlink() writes no terminating null, so the length has to come from its return value.
        return std::string(buf.data(), size_t(n));
    }
}

// dirname() may write into its argument and return a pointer into it, so it gets a null-terminated
// copy, and the result becomes a string before that copy goes. "/a/1-2/1-2:1.0" gives "/a/1-2".
std::string dirName(const std::string &path)
{
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return dirname(copy.data());
}

std::string baseName(const std::string &path)
{
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return basename(copy.data());
}

// The base matters because sysfs mixes them: the text "10" is 16 with std::hex and 10 with
// std::dec. When the file cannot be opened, value keeps what the caller put there.
template <typename T>
bool readValue(const std::string &path, T &value, std::ios_base &(*base)(std::ios_base &))
{
    std::ifstream in(path);
    if (!in)
        return false;
    in >> base >> value;
    return bool(in);
}

// First whitespace-delimited word of the file; empty when it cannot be read.
std::string readWord(const std::string &path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// Walks three nested lists, pixel formats, their sizes and the frame intervals of each size; the
// first ioctl that fails ends a list. Each format and size pair gives one entry, with the highest
// rate found. If the node cannot be opened the list stays empty, and scan() still reports the
// device.
void queryFormats(KvmVideoInfo &video)
{
    int fd = open(video.scanPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;

    for (uint32_t fmtIndex = 0;; ++fmtIndex) {
        v4l2_fmtdesc fmt{};
        fmt.index = fmtIndex;
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &fmt) < 0)
            break;
        if (fmt.pixelformat != KVM_PIX_FMT_YU12 && fmt.pixelformat != KVM_PIX_FMT_NV12 &&
            fmt.pixelformat != KVM_PIX_FMT_YUYV)
            continue;

        for (uint32_t sizeIndex = 0;; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = fmt.pixelformat;
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0)
                break;
            // A stepwise or continuous entry describes a range, so it has no single width and
            // height to record.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                continue;

            KvmVideoFormat mode;
            mode.width = size.discrete.width;
            mode.height = size.discrete.height;
            mode.mediaFormat = int32_t(fmt.pixelformat);
            // Stays 0 when the size lists no usable discrete interval; the mode is recorded all
            // the same.
            mode.fps = 0.0;
            for (uint32_t ivalIndex = 0;; ++ivalIndex) {
                v4l2_frmivalenum ival{};
                ival.index = ivalIndex;
                ival.pixel_format = fmt.pixelformat;
                ival.width = size.discrete.width;
                ival.height = size.discrete.height;
                if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0)
                    break;
                if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE || ival.discrete.numerator == 0)
                    continue;
                // The driver gives seconds per frame, so the fraction is turned over: 1/30 becomes
                // 30 fps with fps_num 30 and fps_den 1. That is why a zero numerator is passed
                // over above.
                const double rate = double(ival.discrete.denominator) / ival.discrete.numerator;
                if (rate > mode.fps) {
                    mode.fps = rate;
                    mode.fps_den = ival.discrete.numerator;
                    mode.fps_num = ival.discrete.denominator;
                }
            }
            video.formats.push_back(mode);
        }
    }
    close(fd);
}

// Fills the HID locators from the interface directory ifDir when it is a
// HID-class interface; the first one found wins.
void takeHidInterface(KvmDeviceInfo &info, const std::string &ifDir, uint16_t bus, uint16_t dev)
{
    DirPtr dir(opendir(ifDir.c_str()));
    if (!dir) {
        std::cerr << "Can't open dir: " << ifDir << "\n";
        return;
    }
    unsigned ifClass = 0;
    if (!readValue(ifDir + "/bInterfaceClass", ifClass, std::hex) || ifClass != 3)
        return;
    unsigned ifNumber = 0;
    if (!readValue(ifDir + "/bInterfaceNumber", ifNumber, std::hex))
        return;

    char locator[32];
    // All three fields are hexadecimal: bus 1, device 10, interface 2 gives "0001:000a:02".
    // probeAccess() reads them back with the same base.
    std::snprintf(locator, sizeof(locator), "%04x:%04x:%02x", unsigned(bus), unsigned(dev),
                  ifNumber);
    // The four locators are set together, so an empty keyboard stands for all of them being unset.
    if (info.keyboard.empty()) {
        info.keyboard = locator;
        info.mouse = locator;
        info.touch = locator;
        info.feature = locator;
    }
}

// The node of the first listed video4linux entry that names one.
std::string findVideoNode(const std::string &ifDir)
{
    const std::string v4lDir = ifDir + "/video4linux";
    DirPtr dir(opendir(v4lDir.c_str()));
    if (!dir)
        return {};
    while (dirent *entry = readdir(dir.get())) {
        // An entry whose uevent cannot be opened or holds no DEVNAME is passed over.
        // DEVNAME=video0 gives /dev/video0.
        auto uevent = read_uevent(v4lDir + "/" + entry->d_name + "/uevent");
        auto it = uevent.find("DEVNAME");
        if (it != uevent.end())
            return devprefix + it->second;
    }
    return {};
}

} // namespace

std::map<std::string, std::string> read_uevent(const std::string &path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    if (!in)
        return values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may itself contain one: "A=b=c" maps A to "b=c". If
        // a key comes twice, the later line wins.
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            std::cerr << "Can't parse uevent line: " << line << "\n";
            continue;
        }
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

namespace kvm {

std::deque<KvmDeviceInfo> scan()
{
    std::deque<KvmDeviceInfo> result;

    const std::string driverDir = sysDriversPrefix + "uvcvideo";
    DirPtr drivers(opendir(driverDir.c_str()));
    if (!drivers) {
        std::cerr << "Can't open directory: " << driverDir << std::endl;
        return result;
    }

    while (dirent *entry = readdir(drivers.get())) {
        const std::string e = driverDir + "/" + entry->d_name;
        // Bound interfaces appear here as symlinks beside the driver's own control files; only an
        // interface that registered a video node has this subdirectory.
        if (!exists(e + "/video4linux"))
            continue;
        const std::string link = readLink(e);
        if (link.empty())
            continue;

        // The link text is relative to driverDir, so it is joined to it and the kernel resolves
        // the ".." parts on access. For a link ending in "1-2/1-2:1.0", devDir ends in "1-2" and
        // sysName is "1-2".
        const std::string ifPath = driverDir + "/" + link;
        const std::string devDir = dirName(ifPath);
        const std::string sysName = baseName(devDir);
        if (!exists(devDir + "/idVendor") || !exists(devDir + "/idProduct"))
            continue;

        uint16_t vid = 0;
        uint16_t pid = 0;
        bool idsRead = true;
        // Only a failed open is reported here. Text that does not parse as hexadecimal leaves the
        // id at 0, which the comparison with the supported ids then rejects.
        for (auto [file, value] : {std::pair{"/idVendor", &vid}, std::pair{"/idProduct", &pid}}) {
            const std::string path = devDir + file;
            std::ifstream in(path);
            if (!in) {
                std::cerr << "Can't open file: " << path << "\n";
                idsRead = false;
                break;
            }
            in >> std::hex >> *value;
        }
        if (!idsRead)
            continue;

        const std::string name = readWord(devDir + "/product");
        const std::string serial = readWord(devDir + "/serial");
        uint16_t bus = 0;
        uint16_t dev = 0;
        readValue(devDir + "/busnum", bus, std::dec);
        readValue(devDir + "/devnum", dev, std::dec);

        if (vid != kSupportedVendor || pid != kSupportedProduct)
            continue;

        KvmDeviceInfo info;
        info.name = name;
        info.serial = serial;
        info.vid = vid;
        info.pid = pid;

        DirPtr devEntries(opendir(devDir.c_str()));
        if (!devEntries) {
            std::cerr << "Can't open directory: " << devDir << std::endl;
            continue;
        }
        while (dirent *sub = readdir(devEntries.get())) {
            const std::string subName = sub->d_name;
            // Interface directories carry the device's name, as "1-2:1.0" does for "1-2"; this
            // drops attribute files and other subdirectories.
            if (subName.find(sysName) == std::string::npos)
                continue;
            const std::string ifDir = devDir + "/" + subName;
            const auto uevent = read_uevent(ifDir + "/uevent");
            const auto driverIt = uevent.find("DRIVER");
            const auto typeIt = uevent.find("DEVTYPE");
            const std::string driver = driverIt != uevent.end() ? driverIt->second : "";
            const std::string devType = typeIt != uevent.end() ? typeIt->second : "";
            if (driver.empty() && devType.empty())
                continue;

            if (driver == "uvcvideo") {
                const std::string node = findVideoNode(ifDir);
                // The first node found is kept, so a device with several video nodes is opened
                // through the one listed first.
                if (!node.empty() && info.video.scanPath.empty()) {
                    info.video.scanPath = node;
                    info.video.path = node;
                }
            } else if (driver == "usbhid" ||
                       (devType == "usb_interface" && info.keyboard.empty())) {
                // Reached also for an interface that usbhid does not hold, as long as no HID
                // locator is known, so a HID function without its usual driver is still found.
                // takeHidInterface() checks the interface class itself, which keeps other kinds
                // out.
                takeHidInterface(info, ifDir, bus, dev);
            }
        }

        // The HID or the video function is not bound yet.
        if (info.keyboard.empty() || info.video.scanPath.empty())
            continue;

        // Left until the record is complete, because it opens the video node.
        queryFormats(info.video);
        result.push_back(std::move(info));
    }
    return result;
}

KvmAccessRefusal probeAccess(const KvmDeviceInfo &info)
{
    unsigned bus = 0, dev = 0, iface = 0;
    if (std::sscanf(info.keyboard.c_str(), "%x:%x:%x", &bus, &dev, &iface) != 3)
        return {};
    char node[64];
    // The locator is hexadecimal but the node path is decimal with three digits: "0001:000a:02"
    // leads to /dev/bus/usb/001/010.
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", bus, dev);
    const int fd = ::open(node, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // Gone already: the scan will say so; a refusal is about rights.
        if (err == ENOENT || err == ENODEV)
            return {};
        return {node, err};
    }
    ::close(fd);
    return {};
}

std::shared_ptr<KvmDeviceSystem> SharedSystem::get()
{
    // Held across the start as well, so two threads that find no instance cannot both start the
    // library.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<KvmDeviceSystem> running = m_instance.lock();
    if (!running) {
        // After a failed start m_instance holds nothing, so the next call tries again.
        running = HidApiSystem::start();
        m_instance = running;
    }
    return running;
}

long SharedSystem::use_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The weak pointer does not count itself; the result is a snapshot that other threads may
    // change at once.
    return m_instance.use_count();
}

// Constant-initialised (a mutex and an empty weak pointer): nothing runs
// before main.
SharedSystem sys;

std::unique_ptr<KvmDevice> create()
{
    // Passing sys converts it through its operator, which calls get(): making a device starts the
    // library if nobody holds it. A null result is handed on to the device object unchecked.
    return std::make_unique<HidApiV4l2KvmDevice>(sys);
}

} // namespace kvm

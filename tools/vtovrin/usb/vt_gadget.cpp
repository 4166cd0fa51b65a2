/*
 * Presents a DeviceModel to the host kernel as a USB gadget, built from configfs entries and
 * FunctionFS mounts. plug writes the identity, creates the functions, starts their threads and
 * binds the UDC, then polls sysfs until the host has enumerated the device. From then on the
 * threads pass control requests and HID output to the model and send its answers back. unplug
 * unbinds first, then stops the threads and removes the entries in the reverse of their nesting.
 * prepare must run before any plug, because it installs the signal handler that stopping the
 * threads relies on.
 */
#include "vt_gadget.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <pthread.h>
#include <unistd.h>

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "vt_testbed.h"

namespace vt {

namespace {

const char kConfigfs[] = "/sys/kernel/config";
const char kGadgets[] = "/sys/kernel/config/usb_gadget";
const char kMounts[] = "/run/vtovrin-gadget";

// Opens without O_CREAT, so a missing attribute is a failure and no file is created. The text goes
// out in a single write and a short write counts as failure. errno is kept across close so that
// build can report why the write failed.
bool writeFile(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n == ssize_t(text.size());
}

// Returns the first line without its newline, or an empty string when the file can't be read.
// Callers that poll sysfs rely on this: a file that isn't there yet simply fails to match.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string hex4(uint16_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof(buf), "0x%04x", v);
    return buf;
}

// No match gives an empty list. Matches come in glob's alphabetical order, which is not numeric
// order.
std::vector<std::string> globAll(const std::string &pattern)
{
    std::vector<std::string> out;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i)
            out.push_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

// Appends the value low byte first, as FunctionFS expects: 0x01020304 becomes 04 03 02 01.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// FunctionFS descriptors (v2 layout) of one interface, the same at full and
// high speed but for the interrupt interval.
std::vector<uint8_t> functionDescriptors(bool hid, uint16_t reportLength)
{
    // Yields the descriptor bytes for one speed with the number of descriptors in them: one for
    // the vendor interface, four for HID (interface, HID, two endpoints). The count must follow
    // any descriptor added here, since FunctionFS parses exactly that many.
    auto speed = [&](uint8_t interval) {
        std::vector<uint8_t> d;
        if (!hid) {
            d = {9, USB_DT_INTERFACE, 0, 0, 0, 0xFF, 0x00, 0x00, 0};
            return std::make_pair(d, 1u);
        }
        d = {9, USB_DT_INTERFACE, 0, 0, 2, 0x03, 0x00, 0x00, 0};
        d.insert(d.end(), {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, uint8_t(reportLength & 0xff),
                           uint8_t(reportLength >> 8)});
        // FunctionFS names the endpoint files by their order here, not by address: this IN
        // endpoint becomes ep1 and the OUT endpoint below becomes ep2, which is how build opens
        // them.
        d.insert(d.end(), {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 64, 0, interval});
        d.insert(d.end(), {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_INT, 64, 0, interval});
        return std::make_pair(d, 4u);
    };
    // Both intervals mean 1 ms: full speed counts in frames of 1 ms, while high speed takes
    // 2^(4-1) = 8 microframes of 125 µs.
    const auto fs = speed(1), hs = speed(4);
    std::vector<uint8_t> out;
    put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(out, 0); // length, below
    // Interface 0 takes every vendor request addressed to the device: the
    // tool sends them with the device as recipient.
    put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                   (hid ? 0u : uint32_t(FUNCTIONFS_ALL_CTRL_RECIP)));
    put32(out, fs.second);
    put32(out, hs.second);
    out.insert(out.end(), fs.first.begin(), fs.first.end());
    out.insert(out.end(), hs.first.begin(), hs.first.end());
    // The length covers the whole blob with its 20 header bytes: 20 + 2 * 9 = 38 for the vendor
    // interface and 20 + 2 * 32 = 84 for HID.
    const uint32_t length = uint32_t(out.size());
    for (int i = 0; i < 4; ++i)
        out[4 + i] = uint8_t(length >> (8 * i));
    return out;
}

// An empty string table: four 32-bit words, hence the length of 16, with no strings and no
// languages. It is still written, because FunctionFS completes its setup only after the strings.
std::vector<uint8_t> noStrings()
{
    std::vector<uint8_t> out;
    put32(out, FUNCTIONFS_STRINGS_MAGIC);
    put32(out, 16);
    put32(out, 0);
    put32(out, 0);
    return out;
}

// Does nothing but has to exist: the default action of SIGUSR2 would end the process, and an
// ignored signal would not interrupt a read.
void onWake(int) {}

// SIGUSR2 ends a blocked FunctionFS read with EINTR, without SA_RESTART.
void installWakeHandler()
{
    // A static initialiser runs once even when several threads call this.
    static const bool done = [] {
        struct sigaction sa
        {
        };
        sa.sa_handler = onWake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR2, &sa, nullptr);
        return true;
    }();
    (void)done;
}

// Programs learn of a device through udev (libusb's hotplug thread listens
// to it): a plug or unplug is done once udev has passed it on.
void settleUdev()
{
    if (exists("/run/udev/control"))
        (void)std::system("udevadm settle --timeout=20");
}

} // namespace

DeviceSpec gadgetSpec(DeviceSpec spec)
{
    spec.video = false;
    spec.hidInterfaceNumber = 1;
    spec.hidInterfaces = std::min(spec.hidInterfaces, 1);
    spec.hidBound = true;
    spec.firmwareVersion = spec.serial.value_or("");
    return spec;
}

bool GadgetPort::prepare(std::string &why)
{
    installWakeHandler();
    if (!exists(kGadgets)) {
        // Quietly: a kernel without them says so below.
        if (std::system("modprobe -q -a configfs libcomposite usb_f_fs dummy_hcd usbhid") != 0) {
            why = "cannot load the gadget modules (configfs libcomposite usb_f_fs dummy_hcd)";
            return false;
        }
        if (!exists(kGadgets) && ::mount("none", kConfigfs, "configfs", 0, nullptr) != 0) {
            const int saved = errno;
            why = std::string("cannot mount configfs: ") + std::strerror(saved);
            return false;
        }
    }
    if (!exists(kGadgets)) {
        why = "configfs has no usb_gadget directory";
        return false;
    }
    // Repeated for the case where the gadget directory already existed and the block above was
    // skipped; modprobe does nothing for a module that is already loaded.
    if (std::system("modprobe -q -a usb_f_fs dummy_hcd usbhid") != 0) {
        why = "cannot load usb_f_fs, dummy_hcd and usbhid";
        return false;
    }
    if (udcs().empty()) {
        why = "no UDC (dummy_hcd) present";
        return false;
    }
    return true;
}

std::vector<std::string> GadgetPort::udcs()
{
    std::vector<std::string> out;
    for (const std::string &p : globAll("/sys/class/udc/dummy_udc.*"))
        out.push_back(p.substr(p.rfind('/') + 1));
    // Sorts by the number after the dot, so dummy_udc.2 comes before dummy_udc.10, which glob
    // returns the other way round.
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + a.rfind('.') + 1) < std::atoi(b.c_str() + b.rfind('.') + 1);
    });
    return out;
}

GadgetPort::GadgetPort(std::string udc) : m_udc(std::move(udc))
{
    // For dummy_udc.0 the gadget is named vt_dummy_udc_0. The name is also the stem of the
    // function instances and mount points, so ports on different UDCs don't collide.
    m_name = "vt_" + m_udc;
    for (char &c : m_name)
        if (c == '.')
            c = '_';
    m_dir = std::string(kGadgets) + "/" + m_name;
}

// The threads use this object and its functions, so they have to be joined before the members go
// away.
GadgetPort::~GadgetPort()
{
    unplug();
}

std::string GadgetPort::hostBusPath() const
{
    // dummy_udc.N is served by the host controller dummy_hcd.N.
    const std::string n = m_udc.substr(m_udc.rfind('.') + 1);
    const std::vector<std::string> buses =
        globAll("/sys/devices/platform/dummy_hcd." + n + "/usb*");
    return buses.empty() ? std::string() : buses.front();
}

std::string GadgetPort::sysName() const
{
    return m_sysPath.substr(m_sysPath.rfind('/') + 1);
}

uint8_t GadgetPort::devnum() const
{
    // A missing file reads as empty and gives 0, which is not an address of an enumerated device.
    return uint8_t(std::atoi(readFile(m_sysPath + "/devnum").c_str()));
}

bool GadgetPort::plug(std::shared_ptr<DeviceModel> model, std::string &why)
{
    // The old threads read m_model and m_stop, so both may change only after unplug has joined
    // them. Teardown leaves m_stop true, and new threads would exit at once if it weren't reset.
    unplug();
    m_model = std::move(model);
    m_stop = false;
    if (!build(why)) {
        // build can stop at any step and leaves its partial work in place; teardown copes with
        // functions that were only half set up.
        teardown();
        return false;
    }
    return true;
}

bool GadgetPort::build(std::string &why)
{
    const DeviceSpec spec = m_model->spec();
    const std::vector<InterfaceInfo> ifs = m_model->interfaces();
    const std::vector<uint8_t> device = m_model->deviceDescriptor();

    auto fail = [&](const std::string &what) {
        const int saved = errno;
        why = what + ": " + std::strerror(saved);
        return false;
    };
    if (::mkdir(m_dir.c_str(), 0755) != 0)
        return fail("mkdir " + m_dir);
    const bool ok = writeFile(m_dir + "/idVendor", hex4(spec.vid)) &&
                    writeFile(m_dir + "/idProduct", hex4(spec.pid)) &&
                    writeFile(m_dir + "/bcdDevice", "0x0100") &&
                    writeFile(m_dir + "/bcdUSB", "0x0200") &&
                    writeFile(m_dir + "/bDeviceClass", std::to_string(device[4])) &&
                    writeFile(m_dir + "/bDeviceSubClass", std::to_string(device[5])) &&
                    writeFile(m_dir + "/bDeviceProtocol", std::to_string(device[6]));
    if (!ok)
        return fail("gadget identity");
    // configfs numbers the strings 1 manufacturer, 2 product, 3 serial.
    // configfs refuses an empty write (EFAULT) and drops one trailing newline.
    if (::mkdir((m_dir + "/strings/0x409").c_str(), 0755) != 0 ||
        !writeFile(m_dir + "/strings/0x409/manufacturer", spec.manufacturer + "\n") ||
        !writeFile(m_dir + "/strings/0x409/product", spec.product + "\n") ||
        !writeFile(m_dir + "/strings/0x409/serialnumber", spec.serial.value_or("") + "\n"))
        return fail("gadget strings");
    if (::mkdir((m_dir + "/configs/c.1").c_str(), 0755) != 0 ||
        !writeFile(m_dir + "/configs/c.1/MaxPower", "500"))
        return fail("gadget configuration");

    ::mkdir(kMounts, 0755);
    // Functions are numbered in the order they are linked: interface 0 first.
    for (const InterfaceInfo &i : ifs) {
        const bool hid = i.cls == 0x03;
        if (!hid && !(i.cls == 0xFF && i.number == 0))
            continue; // video has no isochronous endpoints on dummy_hcd
        Function f;
        f.hid = hid;
        f.interfaceNumber = i.number;
        // Gives vt_dummy_udc_0v for the vendor function and vt_dummy_udc_0h1 for HID interface 1.
        f.instance = m_name + (hid ? "h" + std::to_string(i.number) : std::string("v"));
        f.mount = std::string(kMounts) + "/" + f.instance;
        // Recorded before anything is created for it, so that teardown finds it if a later step
        // fails. Descriptors not yet opened stay at -1 and are skipped there.
        m_functions.push_back(f);
        Function &added = m_functions.back();
        const std::string fn = m_dir + "/functions/ffs." + added.instance;
        if (::mkdir(fn.c_str(), 0755) != 0)
            return fail("mkdir " + fn);
        if (::symlink(fn.c_str(), (m_dir + "/configs/c.1/ffs." + added.instance).c_str()) != 0)
            return fail("link " + fn);
        ::mkdir(added.mount.c_str(), 0755);
        // The mount source must equal the part after "ffs." in the function's directory name;
        // FunctionFS finds the function by it.
        if (::mount(added.instance.c_str(), added.mount.c_str(), "functionfs", 0, nullptr) != 0)
            return fail("mount functionfs " + added.mount);
        added.ep0 = ::open((added.mount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
        if (added.ep0 < 0)
            return fail("open ep0");
        // Descriptors go first, then strings. The endpoint files opened below appear only once
        // both have been accepted.
        const std::vector<uint8_t> descs =
            functionDescriptors(hid, uint16_t(m_model->reportDescriptor().size()));
        const std::vector<uint8_t> strings = noStrings();
        if (::write(added.ep0, descs.data(), descs.size()) != ssize_t(descs.size()))
            return fail("FunctionFS descriptors");
        if (::write(added.ep0, strings.data(), strings.size()) != ssize_t(strings.size()))
            return fail("FunctionFS strings");
        if (hid) {
            added.in = ::open((added.mount + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
            added.out = ::open((added.mount + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
            if (added.in < 0 || added.out < 0)
                return fail("open HID endpoints");
        }
    }
    // Counted before they start, so teardown never misses one.
    for (Function &f : m_functions) {
        ++m_running;
        // The thread keeps a reference into m_functions, so threads start only after the loop
        // above is done: another push_back could move the elements. The vector must not change
        // again until the threads are joined.
        m_threads.emplace_back([this, &f] { serveEp0(f); });
        if (f.hid) {
            ++m_running;
            m_threads.emplace_back([this, &f] { serveOut(f); });
        }
    }
    // Binding connects the device, and the host starts sending requests straight away. The serving
    // threads are therefore already running.
    if (!writeFile(m_dir + "/UDC", m_udc))
        return fail("bind to " + m_udc);

    // The host enumerates it: the device node, and usbhid on the HID interface.
    const bool up = Testbed::waitFor(
        [&] {
            const std::string bus = hostBusPath();
            if (bus.empty())
                return false;
            // The gadget sits on port 1 of its root hub: with bus number 5 this is .../usb5/5-1,
            // and its interfaces are 5-1:1.0 and 5-1:1.1.
            const std::string dev = bus + "/" + readFile(bus + "/busnum") + "-1";
            // sysfs prints ids as four hex digits without a prefix, so "0x2b77" is compared as
            // "2b77".
            if (readFile(dev + "/idVendor") != hex4(spec.vid).substr(2) ||
                readFile(dev + "/idProduct") != hex4(spec.pid).substr(2))
                return false;
            for (const Function &f : m_functions) {
                const std::string itf = dev + "/" + dev.substr(dev.rfind('/') + 1) + ":1." +
                                        std::to_string(f.interfaceNumber);
                if (!exists(itf) || (f.hid && !exists(itf + "/driver")))
                    return false;
            }
            char node[64];
            std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d",
                          std::atoi(readFile(dev + "/busnum").c_str()),
                          std::atoi(readFile(dev + "/devnum").c_str()));
            if (!exists(node))
                return false;
            // Set only once every check has passed, so a failed plug leaves no path behind.
            m_sysPath = dev;
            return true;
        },
        std::chrono::seconds(30));
    if (!up) {
        // fail builds its text from errno, which the polling above leaves at an arbitrary value.
        errno = ETIMEDOUT;
        return fail("the host did not enumerate the gadget on " + m_udc);
    }
    settleUdev();
    return true;
}

void GadgetPort::unplug()
{
    if (m_functions.empty() && !exists(m_dir))
        return;
    // A lone newline unbinds the gadget, since configfs refuses an empty write. This comes before
    // teardown so that the host sees the disconnect while the functions still exist.
    if (exists(m_dir + "/UDC"))
        writeFile(m_dir + "/UDC", "\n");
    teardown();
    // The host has removed the device once its sysfs directory is gone.
    const std::string gone = m_sysPath;
    if (!gone.empty())
        Testbed::waitFor([&] { return !exists(gone + "/idVendor"); }, std::chrono::seconds(10));
    m_sysPath.clear();
    settleUdev();
}

void GadgetPort::teardown()
{
    // Must be set before the first signal, otherwise a woken thread would go back to reading.
    m_stop = true;
    // A blocked FunctionFS read waits for the function to come back: wake
    // each thread until it has seen m_stop.
    while (m_running.load() > 0) {
        // Signals are repeated because one can arrive after a thread has tested m_stop but before
        // it blocks in read, where it would be lost. Finished threads may be signalled too; their
        // handles stay valid until the join below.
        for (std::thread &t : m_threads)
            ::pthread_kill(t.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread &t : m_threads)
        t.join();
    m_threads.clear();
    // Undoes build from the inside out: close the files, unmount, remove the link from the
    // configuration, then the function. configfs won't remove a function that is still linked, nor
    // the gadget directory while its configuration or strings remain.
    for (Function &f : m_functions) {
        for (int fd : {f.in, f.out, f.ep0})
            if (fd >= 0)
                ::close(fd);
        ::umount2(f.mount.c_str(), MNT_DETACH);
        ::rmdir(f.mount.c_str());
        ::unlink((m_dir + "/configs/c.1/ffs." + f.instance).c_str());
        ::rmdir((m_dir + "/functions/ffs." + f.instance).c_str());
    }
    m_functions.clear();
    ::rmdir((m_dir + "/configs/c.1").c_str());
    ::rmdir((m_dir + "/strings/0x409").c_str());
    ::rmdir(m_dir.c_str());
}

void GadgetPort::serveEp0(Function &f)
{
    ::pthread_setname_np(::pthread_self(), "vt-gadget-ep0");
    usb_functionfs_event events[4];
    while (!m_stop) {
        // One read can return several queued events, up to four here. Events other than SETUP,
        // such as bind or enable, are read and dropped.
        const ssize_t n = ::read(f.ep0, events, sizeof(events));
        if (n < 0) {
            // EINTR is the wake-up from teardown and goes straight back to the m_stop test. Other
            // errors pause for 10 ms so that a lasting one doesn't spin the thread.
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        for (ssize_t i = 0; i < n / ssize_t(sizeof(events[0])); ++i)
            if (events[i].type == FUNCTIONFS_SETUP)
                answer(f, events[i].u.setup);
    }
    // The thread's last step, since teardown stops signalling and starts joining when the count
    // reaches zero.
    --m_running;
}

void GadgetPort::serveOut(Function &f)
{
    ::pthread_setname_np(::pthread_self(), "vt-gadget-out");
    // The model is told its own endpoint address, looked up by interface number; the gadget side
    // uses 0x02 whatever the model's address is.
    uint8_t outEndpoint = 0;
    for (const InterfaceInfo &i : m_model->interfaces())
        if (i.number == f.interfaceNumber)
            outEndpoint = i.outEndpoint;
    uint8_t buf[64];
    while (!m_stop) {
        const ssize_t n = ::read(f.out, buf, sizeof(buf));
        if (n < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        m_model->interruptOut(outEndpoint, std::vector<uint8_t>(buf, buf + n));
    }
    --m_running;
}

void GadgetPort::answer(Function &f, const ::usb_ctrlrequest &r)
{
    SetupPacket s;
    s.bmRequestType = r.bRequestType;
    s.bRequest = r.bRequest;
    // The setup packet keeps USB byte order, so the 16-bit fields are converted for the host CPU.
    s.wValue = le16toh(r.wValue);
    s.wIndex = le16toh(r.wIndex);
    s.wLength = le16toh(r.wLength);
    // FunctionFS hands over the function's own interface number (0); the
    // model knows the interface by its number on the device.
    if ((s.bmRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE)
        s.wIndex = uint16_t((s.wIndex & 0xFF00) | f.interfaceNumber);
    const bool in = s.bmRequestType & USB_DIR_IN;
    char none = 0;
    // A bus error has no gadget-side equivalent; the closest is a stall.
    const bool busError = m_model->busFault(s) != 0;
    std::this_thread::sleep_for(m_model->latency());

    std::vector<uint8_t> data;
    if (!in && s.wLength > 0) {
        // The data stage is acknowledged as it is read, so a stall must be
        // decided before: a foreign device and a request set to stall.
        const DeviceSpec spec = m_model->spec();
        const bool vendor = (s.bmRequestType & USB_TYPE_MASK) == USB_TYPE_VENDOR;
        if (busError || (vendor && (personalityOf(spec.vid, spec.pid) == Personality::Foreign ||
                                    int(s.bRequest) == spec.faults.stallRequest))) {
            (void)::write(f.ep0, &none, 0);
            return;
        }
        data.resize(s.wLength);
        const ssize_t n = ::read(f.ep0, data.data(), data.size());
        if (n < 0)
            return;
        // Cut to what arrived, so the model sees the real length and no padding zeros.
        data.resize(size_t(n));
        m_model->control(s, data);
        return;
    }
    // A bus error skips the model, so a request that fails this way changes none of its state
    // here.
    const bool ok = !busError && m_model->control(s, data);
    // FunctionFS accepts a request when ep0 is used in the request's own direction and stalls it
    // when used in the opposite one. An IN request is thus answered by write and stalled by read;
    // for an OUT request without data, read acknowledges and write stalls.
    if (in) {
        if (ok)
            (void)::write(f.ep0, data.data(), data.size());
        else
            (void)::read(f.ep0, &none, 0);
    } else {
        if (ok)
            (void)::read(f.ep0, &none, 0);
        else
            (void)::write(f.ep0, &none, 0);
    }
}

} // namespace vt

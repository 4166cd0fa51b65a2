/*
 * Publishes virtual USB devices as sysfs entries, a usbfs node and uevents, or in kernel mode
 * through a gadget port, and keeps each under an integer handle. plug() makes the device model and
 * plugLocked() brings it onto the bus; unplugLocked() takes it off again but leaves model and
 * handle, so the same device can return under another identity. A RAM start in the model queues
 * just such a return, which the worker thread carries out 200 ms later. Methods that look up a
 * handle hold the recursive m_mutex, and the private helpers they call rely on that.
 * m_deferredMutex guards only the queue and the stop flag, and is released before a job runs,
 * because the job takes m_mutex.
 */
#include "vt_testbed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <glib.h>
#include <umockdev.h>

#include "vt_gadget.h"
#include "vt_usbfs.h"

namespace vt {

namespace {

// The format must hold exactly one conversion that takes an unsigned, as "%03u" turns 7 into
// "007". Results longer than 31 characters are cut off.
std::string format(const char *fmt, unsigned value)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

// ensureHub() writes these bytes unchanged for the root hub and for every hub between it and a
// device.
std::vector<uint8_t> hubDescriptors()
{
    return {18, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 64,   0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 3,
            2,  1,    1,    9,    0x02, 25,   0,    1,    1,    0,    0xE0, 0,    9,    0x04, 0,
            0,  1,    0x09, 0,    0,    0,    7,    0x05, 0x81, 0x03, 4,    0,    12};
}

// A session leader without a controlling terminal takes the first terminal
// it opens without O_NOCTTY as its own. libusb opens a usbfs node that way,
// and a node here is a pseudo terminal's slave that is hung up on unplug:
// the leader would get SIGHUP. It gets a terminal of its own first, which
// lives as long as the process and is never hung up.
void keepSessionLeaderOffNodes()
{
    // Only a session leader can gain a controlling terminal by opening one, so other processes
    // need no protection.
    if (::getsid(0) != ::getpid())
        return;
    // /dev/tty opens only for a process that has a controlling terminal, which makes the open
    // itself the test.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty); // it has one already
        return;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return;
    // TIOCGPTPEER opens the slave through the master's descriptor, without looking up a path under
    // /dev/pts. The slave must be unlocked first. O_NOCTTY leaves the taking of the terminal to
    // the explicit TIOCSCTTY below.
    const int slave = ::grantpt(master) == 0 && ::unlockpt(master) == 0
                          ? ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)
                          : -1;
    // Failure is not reported: both ends are closed and the process goes on without a terminal.
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
        if (slave >= 0)
            ::close(slave);
        ::close(master);
    }
    // Both descriptors stay open on success, on purpose.
}

} // namespace

// The device's sysfs entry must exist during the call, so "add" is sent after the entry is
// complete and "remove" before it is deleted.
void Testbed::sendUevent(const char *sysPath, const char *action)
{
    umockdev_testbed_uevent(m_testbed, sysPath, action);
    // umockdev sends each uevent without blocking to every listener's
    // datagram socket and aborts when one is full: a unix datagram queue
    // holds net.unix.max_dgram_qlen (10) messages. A plug makes about six,
    // and a listener (libusb's hotplug thread) on a loaded machine may not
    // run in between; a breath after each lets it drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What the testbed knows of one handle. The record outlives an unplug, so the accessors then still
// give the last names and paths, and a later plugLocked() fills the same record again.
struct Testbed::Device
{
    int handle = 0;
    std::shared_ptr<DeviceModel> model;
    // Null in kernel mode and while unplugged; unplugLocked() moves the node to m_deadNodes.
    std::unique_ptr<UsbfsNode> node;
    // Set as plugLocked()'s last step and cleared as unplugLocked()'s first, so a half-made device
    // counts as unplugged.
    bool plugged = false;
    std::string sysName, sysPath, devNode;
    std::string name; // below /sys/devices, e.g. usb3/3-2
    uint8_t devnum = 0;
    std::vector<std::string> interfacePaths;
    // Parallel lists in creation order. The first name also determines the path of the state file.
    std::vector<std::string> videoNames, videoPaths;
    std::vector<std::string> driverLinks; // absolute paths under the root
    // Mapped by plugLocked() and unmapped by unplugLocked(). The model holds the same pointer in
    // between.
    SharedState *state = nullptr;
    std::unique_ptr<GadgetPort> gadget; // kernel mode: the device on a real UDC
    // Stays claimed after an unplug because the gadget stays too, so a returning device finds its
    // controller still free for it.
    std::string udc;
};

// Either sets up the gadget side, leaving m_testbed null and m_root empty, or makes a umockdev
// testbed. Both paths start the worker last: an exception thrown with the thread already running
// would destroy a joinable std::thread and terminate the process.
Testbed::Testbed()
{
    if (kernelMode()) {
        std::string why;
        if (!GadgetPort::prepare(why))
            throw std::runtime_error("no USB gadgets in this kernel: " + why);
        m_udcs = GadgetPort::udcs();
        m_worker = std::thread([this] { runDeferred(); });
        return;
    }
    // Must come before any node exists that libusb could open.
    keepSessionLeaderOffNodes();
    m_testbed = umockdev_testbed_new();
    if (!m_testbed)
        throw std::runtime_error("umockdev cannot create a testbed");
    // The string belongs to the caller, hence the copy and the g_free().
    gchar *root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    m_worker = std::thread([this] { runDeferred(); });
}

Testbed::~Testbed()
{
    {
        // Setting the flag under the mutex closes the gap between the worker's check of m_stop and
        // its wait, in which a notification would be lost. Jobs still queued are dropped.
        std::lock_guard<std::mutex> lock(m_deferredMutex);
        m_stop = true;
    }
    m_deferredCv.notify_all();
    // Joined before m_mutex is taken: a job in progress may be waiting for that mutex, and joining
    // while holding it would deadlock.
    m_worker.join();

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto &entry : m_devices)
        if (entry.second->plugged)
            unplugLocked(*entry.second);
    // umockdev's testbed and its handler thread go before the handlers they call.
    if (m_testbed)
        g_object_unref(m_testbed);
    m_deadNodes.clear();
    m_devices.clear();
}

bool Testbed::kernelMode()
{
    // Unset, empty and "0" mean off; any other text, even "no", means on. The environment is read
    // on each call, so the variable must keep its value for the life of a testbed, or plugLocked()
    // would take the path the constructor did not prepare.
    const char *kernel = std::getenv("VTOVRIN_KERNEL");
    return kernel && *kernel && std::strcmp(kernel, "0") != 0;
}

bool Testbed::preloadActive()
{
    // On real kernel drivers every call reaches the kernel itself.
    if (kernelMode())
        return true;
    // umockdev_in_mock_environment() only looks at UMOCKDEV_DIR, which the
    // testbed itself sets; what matters is whether our calls are redirected.
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

std::string Testbed::root() const
{
    return m_root;
}

// Both lists are flat, name then value, as in "busnum", "3\n". The name may contain slashes:
// "usb3/3-2" puts 3-2 below usb3. Returns the path starting with /sys/devices/, or an empty string
// on failure.
std::string Testbed::addDevice(const char *subsystem, const std::string &name,
                               const std::vector<std::string> &attributes,
                               const std::vector<std::string> &properties)
{
    // These arrays only borrow the characters of the caller's strings, which outlive the umockdev
    // call.
    std::vector<const gchar *> attrs, props;
    for (const std::string &a : attributes)
        attrs.push_back(a.c_str());
    // umockdev finds the end of each list by its null pointer.
    attrs.push_back(nullptr);
    for (const std::string &p : properties)
        props.push_back(p.c_str());
    props.push_back(nullptr);
    // No parent argument: umockdev would check it against the real /sys
    // unless this process runs under its preload.
    gchar *path = umockdev_testbed_add_devicev(m_testbed, subsystem, name.c_str(), nullptr,
                                               const_cast<gchar **>(attrs.data()),
                                               const_cast<gchar **>(props.data()));
    std::string result = path ? path : "";
    g_free(path);
    return result;
}

// Makes a symbolic link at `from`, a path below the root, creating its directory if needed. `to`
// is stored as given and should be relative. "/sys/bus/usb/drivers/usbhid/3-2:1.0" is split at its
// last slash into the directory and the link name "3-2:1.0".
void Testbed::link(const std::string &from, const std::string &to)
{
    std::string dir = from.substr(0, from.rfind('/'));
    std::string abs = m_root + from;
    g_mkdir_with_parents((m_root + dir).c_str(), 0755);
    // umockdev aborts when the link exists already.
    ::unlink(abs.c_str());
    umockdev_testbed_set_attribute_link(m_testbed, dir.c_str(), from.substr(dir.size() + 1).c_str(),
                                        to.c_str());
}

uint8_t Testbed::nextDevnum(uint8_t bus)
{
    // A bus not seen before starts at 0, so its first number is 1. The root hub gets it, because
    // ensureHub() runs before a device asks for a number. After 127 the count resumes at 2,
    // leaving 1 to the root hub.
    int &last = m_lastDevnum[bus];
    last = last >= 127 ? 2 : last + 1;
    return uint8_t(last);
}

// Returns the name, relative to /sys/devices, of the hub the device hangs on, creating whatever is
// missing on the way. Bus 3 with port "2" gives "usb3"; with port "1.4" it gives "usb3/3-1". Hubs
// are never removed while the testbed lives, so later devices share them.
std::string Testbed::ensureHub(uint8_t bus, const std::string &port)
{
    std::string rootName = "usb" + std::to_string(bus);
    // `sysName` is the key in m_hubs, such as "3-1", while `name` is the whole chain below
    // /sys/devices, such as "usb3/3-1".
    auto make = [&](const std::string &sysName, const std::string &name) {
        auto it = m_hubs.find(sysName);
        if (it != m_hubs.end())
            return it->second;
        uint8_t devnum = nextDevnum(bus);
        // Each bus owns 128 minors and both numbers count from 1: bus 3, device 5 gives 2 * 128 +
        // 5 - 1 = 260.
        unsigned minor = unsigned(bus - 1) * 128 + devnum - 1;
        std::string devName = "/dev/bus/usb/" + format("%03u", bus) + "/" + format("%03u", devnum);
        std::string path =
            addDevice("usb", name,
                      {"idVendor",
                       "1d6b\n",
                       "idProduct",
                       "0002\n",
                       "product",
                       "Virtual Hub\n",
                       "busnum",
                       std::to_string(bus) + "\n",
                       "devnum",
                       std::to_string(devnum) + "\n",
                       "speed",
                       "480\n",
                       "bDeviceClass",
                       "09\n",
                       "bNumConfigurations",
                       "1\n",
                       "bConfigurationValue",
                       "1\n",
                       "maxchild",
                       "8\n",
                       "dev",
                       "189:" + std::to_string(minor)},
                      {"DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", "1d6b/2/0", "BUSNUM",
                       format("%03u", bus), "DEVNUM", format("%03u", devnum), "DEVNAME", devName,
                       "MAJOR", "189", "MINOR", std::to_string(minor)});
        // Descriptors contain zero bytes, which would end a value passed as a C string in the
        // attribute list, so they are written separately and with a length.
        std::vector<uint8_t> d = hubDescriptors();
        umockdev_testbed_set_attribute_binary(m_testbed, path.c_str(), "descriptors", d.data(),
                                              int(d.size()));
        sendUevent(path.c_str(), "add");
        m_hubs[sysName] = path;
        return path;
    };
    std::string parent = make(rootName, rootName);
    // Hubs between the root and the device for a port path such as 1.4.
    std::string name = rootName;
    std::string hubPort;
    // Each dot ends the port path of one hub: "1.4.2" yields hubs "1" and "1.4". The part after
    // the last dot is the device's own port and makes no hub.
    for (std::size_t dot = port.find('.'); dot != std::string::npos;
         dot = port.find('.', dot + 1)) {
        hubPort = port.substr(0, dot);
        std::string sysName = std::to_string(bus) + "-" + hubPort;
        name += "/" + sysName;
        parent = make(sysName, name);
    }
    // addDevice() returns full paths but takes names relative to /sys/devices, so the prefix comes
    // off before the caller builds on it.
    return parent.substr(std::string("/sys/devices/").size());
}

// A failed plug still uses up its handle number, so a number never refers to two devices.
int Testbed::plug(const DeviceSpec &spec)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto d = std::make_unique<Device>();
    d->handle = m_nextHandle++;
    d->model = std::make_shared<DeviceModel>(spec);
    int handle = d->handle;
    // The callback captures the number and not the Device pointer: ramStarted() acts later and has
    // to look the device up again under the lock.
    d->model->onRamStart = [this, handle](uint32_t) { ramStarted(handle); };
    plugLocked(*d);
    // plugLocked() has no result of its own; the flag carries it. On failure the record is
    // destroyed here without ever entering m_devices.
    if (!d->plugged)
        return -1;
    m_devices[handle] = std::move(d);
    return handle;
}

// Kernel-mode half of plugLocked(). The model takes the identity that gadgetSpec() returns before
// the gadget is plugged, and afterwards the bus and port where the device really turned up. On
// failure `plugged` stays false.
void Testbed::plugKernel(Device &d)
{
    DeviceSpec spec = d.model->spec();
    spec = gadgetSpec(spec);
    d.model->reidentify(spec);
    // A device that comes back after a RAM start still has its gadget and so returns on the same
    // controller.
    if (!d.gadget) {
        for (const std::string &udc : m_udcs) {
            bool used = false;
            // Unplugged devices count as well, since they keep their gadget.
            for (const auto &entry : m_devices)
                used = used || (entry.second->gadget && entry.second->udc == udc);
            if (!used) {
                d.udc = udc;
                d.gadget = std::make_unique<GadgetPort>(udc);
                break;
            }
        }
        if (!d.gadget) {
            std::fprintf(stderr, "vtovrin: no free UDC for another device\n");
            return;
        }
    }
    std::string why;
    if (!d.gadget->plug(d.model, why)) {
        std::fprintf(stderr, "vtovrin: gadget on %s: %s\n", d.udc.c_str(), why.c_str());
        return;
    }
    d.sysPath = d.gadget->sysPath();
    d.sysName = d.gadget->sysName();
    d.devnum = d.gadget->devnum();
    d.plugged = true;
    // Where the device really is: each UDC's host has a bus of its own, with
    // the device on its one root port.
    spec = d.model->spec();
    // atoi() stops at the dash: "5-1" gives bus 5, and the text after the dash gives port "1".
    spec.bus = uint8_t(std::atoi(d.sysName.c_str()));
    spec.port = d.sysName.substr(d.sysName.find('-') + 1);
    d.model->reidentify(spec);
}

// Requires m_mutex and a device that is not plugged. Sysfs entries, node and state file are all in
// place before the first "add" uevent, so a listener that reacts at once finds a complete device.
void Testbed::plugLocked(Device &d)
{
    if (kernelMode()) {
        plugKernel(d);
        return;
    }
    DeviceSpec spec = d.model->spec();
    // Creating the hubs first also fixes the numbering: on a fresh bus the root hub is 1 and a
    // device directly on it is 2.
    std::string parentName = ensureHub(spec.bus, spec.port);
    d.sysName = std::to_string(spec.bus) + "-" + spec.port;
    d.devnum = nextDevnum(spec.bus);
    unsigned minor = unsigned(spec.bus - 1) * 128 + d.devnum - 1;
    d.devNode = "/dev/bus/usb/" + format("%03u", spec.bus) + "/" + format("%03u", d.devnum);

    std::vector<uint8_t> devDesc = d.model->deviceDescriptor();
    // The descriptors file is the device descriptor followed directly by the configuration, as in
    // the kernel's sysfs.
    std::vector<uint8_t> descriptors = devDesc;
    std::vector<uint8_t> config = d.model->configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    std::vector<InterfaceInfo> interfaces = d.model->interfaces();

    // Hexadecimal without padding, unlike the idVendor file: vendor 0x1d6b and product 2 give
    // "1d6b/2/100".
    std::string ids = format("%x", spec.vid) + "/" + format("%x", spec.pid) + "/100";
    std::string type = std::to_string(devDesc[4]) + "/" + std::to_string(devDesc[5]) + "/" +
                       std::to_string(devDesc[6]);
    // config[8] counts in units of 2 mA, so a value of 50 is shown as "100mA".
    std::vector<std::string> attrs = {
        "idVendor", format("%04x\n", spec.vid), "idProduct", format("%04x\n", spec.pid), "product",
        spec.product + "\n", "busnum", std::to_string(spec.bus) + "\n", "devnum",
        std::to_string(d.devnum) + "\n", "speed", "480\n", "bDeviceClass",
        format("%02x\n", devDesc[4]), "bDeviceSubClass", format("%02x\n", devDesc[5]),
        "bDeviceProtocol", format("%02x\n", devDesc[6]), "bNumConfigurations", "1\n",
        "bConfigurationValue", "1\n", "bNumInterfaces",
        format("%2u\n", unsigned(interfaces.size())), "bMaxPacketSize0", "64\n", "bcdDevice",
        "0100\n", "version", " 2.00\n", "devpath", spec.port + "\n", "maxchild", "0\n",
        // The configuration as the kernel shows it.
        "bmAttributes", format("%2x\n", config[7]), "bMaxPower",
        format("%umA\n", unsigned(config[8]) * 2), "dev", "189:" + std::to_string(minor)};
    if (!spec.manufacturer.empty()) {
        attrs.push_back("manufacturer");
        attrs.push_back(spec.manufacturer + "\n");
    }
    // Without a serial there is no file at all. A serial that is present but empty still gets a
    // file, holding just the newline.
    if (spec.serial) {
        attrs.push_back("serial");
        attrs.push_back(*spec.serial + "\n");
    }
    std::string name = parentName + "/" + d.sysName;
    // addInterface() builds its paths from this name, so it has to be set before the loop below.
    d.name = name;
    d.sysPath = addDevice("usb", name, attrs,
                          {"DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", ids, "TYPE", type,
                           "BUSNUM", format("%03u", spec.bus), "DEVNUM", format("%03u", d.devnum),
                           "DEVNAME", d.devNode, "MAJOR", "189", "MINOR", std::to_string(minor)});
    if (d.sysPath.empty())
        return;
    umockdev_testbed_set_attribute_binary(m_testbed, d.sysPath.c_str(), "descriptors",
                                          descriptors.data(), int(descriptors.size()));

    // After a re-enumeration these still hold the previous identity's paths. Left in place, they
    // would receive uevents and removals a second time.
    d.interfacePaths.clear();
    d.videoNames.clear();
    d.videoPaths.clear();
    d.driverLinks.clear();
    // The usbfs node gets this map so that it can find the sysfs directory of an interface by its
    // number.
    std::map<uint8_t, std::string> interfaceByNumber;
    for (const InterfaceInfo &i : interfaces) {
        std::string ifName = d.sysName + ":1." + std::to_string(i.number);
        interfaceByNumber[i.number] = addInterface(d, i);
        // The video nodes hang below the video control interface.
        if (spec.video && i.cls == 0x0E && i.subclass == 0x01) {
            for (int n = 0; n < spec.videoNodes; ++n) {
                // The number runs across all devices and is never reused, while the "index"
                // attribute restarts for each device. With two nodes each, the second device gets
                // video2 and video3 with indexes 0 and 1, and a re-enumerated device gets new
                // names.
                int index = m_nextVideo++;
                std::string vname = "video" + std::to_string(index);
                std::string vpath = addDevice(
                    "video4linux", name + "/" + ifName + "/video4linux/" + vname,
                    {"name", spec.product + "\n", "index", std::to_string(n) + "\n", "dev",
                     "81:" + std::to_string(index)},
                    {"DEVNAME", "/dev/" + vname, "MAJOR", "81", "MINOR", std::to_string(index)});
                d.videoNames.push_back(vname);
                d.videoPaths.push_back(vpath);
            }
        }
    }

    d.node = std::make_unique<UsbfsNode>(d.model, m_root + d.devNode, d.devnum);
    d.node->setSysfs(m_root, interfaceByNumber);
    if (!d.node->attach(m_testbed, d.devNode, spec.accessDenied)) {
        // Dropped first, so that unplugLocked() does not unplug a node that never attached or keep
        // it among the dead ones.
        d.node.reset();
        unplugLocked(d); // takes the half-made sysfs entries away again
        return;
    }

    // Only the first video node has a state file. createState() may return null; the device is
    // then plugged without shared state.
    if (!d.videoNames.empty()) {
        d.state = createState(statePath(m_root, d.videoNames.front()));
        if (d.state) {
            d.state->profile.store(uint32_t(spec.profile));
            d.state->motion.store(spec.motion ? 1u : 0u);
            setSerial(*d.state, spec.serial.value_or(""));
        }
        d.model->setSharedState(d.state);
    }

    // Parents are announced before their children, the reverse of the order on unplug.
    sendUevent(d.sysPath.c_str(), "add");
    for (const std::string &p : d.interfacePaths)
        sendUevent(p.c_str(), "add");
    for (const std::string &p : d.videoPaths)
        sendUevent(p.c_str(), "add");
    d.plugged = true;
}

// Creates one interface directory and, if the interface names a driver, its links. d.name and
// d.sysName must be set. The uevent is left to the caller: plugLocked() holds it back until the
// whole device is ready, bindHid() sends it at once.
std::string Testbed::addInterface(Device &d, const InterfaceInfo &i)
{
    DeviceSpec spec = d.model->spec();
    std::vector<uint8_t> devDesc = d.model->deviceDescriptor();
    std::string ids = format("%x", spec.vid) + "/" + format("%x", spec.pid) + "/100";
    std::string type = std::to_string(devDesc[4]) + "/" + std::to_string(devDesc[5]) + "/" +
                       std::to_string(devDesc[6]);
    std::string ifName = d.sysName + ":1." + std::to_string(i.number);
    // These are decimal, though the attribute files are hexadecimal: class 0x0E, subclass 1,
    // protocol 0 become "14/1/0".
    std::string iface = format("%u/", i.cls) + format("%u/", i.subclass) + format("%u", i.protocol);
    // The kernel's module alias of the interface, which udev matches drivers by.
    char modalias[80];
    // Fixed-width, upper-case fields make 49 characters, well within the buffer.
    std::snprintf(modalias, sizeof(modalias),
                  "usb:v%04Xp%04Xd0100dc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X", spec.vid,
                  spec.pid, devDesc[4], devDesc[5], devDesc[6], i.cls, i.subclass, i.protocol,
                  i.number);
    std::vector<std::string> props = {"DEVTYPE", "usb_interface", "PRODUCT", ids,        "TYPE",
                                      type,      "INTERFACE",     iface,     "MODALIAS", modalias};
    // An unbound interface has no DRIVER property at all; bindHid() sets it later.
    if (!i.driver.empty()) {
        props.push_back("DRIVER");
        props.push_back(i.driver);
    }
    std::string ifPath =
        addDevice("usb", d.name + "/" + ifName,
                  {"bInterfaceNumber", format("%02x\n", i.number), "bAlternateSetting", " 0\n",
                   "bNumEndpoints", format("%02x\n", i.inEndpoint ? 2 : 0), "bInterfaceClass",
                   format("%02x\n", i.cls), "bInterfaceSubClass", format("%02x\n", i.subclass),
                   "bInterfaceProtocol", format("%02x\n", i.protocol), "authorized", "1\n",
                   "modalias", std::string(modalias) + "\n"},
                  props);
    d.interfacePaths.push_back(ifPath);
    if (!i.driver.empty())
        bindDriver(d, ifPath, i.driver);
    return ifPath;
}

// Links both ways, interface to driver and driver to interface. substr(5) takes off "/sys/", so
// "/sys/bus/usb/drivers/usbhid" leaves "bus/usb/drivers/usbhid" to append to the climb that
// upToSys() gives.
void Testbed::bindDriver(Device &d, const std::string &ifPath, const std::string &driver)
{
    std::string ifName = ifPath.substr(ifPath.rfind('/') + 1);
    std::string driverDir = "/sys/bus/usb/drivers/" + driver;
    link(ifPath + "/driver", upToSys(ifPath) + driverDir.substr(5));
    link(driverDir + "/" + ifName, upToSys(driverDir) + ifPath.substr(5));
    // Only this link is recorded: it lies outside the device's own directory, so removing the
    // device would leave it dangling.
    d.driverLinks.push_back(driverDir + "/" + ifName);
}

bool Testbed::bindHid(int handle)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Device *d = find(handle);
    // In kernel mode there is no node, so the call ends here with false.
    if (!d || !d->plugged || !d->node)
        return false;
    DeviceSpec spec = d->model->spec();
    if (spec.hidInterfaces > 0 && spec.hidBound)
        return false;
    // Noted before the count is raised, because it decides below between creating the interface
    // and binding an existing one. max() keeps a count that is already above 1.
    bool added = spec.hidInterfaces == 0;
    spec.hidInterfaces = std::max(spec.hidInterfaces, 1);
    spec.hidBound = true;
    // The descriptors read next must already describe the changed identity, so the model is
    // updated first.
    d->model->reidentify(spec);
    std::vector<uint8_t> descriptors = d->model->deviceDescriptor();
    std::vector<uint8_t> config = d->model->configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    umockdev_testbed_set_attribute_binary(m_testbed, d->sysPath.c_str(), "descriptors",
                                          descriptors.data(), int(descriptors.size()));
    for (const InterfaceInfo &i : d->model->interfaces()) {
        if (i.cls != 0x03)
            continue;
        // Keeps the usbfs node's view of the driver in step with the sysfs links.
        d->node->setDriver(i.number, i.driver);
        if (added) {
            std::string ifPath = addInterface(*d, i);
            sendUevent(ifPath.c_str(), "add");
            continue;
        }
        // The colon and the match at the very end make this exact: ":1.1" fits "3-2:1.1" but not
        // "3-2:1.11". The length test keeps the start position from wrapping below zero.
        std::string suffix = ":1." + std::to_string(i.number);
        for (const std::string &ifPath : d->interfacePaths) {
            if (ifPath.size() < suffix.size() ||
                ifPath.compare(ifPath.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            umockdev_testbed_set_property(m_testbed, ifPath.c_str(), "DRIVER", i.driver.c_str());
            bindDriver(*d, ifPath, i.driver);
            sendUevent(ifPath.c_str(), "bind");
        }
    }
    return true;
}

// Unknown handles and devices already unplugged are ignored. The handle stays valid for the
// accessors.
void Testbed::unplug(int handle)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Device *d = find(handle);
    if (d && d->plugged)
        unplugLocked(*d);
}

// Requires m_mutex. Also clears up after a plugLocked() that failed at the node, so it has to cope
// with a missing node and missing state.
void Testbed::unplugLocked(Device &d)
{
    d.plugged = false;
    if (d.gadget) {
        d.gadget->unplug();
        return;
    }
    if (d.node) {
        d.node->unplug();
        // The node must not be destroyed here, as programs may still hold descriptors on it. It is
        // kept until the testbed goes.
        m_deadNodes.push_back(std::move(d.node));
    }
    // The model has to let go of the pointer before the memory is unmapped below.
    d.model->setSharedState(nullptr);
    if (d.state) {
        // Other processes keep their own mapping after the file is unlinked, so this flag is what
        // tells them that the device has gone.
        d.state->present.store(0);
        unmapState(d.state);
        d.state = nullptr;
        ::unlink(statePath(m_root, d.videoNames.front()).c_str());
    }
    // Children first, as the kernel reports them.
    for (const std::string &p : d.videoPaths)
        sendUevent(p.c_str(), "remove");
    for (const std::string &p : d.interfacePaths)
        sendUevent(p.c_str(), "remove");
    sendUevent(d.sysPath.c_str(), "remove");
    // Removed by hand because they sit in the drivers' directories, outside the device's tree.
    for (const std::string &l : d.driverLinks)
        ::unlink((m_root + l).c_str());
    // Entries are deleted only after all "remove" uevents have gone out, again children first.
    for (const std::string &p : d.videoPaths)
        umockdev_testbed_remove_device(m_testbed, p.c_str());
    for (const std::string &p : d.interfacePaths)
        umockdev_testbed_remove_device(m_testbed, p.c_str());
    umockdev_testbed_remove_device(m_testbed, d.sysPath.c_str());
}

bool Testbed::plugged(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    return d && d->plugged;
}

// Requires m_mutex. Returns null for an unknown handle; a found pointer stays valid until the
// destructor, since entries are not erased before then.
Testbed::Device *Testbed::find(int handle)
{
    auto it = m_devices.find(handle);
    return it == m_devices.end() ? nullptr : it->second.get();
}

const Testbed::Device *Testbed::find(int handle) const
{
    auto it = m_devices.find(handle);
    return it == m_devices.end() ? nullptr : it->second.get();
}

// The pointer is good only while the device stays plugged: an unplug or a re-enumeration unmaps
// the memory, and a returning device has to be asked for its state again.
SharedState *Testbed::state(int handle)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Device *d = find(handle);
    return d ? d->state : nullptr;
}

// Empty in kernel mode, where no video names are ever made. After an unplug it still gives the
// last name.
std::string Testbed::videoNode(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    return d && !d->videoNames.empty() ? "/dev/" + d->videoNames.front() : std::string();
}

std::vector<std::string> Testbed::videoNodes(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    std::vector<std::string> nodes;
    if (d)
        for (const std::string &name : d->videoNames)
            nodes.push_back("/dev/" + name);
    return nodes;
}

std::string Testbed::sysPath(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    return d ? d->sysPath : std::string();
}

std::string Testbed::sysName(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    return d ? d->sysName : std::string();
}

uint8_t Testbed::devnum(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    return d ? d->devnum : 0;
}

DeviceSpec Testbed::spec(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Device *d = find(handle);
    return d ? d->model->spec() : DeviceSpec{};
}

int Testbed::clients(int handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An unplugged device counts 0 even if descriptors remain open, because its node has moved to
    // m_deadNodes.
    const Device *d = find(handle);
    // The node prunes closed descriptors as it counts.
    return d && d->node ? d->node->clients() : 0;
}

std::vector<int> Testbed::handles() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<int> result;
    for (const auto &entry : m_devices)
        result.push_back(entry.first);
    return result;
}

void Testbed::setSignal(int handle, uint16_t width, uint16_t height, uint8_t flags)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Works on an unplugged device too, since the model stays with the record.
    if (Device *d = find(handle))
        d->model->setSignal(width, height, flags);
}

void Testbed::setFaults(int handle, const DeviceFaults &faults)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (Device *d = find(handle))
        d->model->setFaults(faults);
}

DeviceFaults Testbed::faults(int handle) const
{
    // spec() does the locking and returns a copy; an unknown handle gives the default faults.
    return spec(handle).faults;
}

// Defines a getter that passes on to the model's method of the same name. An unknown handle gives
// a value-initialized result, such as 0 or an empty list. The result is returned by value, so it
// is complete before the lock is released.
#define VT_FORWARD(type, method)                                                                   \
    type Testbed::method(int handle) const                                                         \
    {                                                                                              \
        std::lock_guard<std::recursive_mutex> lock(m_mutex);                                       \
        const Device *d = find(handle);                                                            \
        return d ? d->model->method() : type();                                                    \
    }
VT_FORWARD(std::vector<HidReportRecord>, hidReports)
VT_FORWARD(std::vector<VendorRequestRecord>, vendorRequests)
VT_FORWARD(FlashRecord, flashed)
VT_FORWARD(std::string, typedText)
VT_FORWARD(uint8_t, settingsFlags)
VT_FORWARD(uint8_t, touchType)
VT_FORWARD(int, reenumerations)
#undef VT_FORWARD

void Testbed::ramStarted(int handle)
{
    // Called in umockdev's handler thread while it answers the start
    // request: the device leaves the bus a moment later, from the worker.
    std::lock_guard<std::mutex> lock(m_deferredMutex);
    // Every job has the same 200 ms delay, so appending keeps the queue in order of time and the
    // front is always due next. Only m_deferredMutex is taken here, so the handler thread does not
    // wait for whoever holds m_mutex.
    m_deferred.emplace_back(Clock::now() + std::chrono::milliseconds(200), [this, handle] {
        std::lock_guard<std::recursive_mutex> devicesLock(m_mutex);
        // The device may have been unplugged during the delay; it then stays away.
        Device *d = find(handle);
        if (!d || !d->plugged)
            return;
        // Comes before the change of identity, so the old device leaves under the names it was
        // plugged with.
        unplugLocked(*d);
        DeviceSpec old = d->model->spec();
        uint16_t pid = old.repairPid;
        // A device already in this personality gets a product id with the last hex digit set to F,
        // so 0x1234 becomes 0x123F. Others use their repairPid.
        if (personalityOf(old.vid, old.pid) == Personality::SoftRepair)
            pid = uint16_t((old.pid & 0xFFF0) | 0x000F);
        DeviceSpec repair = repairSpec(pid);
        // repairSpec() starts afresh, so whatever must survive is carried over. The same bus and
        // port keep the sysfs name, such as 3-2, while the device number is a new one.
        repair.repairPid = old.repairPid;
        repair.bus = old.bus;
        repair.port = old.port;
        repair.serial = old.serial;
        repair.faults = old.faults;
        // plugLocked() reads the identity from the model, so this has to come first. If the plug
        // fails, the handle remains, unplugged.
        d->model->reidentify(repair);
        plugLocked(*d);
    });
    m_deferredCv.notify_all();
}

void Testbed::runDeferred()
{
    std::unique_lock<std::mutex> lock(m_deferredMutex);
    // Each wake-up goes back to the top and checks everything again, which covers spurious
    // wake-ups, new jobs and the stop flag alike.
    while (!m_stop) {
        if (m_deferred.empty()) {
            m_deferredCv.wait(lock);
            continue;
        }
        auto when = m_deferred.front().first;
        if (Clock::now() < when) {
            m_deferredCv.wait_until(lock, when);
            continue;
        }
        // Taken out of the queue while the mutex is held, since ramStarted() may append as soon as
        // it is released.
        std::function<void()> job = std::move(m_deferred.front().second);
        m_deferred.pop_front();
        // The job must run unlocked: it takes m_mutex and sleeps after each uevent, and meanwhile
        // ramStarted() must be able to queue more work.
        lock.unlock();
        job();
        lock.lock();
    }
}

// `done` runs in the calling thread with no testbed lock held, so it may call any accessor. It is
// tested at least once, even with a zero timeout, and once more after the last sleep: with 25 ms
// the tests fall at about 0, 10, 20 and 30 ms.
bool Testbed::waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace vt

/*
 * Answers the usbfs ioctls of one virtual device from its DeviceModel, and keeps the device file,
 * its poll state and the driver links in sysfs in step. An ioctl enters through onIoctl; handle
 * takes the mutex, prunes closed clients and picks the method for the request. A submitted
 * transfer goes to m_done, or to m_pending while nothing can complete it, and reap hands it back
 * from m_done. updateGate follows m_done so that POLLOUT tells whether a URB is waiting, and
 * publishDriver follows claims and detaches. setSysfs has to come before attach, and attach before
 * the first ioctl can arrive.
 */
#include "vt_usbfs.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace vt {

namespace {

// Reported unchanged by USBDEVFS_GET_CAPABILITIES. Reaping after a disconnect is backed by reap,
// which searches m_done before it looks at m_present.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Follows the client pointer stored at offset in parent and gives a local copy of the len bytes
// behind it. The caller owns the returned reference. Changes to the copy reach the client when the
// ioctl is completed, so results must be written before that.
UMockdevIoctlData *resolve(UMockdevIoctlData *parent, std::size_t offset, std::size_t len)
{
    return umockdev_ioctl_data_resolve(parent, offset, len, nullptr);
}

// The ioctl returns -1 and the client sees err as errno, so err is positive; a negative URB status
// has to be negated first, as syncControl does.
void fail(UMockdevIoctlClient *client, int err)
{
    umockdev_ioctl_client_complete(client, -1, err);
}

// Read-only for everyone: the kernel refuses an O_RDWR open with EACCES
// whatever the caller's capabilities (proc_sys_permission ignores them).
constexpr const char *kRefusingFile = "/proc/sys/kernel/ostype";

// Rewrites the DRIVER line of a uevent file through a rename, so a reader
// sees the old or the new file, never half of one.
void rewriteDriverLine(const std::string &ueventPath, const std::string &driver)
{
    std::ifstream in(ueventPath);
    // A missing uevent file is left missing, not created with a lone DRIVER line.
    if (!in)
        return;
    std::ostringstream out;
    std::string line;
    // The old DRIVER line is dropped and the new one goes to the end; with an empty driver the
    // file ends up without one.
    while (std::getline(in, line))
        if (line.rfind("DRIVER=", 0) != 0)
            out << line << '\n';
    if (!driver.empty())
        out << "DRIVER=" << driver << '\n';
    in.close();
    // Next to the original, so that the rename stays within one file system.
    const std::string tmp = ueventPath + ".new";
    {
        // The inner scope closes the stream and so flushes it before the rename puts the file in
        // place.
        std::ofstream file(tmp, std::ios::trunc);
        file << out.str();
    }
    ::rename(tmp.c_str(), ueventPath.c_str());
}

} // namespace

// "../" once per component below /sys of a sysfs directory.
std::string upToSys(const std::string &sysDir)
{
    std::string up;
    // Index 5 is the first character after "/sys/". For "/sys/devices/usb3/3-2" the loop finds two
    // slashes and the return adds one more step, giving "../../../" for three components.
    for (std::size_t i = 5; i < sysDir.size(); ++i)
        if (sysDir[i] == '/')
            up += "../";
    return up + "../";
}

UsbfsNode::UsbfsNode(std::shared_ptr<DeviceModel> model, std::string nodePath, uint8_t devnum)
    : m_model(std::move(model)), m_nodePath(std::move(nodePath)), m_devnum(devnum)
{
    // The keys of m_driver also serve as the list of existing interfaces, which hasInterface
    // consults.
    for (const InterfaceInfo &i : m_model->interfaces())
        m_driver[i.number] = i.driver;
    // publishDriver compares with m_shown to decide whether sysfs needs a change, so it starts
    // from the drivers the model names.
    m_shown = m_driver;
}

UsbfsNode::~UsbfsNode()
{
    if (m_base) {
        // The three handlers were connected with this node as their data, so one call by data
        // removes them all.
        g_signal_handlers_disconnect_by_data(m_base, this);
        g_object_unref(m_base);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (UMockdevIoctlClient *client : m_open) {
        g_signal_handlers_disconnect_by_data(client, this);
        g_object_unref(client);
    }
    // Queued transfers still own their references to client memory, whether they finished or not.
    for (Urb &u : m_pending)
        release(u);
    for (Urb &u : m_done)
        release(u);
    // After an unplug both are already -1 and are skipped.
    for (int fd : {m_slave, m_master})
        if (fd >= 0)
            ::close(fd);
}

void UsbfsNode::setSysfs(const std::string &root, std::map<uint8_t, std::string> interfacePaths)
{
    // No lock is taken: no handler is connected until attach. With an empty root, publishDriver
    // only records drivers and leaves the file system alone.
    m_root = root;
    m_interfacePaths = std::move(interfacePaths);
}

bool UsbfsNode::attach(UMockdevTestbed *testbed, const std::string &devNode, bool accessDenied)
{
    // The directory must exist and an older node must be gone, because symlink fails on an
    // existing path.
    std::string dir = m_nodePath.substr(0, m_nodePath.rfind('/'));
    g_mkdir_with_parents(dir.c_str(), 0755);
    ::unlink(m_nodePath.c_str());
    // With accessDenied the link keeps this target and no terminal is made. Both descriptors then
    // stay -1, which turns updateGate into a no-op.
    std::string target = kRefusingFile;
    if (!accessDenied) {
        // posix_openpt and TIOCGPTPEER reach the kernel without a path, so
        // umockdev's preload (when this process runs under it) stays out.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return false;
        char name[128];
        if (::ptsname_r(m_master, name, sizeof(name)) != 0)
            return false;
        target = name;
        m_slave = ::ioctl(m_master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        // A kernel without TIOCGPTPEER fails the call above; opening the slave by its name is the
        // fallback.
        if (m_slave < 0)
            m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_slave < 0)
            return false;
        // Our descriptor keeps the slave's state (its stopped output) while
        // no client has it open.
        termios raw{};
        // Raw mode turns off echo and the translation of bytes. The node works on if the settings
        // cannot be changed, so a failure does not end attach.
        if (::tcgetattr(m_slave, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(m_slave, TCSANOW, &raw);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_reapable starts true while m_done is empty, so this first call stops the output.
        // Without it a fresh descriptor would poll POLLOUT with nothing to reap.
        updateGate();
    }
    if (::symlink(target.c_str(), m_nodePath.c_str()) != 0)
        return false;

    // The handlers are connected before the base is attached to the testbed, so that the first
    // client already finds them.
    m_base = umockdev_ioctl_base_new();
    g_signal_connect(m_base, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(m_base, "client-connected", G_CALLBACK(onConnected), this);
    g_signal_connect(m_base, "client-vanished", G_CALLBACK(onVanished), this);
    GError *error = nullptr;
    // On failure m_base stays set, and the destructor drops it.
    if (!umockdev_testbed_attach_ioctl(testbed, devNode.c_str(), m_base, &error)) {
        g_clear_error(&error);
        return false;
    }
    return true;
}

void UsbfsNode::unplug()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    unplugLocked();
}

// Expects m_mutex to be held. onConnected calls it with the lock taken, and the mutex is not
// recursive, so going through unplug there would deadlock.
void UsbfsNode::unplugLocked()
{
    // A second unplug, for instance by the testbed after unplugOnOpen, does nothing.
    if (!m_present)
        return;
    m_present = false;
    // The entries move with their references, so each client can still reap its transfers after
    // the unplug and read -ESHUTDOWN from them.
    for (Urb &u : m_pending) {
        auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
        urb->status = -ESHUTDOWN;
        urb->actual_length = 0;
        m_done.push_back(u);
    }
    m_pending.clear();
    // The kernel drops usbfs's claims as the interfaces go.
    std::vector<uint8_t> claimed;
    // publishDriver looks at m_claimedBy, so the numbers are copied and the map is emptied first;
    // otherwise it would publish "usbfs" again.
    for (const auto &entry : m_claimedBy)
        claimed.push_back(entry.first);
    m_claimedBy.clear();
    for (uint8_t number : claimed)
        publishDriver(number);
    ::unlink(m_nodePath.c_str());
    // Closing the master hangs the slave up: POLLERR|POLLHUP for every client.
    for (int *fd : {&m_slave, &m_master}) {
        // The -1 keeps updateGate and the destructor away from a descriptor number that may since
        // belong to another file.
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void UsbfsNode::setDriver(uint8_t number, const std::string &driver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Under a claim sysfs shows "usbfs", so only m_driver changes and publishDriver brings the new
    // name out on release. Without a claim m_shown just follows, as the links are already in
    // place.
    m_driver[number] = driver;
    if (!m_claimedBy.count(number))
        m_shown[number] = driver;
}

int UsbfsNode::clients()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_clients falls only in vanished, so closed clients have to be found before the count is
    // read.
    pruneClosed();
    return m_clients;
}

// Gives back the references of one transfer. The buffer may be null, which lets submit use this on
// its early exits; the URB itself must be resolved.
void UsbfsNode::release(Urb &u)
{
    if (u.buffer)
        umockdev_ioctl_data_unref(u.buffer);
    umockdev_ioctl_data_unref(u.urb);
    u.buffer = u.urb = nullptr;
}

void UsbfsNode::updateGate()
{
    // One terminal serves all clients, so the gate is open while any of them has a finished URB. A
    // client without one that tries to reap gets EAGAIN.
    const bool reapable = !m_done.empty();
    // The terminal is touched only on a change. m_reapable is updated only if tcflow succeeds, so
    // a failed switch is tried again at the next call.
    if (reapable == m_reapable || m_slave < 0)
        return;
    // TCOOFF makes the slave's write room 0, which n_tty_poll reports as no
    // POLLOUT; TCOON wakes every poller with POLLOUT.
    if (::tcflow(m_slave, reapable ? TCOON : TCOOFF) == 0)
        m_reapable = reapable;
}

void UsbfsNode::publishDriver(uint8_t number)
{
    // A claim hides the kernel driver without forgetting it: m_driver keeps its name for the time
    // after the release.
    const std::string driver = m_claimedBy.count(number) ? "usbfs" : m_driver[number];
    std::string &shown = m_shown[number];
    auto path = m_interfacePaths.find(number);
    // Without a change or a known sysfs path there is nothing to relink, and recording the name is
    // enough.
    if (driver == shown || path == m_interfacePaths.end() || m_root.empty()) {
        shown = driver;
        return;
    }
    const std::string &ifPath = path->second;
    const std::string ifName = ifPath.substr(ifPath.rfind('/') + 1);
    const std::string drivers = "/sys/bus/usb/drivers/";
    // Both directions of the old binding go first, since symlink would fail on a "driver" link
    // that still exists.
    if (!shown.empty()) {
        ::unlink((m_root + ifPath + "/driver").c_str());
        ::unlink((m_root + drivers + shown + "/" + ifName).c_str());
    }
    if (!driver.empty()) {
        const std::string driverDir = drivers + driver;
        // The directory of a driver, "usbfs" for one, may not exist in the testbed yet.
        g_mkdir_with_parents((m_root + driverDir).c_str(), 0755);
        // For "/sys/devices/usb3/3-2/3-2:1.0" and usbfs this gives
        // "../../../../bus/usb/drivers/usbfs", and the link back is
        // "../../../../devices/usb3/3-2/3-2:1.0". Relative links stay valid below any testbed
        // root.
        const std::string toDriver = upToSys(ifPath) + driverDir.substr(5);
        const std::string toInterface = upToSys(driverDir) + ifPath.substr(5);
        if (::symlink(toDriver.c_str(), (m_root + ifPath + "/driver").c_str()) != 0 ||
            ::symlink(toInterface.c_str(), (m_root + driverDir + "/" + ifName).c_str()) != 0) {
            // An interface already gone from sysfs; nothing to show it in.
        }
    }
    rewriteDriverLine(m_root + ifPath + "/uevent", driver);
    shown = driver;
}

gboolean UsbfsNode::onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    static_cast<UsbfsNode *>(self)->handle(client);
    // TRUE tells umockdev that the request is taken care of. Every path through handle must
    // therefore complete the client once, with a result or through fail.
    return TRUE;
}

void UsbfsNode::onConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *node = static_cast<UsbfsNode *>(self);
    std::lock_guard<std::mutex> lock(node->m_mutex);
    // A client that is already known must not be counted or referenced a second time.
    if (!node->m_open.insert(client).second)
        return;
    // The URB queues and m_claimedBy hold plain pointers to the client; this reference keeps them
    // valid until vanished drops it.
    g_object_ref(client);
    g_signal_connect(client, "notify::connected", G_CALLBACK(onConnectedChanged), self);
    ++node->m_clients;
    // The usbfs side goes at once; sysfs follows when the testbed unplugs.
    if (node->m_model->spec().faults.unplugOnOpen)
        node->unplugLocked();
}

void UsbfsNode::onConnectedChanged(UMockdevIoctlClient *client, GParamSpec *, gpointer self)
{
    // The notification fires for a change in either direction, and only a closed descriptor
    // matters here.
    if (umockdev_ioctl_client_get_connected(client))
        return;
    auto *node = static_cast<UsbfsNode *>(self);
    std::lock_guard<std::mutex> lock(node->m_mutex);
    node->vanished(client);
}

void UsbfsNode::onVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *node = static_cast<UsbfsNode *>(self);
    std::lock_guard<std::mutex> lock(node->m_mutex);
    // The client may already have been dealt with by pruning or the property notification;
    // vanished then finds it gone and returns.
    node->vanished(client);
}

void UsbfsNode::pruneClosed()
{
    // vanished erases from m_open, which would invalidate the iterator of a loop over it, so the
    // closed clients are collected first.
    std::vector<UMockdevIoctlClient *> closed;
    for (UMockdevIoctlClient *client : m_open)
        if (!umockdev_ioctl_client_get_connected(client))
            closed.push_back(client);
    for (UMockdevIoctlClient *client : closed)
        vanished(client);
}

void UsbfsNode::vanished(UMockdevIoctlClient *client)
{
    // The erase decides who cleans up: whichever route comes first does the work, and later ones
    // stop here. Expects m_mutex to be held.
    if (m_open.erase(client) == 0)
        return;
    g_signal_handlers_disconnect_by_data(client, this);
    --m_clients;
    // A closed descriptor drops its transfers and claims, as the kernel does.
    for (auto *q : {&m_pending, &m_done}) {
        for (auto it = q->begin(); it != q->end();) {
            if (it->client == client) {
                release(*it);
                it = q->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto it = m_claimedBy.begin(); it != m_claimedBy.end();) {
        if (it->second == client) {
            const uint8_t number = it->first;
            // The claim is erased before publishing, so that sysfs falls back to the driver in
            // m_driver.
            it = m_claimedBy.erase(it);
            publishDriver(number);
        } else {
            ++it;
        }
    }
    // The transfers just dropped may have been the last reapable ones.
    updateGate();
    // Comes last, because the client is still compared with queue entries and claims above.
    g_object_unref(client);
}

bool UsbfsNode::hasInterface(uint8_t number) const
{
    // A detached interface keeps its entry with an empty name, so it still counts as existing.
    return m_driver.count(number) != 0;
}

void UsbfsNode::handle(UMockdevIoctlClient *client)
{
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Held for the whole request, including the latency of a control transfer; an unplug from
    // another thread waits until that is over.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frees the claims of closed descriptors first, so a client that reopens the device does not
    // get EBUSY from its own former claim.
    pruneClosed();

    switch (request) {
    case USBDEVFS_SUBMITURB:
        submit(client, arg);
        break;
    // Neither form waits: with nothing to reap both get EAGAIN, or ENODEV after an unplug.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        break;
    case USBDEVFS_CONTROL:
        syncControl(client, arg);
        break;
    case USBDEVFS_CLAIMINTERFACE:
        claim(client, arg, false);
        break;
    case USBDEVFS_RELEASEINTERFACE:
        claim(client, arg, true);
        break;
    case USBDEVFS_GETDRIVER:
        getDriver(client, arg);
        break;
    case USBDEVFS_IOCTL:
        driverIoctl(client, arg);
        break;
    case USBDEVFS_GET_CAPABILITIES: {
        if (!m_present)
            return fail(client, ENODEV);
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(uint32_t));
        *reinterpret_cast<uint32_t *>(d->data) = kCapabilities;
        // Completing sends the data to the client, so the value is written before it and the
        // reference is dropped after it.
        umockdev_ioctl_client_complete(client, 0, 0);
        umockdev_ioctl_data_unref(d);
        break;
    }
    case USBDEVFS_CONNECTINFO: {
        if (!m_present)
            return fail(client, ENODEV);
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        auto *ci = reinterpret_cast<usbdevfs_connectinfo *>(d->data);
        ci->devnum = m_devnum;
        ci->slow = 0;
        umockdev_ioctl_client_complete(client, 0, 0);
        umockdev_ioctl_data_unref(d);
        break;
    }
    case USBDEVFS_GET_SPEED:
        if (!m_present)
            return fail(client, ENODEV);
        umockdev_ioctl_client_complete(client, 3 /* USB_SPEED_HIGH */, 0);
        break;
    // Accepted while the device is present, but without effect on the model, the claims or the
    // queues; a pending transfer stays pending across a reset.
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        if (!m_present)
            return fail(client, ENODEV);
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    default:
        fail(client, m_present ? ENOTTY : ENODEV);
        break;
    }
}

void UsbfsNode::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (!m_present)
        return fail(client, ENODEV);
    // From here on u owns references, so each way out either releases it or moves it into a queue.
    Urb u{client, resolve(arg, 0, sizeof(usbdevfs_urb)), nullptr};
    if (!u.urb)
        return fail(client, EFAULT);
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
    // Checked before the conversion to size_t, where -1 would turn into an enormous length.
    if (urb->buffer_length < 0) {
        release(u);
        return fail(client, EINVAL);
    }
    if (urb->buffer_length > 0) {
        // The buffer address lies inside the URB, so it is resolved from there and not from the
        // argument. A zero-length transfer skips this and keeps a null buffer.
        u.buffer = resolve(u.urb, offsetof(usbdevfs_urb, buffer), std::size_t(urb->buffer_length));
        if (!u.buffer) {
            release(u);
            return fail(client, EFAULT);
        }
    }
    uint8_t *buf = u.buffer ? u.buffer->data : nullptr;
    urb->status = 0;
    urb->actual_length = 0;

    switch (urb->type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
        // The buffer of a control URB begins with the 8-byte setup packet; the data stage follows
        // it.
        if (urb->buffer_length < 8) {
            release(u);
            return fail(client, EINVAL);
        }
        // The 16-bit fields are little-endian: bytes 0x40 0x01 at offset 6 give a wLength of
        // 0x0140, or 320.
        SetupPacket s{buf[0], buf[1], uint16_t(buf[2] | buf[3] << 8),
                      uint16_t(buf[4] | buf[5] << 8), uint16_t(buf[6] | buf[7] << 8)};
        std::size_t room = std::size_t(urb->buffer_length) - 8;
        // Neither the request nor the buffer may be exceeded: a wLength of 64 with a buffer_length
        // of 40 leaves room for 32 bytes.
        std::size_t len = std::min<std::size_t>(s.wLength, room);
        std::vector<uint8_t> data;
        // Bit 7 clear means host to device, so the payload goes to the model. For the other
        // direction data starts empty and the model fills it.
        if (!(s.bmRequestType & 0x80))
            data.assign(buf + 8, buf + 8 + len);
        std::this_thread::sleep_for(m_model->latency());
        if (const int fault = m_model->busFault(s)) {
            // The host controller's status; the device never saw the request.
            urb->status = fault;
        } else if (!m_model->control(s, data)) {
            urb->status = -EPIPE;
        } else if (s.bmRequestType & 0x80) {
            // A short answer is normal: 18 bytes for a request of 64 give an actual_length of 18.
            // A longer one is cut, and the setup packet is not counted.
            std::size_t n = std::min(data.size(), len);
            std::memcpy(buf + 8, data.data(), n);
            urb->actual_length = int(n);
        } else {
            urb->actual_length = int(len);
        }
        // Failed transfers are queued as well. The submit succeeds, and the client learns of the
        // error from status when it reaps.
        m_done.push_back(u);
        break;
    }
    case USBDEVFS_URB_TYPE_INTERRUPT:
    case USBDEVFS_URB_TYPE_BULK:
        if (urb->endpoint & 0x80) {
            // An IN endpoint that the model does not know as interrupt answers like a stalled one.
            if (!m_model->isInterruptIn(urb->endpoint)) {
                urb->status = -EPIPE;
                m_done.push_back(u);
            } else {
                // The device has no input reports to send: the transfer waits.
                m_pending.push_back(u);
            }
        } else {
            // With length 0, buf is null and the range is empty, so the model gets an empty
            // report.
            std::vector<uint8_t> data(buf, buf + urb->buffer_length);
            if (m_model->interruptOut(urb->endpoint, data))
                urb->actual_length = urb->buffer_length;
            else
                urb->status = -EPIPE;
            m_done.push_back(u);
        }
        break;
    default:
        // Isochronous transfers end here too.
        release(u);
        return fail(client, EINVAL);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    updateGate();
}

void UsbfsNode::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // The first match is the client's oldest finished transfer, so each client reaps in the order
    // of completion.
    auto it = std::find_if(m_done.begin(), m_done.end(),
                           [client](const Urb &u) { return u.client == client; });
    // Asked only after the search, so transfers ended by an unplug are delivered before the client
    // sees ENODEV.
    if (it == m_done.end())
        return fail(client, m_present ? EAGAIN : ENODEV);
    Urb u = *it;
    m_done.erase(it);
    UMockdevIoctlData *ptr = resolve(arg, 0, sizeof(void *));
    // Puts the URB under the argument: the client receives the address it submitted, and
    // completing also carries back the status, length and data. The references are therefore
    // released only afterwards.
    umockdev_ioctl_data_set_ptr(ptr, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(ptr);
    release(u);
    updateGate();
}

void UsbfsNode::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // The argument is the address of the URB in the client's memory. It is only compared with the
    // address kept from the submit.
    gulong addr = *reinterpret_cast<gulong *>(arg->data);
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Urb &u) {
        return u.client == client && u.urb->client_addr == addr;
    });
    // A transfer that has already finished is not pending any more; the client gets EINVAL and
    // reaps it as usual.
    if (it == m_pending.end())
        return fail(client, EINVAL);
    Urb u = *it;
    m_pending.erase(it);
    // -ENOENT is the status of a cancelled URB. A discarded transfer moves to m_done because the
    // client still has to reap it.
    reinterpret_cast<usbdevfs_urb *>(u.urb->data)->status = -ENOENT;
    m_done.push_back(u);
    umockdev_ioctl_client_complete(client, 0, 0);
    updateGate();
}

void UsbfsNode::syncControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (!m_present)
        return fail(client, ENODEV);
    UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
    auto *ct = reinterpret_cast<usbdevfs_ctrltransfer *>(d->data);
    SetupPacket s{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
    // With a wLength of 0 there is no data stage, and buf stays null.
    UMockdevIoctlData *buf =
        s.wLength ? resolve(d, offsetof(usbdevfs_ctrltransfer, data), s.wLength) : nullptr;
    std::vector<uint8_t> data;
    if (buf && !(s.bmRequestType & 0x80))
        data.assign(buf->data, buf->data + s.wLength);
    std::this_thread::sleep_for(m_model->latency());
    if (const int fault = m_model->busFault(s)) {
        // busFault gives a negative URB status. There is no URB to carry it here, so it becomes
        // the errno of the call.
        fail(client, -fault);
    } else if (!m_model->control(s, data)) {
        fail(client, EPIPE);
    } else if (s.bmRequestType & 0x80) {
        std::size_t n = std::min<std::size_t>(data.size(), s.wLength);
        // Also keeps a null buf away from memcpy, since n is 0 whenever wLength is.
        if (n)
            std::memcpy(buf->data, data.data(), n);
        umockdev_ioctl_client_complete(client, glong(n), 0);
    } else {
        umockdev_ioctl_client_complete(client, s.wLength, 0);
    }
    if (buf)
        umockdev_ioctl_data_unref(buf);
    umockdev_ioctl_data_unref(d);
}

void UsbfsNode::claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool release)
{
    if (!m_present)
        return fail(client, ENODEV);
    UMockdevIoctlData *d = resolve(arg, 0, sizeof(unsigned int));
    uint8_t number = uint8_t(*reinterpret_cast<unsigned int *>(d->data));
    umockdev_ioctl_data_unref(d);
    if (!hasInterface(number))
        return fail(client, ENOENT);
    auto it = m_claimedBy.find(number);
    if (release) {
        // Only the client that made a claim can release it.
        if (it == m_claimedBy.end() || it->second != client)
            return fail(client, EINVAL);
        m_claimedBy.erase(it);
    } else {
        // Claiming an interface again by its holder passes both checks and succeeds.
        if (it != m_claimedBy.end() && it->second != client)
            return fail(client, EBUSY);
        // A kernel driver holds the interface until it is detached.
        if (it == m_claimedBy.end() && !m_driver[number].empty())
            return fail(client, EBUSY);
        m_claimedBy[number] = client;
    }
    // usbfs claims through the driver core: sysfs shows "usbfs" bound.
    publishDriver(number);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsNode::getDriver(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (!m_present)
        return fail(client, ENODEV);
    UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    auto *gd = reinterpret_cast<usbdevfs_getdriver *>(d->data);
    uint8_t number = uint8_t(gd->interface);
    std::string driver;
    // The claim is looked at first, so the name agrees with what publishDriver shows in sysfs.
    if (m_claimedBy.count(number))
        driver = "usbfs";
    else if (hasInterface(number))
        driver = m_driver[number];
    // An unknown interface gets the same answer as one without a driver.
    if (driver.empty()) {
        umockdev_ioctl_data_unref(d);
        return fail(client, ENODATA);
    }
    std::memset(gd->driver, 0, sizeof(gd->driver));
    // At most one byte less than the field is copied, so the zeroed field keeps its terminator.
    std::memcpy(gd->driver, driver.data(), std::min(driver.size(), sizeof(gd->driver) - 1));
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(d);
}

void UsbfsNode::driverIoctl(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (!m_present)
        return fail(client, ENODEV);
    UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    auto *io = reinterpret_cast<usbdevfs_ioctl *>(d->data);
    // The fields are copied out so that the reference can be dropped before the many exits below.
    uint8_t number = uint8_t(io->ifno);
    int code = io->ioctl_code;
    umockdev_ioctl_data_unref(d);
    if (!hasInterface(number))
        return fail(client, EINVAL);
    // Taken from the model, because a disconnect clears the name in m_driver and a later connect
    // needs it back.
    std::string original;
    for (const InterfaceInfo &i : m_model->interfaces())
        if (i.number == number)
            original = i.driver;
    if (code == int(USBDEVFS_DISCONNECT)) {
        // Nothing is bound, so there is nothing to detach.
        if (m_driver[number].empty())
            return fail(client, ENODATA);
        m_driver[number].clear();
        publishDriver(number);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (code == int(USBDEVFS_CONNECT)) {
        // A kernel driver cannot bind while usbfs holds the interface, even if the caller is the
        // one holding it.
        if (m_claimedBy.count(number))
            return fail(client, EBUSY);
        m_driver[number] = original;
        publishDriver(number);
        // libusb reads 0 as "no driver to attach".
        umockdev_ioctl_client_complete(client, original.empty() ? 0 : 1, 0);
    } else {
        fail(client, ENOTTY);
    }
}

} // namespace vt

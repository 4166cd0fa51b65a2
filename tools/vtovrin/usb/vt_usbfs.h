// The usbfs side of one virtual device: answers the ioctls that libusb and
// hidapi-libusb send to /dev/bus/usb/BBB/DDD, on top of a DeviceModel.
//
// umockdev calls the handler from its own worker thread, which serves every
// emulated device of the testbed. Control transfers take the device's bus
// latency there (a real bus serialises them too); interrupt OUT transfers
// complete at once, interrupt IN transfers stay pending until they are
// discarded or the device goes away.
//
// The device file is a symbolic link to the slave of a pseudo terminal that
// this node keeps. poll() on the client's descriptor must behave as usbfs's
// usbdev_poll(): POLLOUT only while a URB can be reaped, POLLERR|POLLHUP once
// the device is gone. The slave's output is stopped (TCOOFF) while nothing is
// reapable, which takes POLLOUT away, and started (TCOON) when a URB
// completes; unplugging closes the master, and the kernel hangs the slave up,
// after which every descriptor of it polls POLLERR|POLLHUP (with POLLIN and
// POLLOUT, which libusb ignores once it has seen POLLERR).
//
// A node that refuses access links to a read-only sysctl file instead: the
// kernel refuses it an O_RDWR open with EACCES even for root, which a mode-0
// file would not.
//
// Thread-safe: the public calls may come from any thread while umockdev's
// thread runs the handler; one mutex guards the node's state.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <umockdev.h>

#include "vt_device_model.h"

namespace vt {

// The relative path from a sysfs directory (an absolute path below /sys) up to
// /sys, for the links sysfs shows between devices and drivers.
std::string upToSys(const std::string &sysDir);

class UsbfsNode
{
public:
    // nodePath: where the device file goes below the testbed root.
    UsbfsNode(std::shared_ptr<DeviceModel> model, std::string nodePath, uint8_t devnum);
    ~UsbfsNode();
    UsbfsNode(const UsbfsNode &) = delete;
    UsbfsNode &operator=(const UsbfsNode &) = delete;

    // Where the interfaces live in sysfs ("/sys/devices/usb3/3-2/3-2:1.0" by
    // number), so that a claim shows as the usbfs driver as the kernel shows
    // it. Call before attach().
    void setSysfs(const std::string &root, std::map<uint8_t, std::string> interfacePaths);
    // Creates the device file and registers the handler for devNode
    // ("/dev/bus/usb/003/002"). False on failure.
    bool attach(UMockdevTestbed *testbed, const std::string &devNode, bool accessDenied);
    // The device is gone: pending transfers end with -ESHUTDOWN, claims are
    // dropped, every further call fails with ENODEV and open descriptors poll
    // POLLERR|POLLHUP. The node file is removed; open descriptors keep
    // failing until they are closed.
    void unplug();
    // A kernel driver binds (or, with an empty name, unbinds) an interface;
    // the caller has already bound it in sysfs.
    void setDriver(uint8_t number, const std::string &driver);
    // Number of descriptors currently open on the node. A closed one drops
    // its claims and URBs when this or the next ioctl notices it closed.
    int clients();

private:
    struct Urb
    {
        UMockdevIoctlClient *client;
        UMockdevIoctlData *urb;
        UMockdevIoctlData *buffer; // may be null for zero-length transfers
    };

    static gboolean onIoctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self);
    static void onConnected(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self);
    static void onVanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self);
    // umockdev (0.17) emits neither "client-vanished" nor a notification of
    // its client's "connected" property when a descriptor closes; the
    // property itself turns false. Closed clients are therefore also pruned
    // whenever the node is asked anything.
    static void onConnectedChanged(UMockdevIoctlClient *client, GParamSpec *, gpointer self);
    void pruneClosed();
    void unplugLocked();
    void vanished(UMockdevIoctlClient *client);
    void handle(UMockdevIoctlClient *client);
    void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void syncControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool release);
    void driverIoctl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void getDriver(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    bool hasInterface(uint8_t number) const;
    void updateGate();
    void publishDriver(uint8_t number);
    static void release(Urb &u);

    std::shared_ptr<DeviceModel> m_model;
    std::string m_nodePath;
    uint8_t m_devnum;
    std::string m_root;
    std::map<uint8_t, std::string> m_interfacePaths;
    UMockdevIoctlBase *m_base = nullptr;

    // Protects every member below.
    mutable std::mutex m_mutex;
    int m_master = -1, m_slave = -1; // the pseudo terminal behind the device file
    bool m_present = true;
    bool m_reapable = true; // the slave's output runs: clients poll POLLOUT
    int m_clients = 0;
    std::set<UMockdevIoctlClient *> m_open;  // connected clients, each holding a reference
    std::deque<Urb> m_pending;               // interrupt IN, waiting for data that never comes
    std::deque<Urb> m_done;                  // completed, waiting to be reaped
    std::map<uint8_t, std::string> m_driver; // bound kernel driver per interface
    std::map<uint8_t, std::string> m_shown;  // driver sysfs shows per interface
    std::map<uint8_t, UMockdevIoctlClient *> m_claimedBy; // usbfs claims
};

} // namespace vt

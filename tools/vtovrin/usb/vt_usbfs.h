// The usbfs side of one virtual device: answers the ioctls that libusb and
// hidapi-libusb send to /dev/bus/usb/BBB/DDD, on top of a DeviceModel.
//
// umockdev calls the handler from its own worker thread, which serves every
// emulated device of the testbed, so nothing here waits: control and
// interrupt OUT transfers complete at once, interrupt IN transfers stay
// pending until they are discarded or the device goes away.
//
// The device file is a FIFO kept full while nothing is reapable, so the
// client's poll() for POLLOUT sleeps; it is drained as soon as a URB can be
// reaped (libusb then reaps it) and filled again when the queue is empty.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <umockdev.h>

#include "vt_device_model.h"

namespace vt {

class UsbfsNode
{
public:
    UsbfsNode(std::shared_ptr<DeviceModel> model, std::string fifoPath, uint8_t devnum);
    ~UsbfsNode();
    UsbfsNode(const UsbfsNode &) = delete;
    UsbfsNode &operator=(const UsbfsNode &) = delete;

    // Creates the FIFO (mode 0666, or 0 to refuse opening) and registers the
    // handler for devNode ("/dev/bus/usb/003/002"). False on failure.
    bool attach(UMockdevTestbed *testbed, const std::string &devNode, bool accessDenied);
    // The device is gone: pending transfers end with -ESHUTDOWN, every
    // further call fails with ENODEV. The node file is removed, open
    // descriptors keep working (and failing) until they are closed.
    void unplug();
    // A kernel driver binds (or, with an empty name, unbinds) an interface.
    void setDriver(uint8_t number, const std::string &driver);
    // Number of descriptors currently open on the node.
    int clients() const;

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
    void handle(UMockdevIoctlClient *client);
    void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void syncControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool release);
    void driverIoctl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void getDriver(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    bool hasInterface(uint8_t number) const;
    void updateFifo();
    static void release(Urb &u);

    std::shared_ptr<DeviceModel> m_model;
    std::string m_fifoPath;
    uint8_t m_devnum;
    UMockdevIoctlBase *m_base = nullptr;
    int m_fifo = -1;

    // Protects every member below.
    mutable std::mutex m_mutex;
    bool m_present = true;
    bool m_fifoFull = false;
    int m_clients = 0;
    std::deque<Urb> m_pending;               // interrupt IN, waiting for data that never comes
    std::deque<Urb> m_done;                  // completed, waiting to be reaped
    std::map<uint8_t, std::string> m_driver; // bound kernel driver per interface
    std::map<uint8_t, UMockdevIoctlClient *> m_claimedBy; // usbfs claims
};

} // namespace vt

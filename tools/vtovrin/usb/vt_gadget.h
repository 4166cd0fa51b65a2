// The device model as a real USB gadget: configfs + FunctionFS on one UDC
// (dummy_hcd's, in the kernel rig), so the host side of the same kernel meets
// it through its own usbfs, usbhid and sysfs.
//
// Interface 0 is a FunctionFS function that takes every vendor request of the
// device (FUNCTIONFS_ALL_CTRL_RECIP); the HID interface is a second FunctionFS
// function with its report descriptor, interrupt endpoints and GET_REPORT /
// SET_REPORT answered by the model. The kernel's own HID function answers
// GET_REPORT with zeros, which the feature report 3 reader cannot live with.
//
// Threads: one "vt-gadget-ep0" per function reads its ep0 events and answers
// control requests; one "vt-gadget-out" reads the HID interrupt OUT endpoint.
// Both are interrupted with SIGUSR2 at unplug (FunctionFS reads wait for the
// function to come back rather than failing at unbind).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vt_device_model.h"

struct usb_ctrlrequest;

namespace vt {

// The identity a spec has as a gadget on dummy_hcd: no video (no isochronous
// endpoints), at most one HID interface and it is number 1 (functions are
// numbered in the order they are linked), bound; and the version text is the
// serial, since configfs numbers the strings 1 manufacturer, 2 product,
// 3 serial and the device reads its version from string 3.
DeviceSpec gadgetSpec(DeviceSpec spec);

class GadgetPort
{
public:
    // Loads the gadget and host modules and mounts configfs; false with the
    // reason when this kernel cannot have gadgets.
    static bool prepare(std::string &why);
    // Names of the UDCs, in order (dummy_udc.0, dummy_udc.1, ...).
    static std::vector<std::string> udcs();

    explicit GadgetPort(std::string udc);
    ~GadgetPort();
    GadgetPort(const GadgetPort &) = delete;
    GadgetPort &operator=(const GadgetPort &) = delete;

    // Builds the gadget for the model's current identity and connects it;
    // waits until the host has enumerated it (and bound usbhid to its HID
    // interface, when it has one). False with the reason otherwise.
    bool plug(std::shared_ptr<DeviceModel> model, std::string &why);
    // Disconnects and removes the gadget; the host sees an unplug.
    void unplug();

    // The host's view of the device once plugged: /sys/devices/.../usbN/N-1.
    std::string sysPath() const { return m_sysPath; }
    std::string sysName() const;
    uint8_t devnum() const;

private:
    struct Function
    {
        std::string instance, mount;
        int ep0 = -1, in = -1, out = -1;
        uint8_t interfaceNumber = 0; // the model's number of this interface
        bool hid = false;
    };

    bool build(std::string &why);
    void teardown();
    void serveEp0(Function &f);
    void serveOut(Function &f);
    void answer(Function &f, const ::usb_ctrlrequest &request);
    std::string hostBusPath() const;

    std::string m_udc, m_name, m_dir;
    std::shared_ptr<DeviceModel> m_model;
    std::vector<Function> m_functions;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_running{0};
    std::string m_sysPath;
};

} // namespace vt

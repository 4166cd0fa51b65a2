// A virtual Tovrin 3 in the test process: the testbed (sysfs, usbfs, HID) and
// the V4L2 preload half, reached through the unmodified device layer.
//
// The test executable runs with the preload libraries (velmo_add_test
// VIRTUAL_DEVICE); without them VTOVRIN_TEST_MAIN exits 77.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include "platform.h"
#include "testing/gtest_run.h"
#include "vt_testbed.h"

class VirtualTovrinTest : public ::testing::Test
{
protected:
    // Each test has a bus of its own. The HID library starts with the first
    // device object of a test and ends with its last, so it always reads
    // the current testbed.
    void SetUp() override { m_tb = std::make_unique<vt::Testbed>(); }

    void TearDown() override { m_tb.reset(); }

    // Plugs a device and returns its record once discovery lists it and, when
    // it has a HID function, once hidapi enumerates it. The handle of the
    // testbed device goes to `handle`.
    KvmDeviceInfo plug(const vt::DeviceSpec &spec, int &handle)
    {
        handle = m_tb->plug(spec);
        EXPECT_GE(handle, 0);
        if (vt::Testbed::kernelMode())
            return kernelRecord(spec, handle);
        KvmDeviceInfo found;
        const bool listed = vt::Testbed::waitFor([&] {
            for (const KvmDeviceInfo &d : kvm::scan()) {
                if (d.video.scanPath == m_tb->videoNode(handle)) {
                    found = d;
                    return true;
                }
            }
            return false;
        });
        if (spec.hidInterfaces > 0 && spec.hidBound) {
            EXPECT_TRUE(listed) << "discovery does not list the plugged device";
            EXPECT_TRUE(hidListed(spec.vid, spec.pid)) << "hidapi does not see the device";
        }
        return found;
    }

    KvmDeviceInfo plug(int &handle) { return plug(vt::tovrin3Spec(), handle); }

    // On real kernel drivers the gadget has no video (dummy_hcd has no
    // isochronous endpoints), and discovery starts from the video node: the
    // record is made from sysfs as discovery makes its HID part, with the
    // locator libusb's hidapi gives this kernel's device ("bus:dev:iface").
    KvmDeviceInfo kernelRecord(const vt::DeviceSpec &spec, int handle)
    {
        KvmDeviceInfo info;
        info.vid = spec.vid;
        info.pid = spec.pid;
        info.name = spec.product;
        info.serial = spec.serial.value_or("");
        unsigned bus = 0;
        if (FILE *f = std::fopen((m_tb->sysPath(handle) + "/busnum").c_str(), "r")) {
            if (std::fscanf(f, "%u", &bus) != 1)
                bus = 0;
            std::fclose(f);
        }
        char locator[32];
        std::snprintf(locator, sizeof(locator), "%04x:%04x:%02x", bus,
                      unsigned(m_tb->devnum(handle)), 1u);
        if (spec.hidInterfaces > 0) {
            info.keyboard = info.mouse = info.touch = info.feature = locator;
            EXPECT_TRUE(hidListed(spec.vid, spec.pid)) << "hidapi does not see the device";
        }
        return info;
    }

    static bool hidListed(uint16_t vid, uint16_t pid)
    {
        // Held, so that hid_enumerate does not start a context of its own
        // that would outlive this testbed.
        const std::shared_ptr<KvmDeviceSystem> library = kvm::sys;
        return library && vt::Testbed::waitFor([&] {
                   hid_device_info *list = hid_enumerate(vid, pid);
                   const bool any = list != nullptr;
                   hid_free_enumeration(list);
                   return any;
               });
    }

    std::unique_ptr<vt::Testbed> m_tb;
};

#define VTOVRIN_TEST_MAIN()                                                                        \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        /* Without umockdev's preload this process cannot see the devices. */                      \
        if (!vt::Testbed::preloadActive())                                                         \
            return 77;                                                                             \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        return velmotest::runAllTests();                                                           \
    }

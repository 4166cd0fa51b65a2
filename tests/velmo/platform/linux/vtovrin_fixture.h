// A virtual Tovrin 3 in the test process: the testbed (sysfs, usbfs, HID) and
// the V4L2 preload half, reached through the unmodified device layer.
//
// The test executable runs with the preload libraries (velmo_add_test
// VIRTUAL_DEVICE); without them VTOVRIN_TEST_MAIN exits 77.
#pragma once

#include <chrono>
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

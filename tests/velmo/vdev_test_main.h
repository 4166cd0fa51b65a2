// Entry of the tests that run the viewer against virtual Tovrin 3 devices:
// one testbed for the whole process, plugged and unplugged by the tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <QCoreApplication>
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#endif

#include "platform.h"
#include "qt_test_support.h"
#include "testing/gtest_run.h"
#include "vt_testbed.h"

inline vt::Testbed *g_bed = nullptr;

// Unplugs whatever a test plugged, and waits until the HID library has seen
// the devices go, so the next test starts from an empty bus.
class VirtualDeviceTest : public testing::Test
{
protected:
    void TearDown() override
    {
        for (int h : g_bed->handles())
            g_bed->unplug(h);
        waitUntil([] { return hidCount() == 0; }, 5000);
    }

    // Plugs a device and waits until the HID library lists it too: sysfs shows
    // a device at once, libusb only after its uevent.
    int plug(const vt::DeviceSpec &spec)
    {
        const int before = hidCount();
        const int h = g_bed->plug(spec);
        EXPECT_GT(h, 0);
        EXPECT_TRUE(waitUntil([before] { return hidCount() > before; }, 5000));
        return h;
    }

    // A Tovrin 3 with this serial at this port.
    int plug(const std::string &serial, const std::string &port)
    {
        vt::DeviceSpec s;
        s.serial = serial;
        s.port = port;
        return plug(s);
    }

    static int hidCount()
    {
        // Held while enumerating: the controller's worker may let the
        // library go at this moment, and hid_enumerate must not start an
        // unowned context meanwhile.
        const std::shared_ptr<KvmDeviceSystem> library = kvm::sys;
        if (!library)
            return 0;
        int n = 0;
        hid_device_info *list = hid_enumerate(vt::kVendor, vt::kTovrin3);
        for (hid_device_info *i = list; i; i = i->next)
            ++n;
        hid_free_enumeration(list);
        return n;
    }
};

// A test that links no widgets (the controller's) can have no display: the
// window tests' Display::Yes exists only where Qt Widgets is linked.
enum class Display
{
    No,
#ifdef QT_WIDGETS_LIB
    Yes,
#endif
};

inline int runVirtualDeviceTests(int argc, char **argv, Display display)
{
    testing::InitGoogleTest(&argc, argv);
    if (!vt::Testbed::preloadActive()) {
        std::fprintf(stderr, "umockdev preload not active: skipped\n");
        return 77;
    }
    if (display != Display::No && !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X display: skipped\n");
        return 77;
    }
    // A lost signal must end a frame request well inside the tests' patience.
    setenv("TOVRIN3_READ_TIMEOUT", "300", 1);
    vt::Testbed bed;
    g_bed = &bed;

    std::unique_ptr<QCoreApplication> app;
#ifdef QT_WIDGETS_LIB
    if (display == Display::Yes)
        app = std::make_unique<QApplication>(argc, argv);
#endif
    if (!app)
        app = std::make_unique<QCoreApplication>(argc, argv);
    const auto settings = isolateSettings();
    const int rc = velmotest::runAllTests();
    app.reset();
    g_bed = nullptr;
    return rc;
}

// A testbed plus a libusb context in the test process, which runs under
// umockdev's preload (velmo_add_test VIRTUAL_DEVICE).
#pragma once

#include <memory>
#include <vector>

#include <libusb.h>

#include "testing/gtest_run.h"
#include "vt_testbed.h"

// Gives each test its own vt::Testbed and a libusb context that lives inside it. SetUp builds the
// testbed before the context, and TearDown ends them in the reverse order. waitForDevice does the
// searching and hands back a device with a reference the caller must drop; listed and openDevice
// build on it and drop that reference themselves. A test program ends with VT_TEST_MAIN, which
// returns 77 before any test runs when the preload is absent.
class LibusbFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_tb = std::make_unique<vt::Testbed>();
        ASSERT_EQ(libusb_init(&m_ctx), 0);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the context may still
        // be null here.
        if (m_ctx)
            libusb_exit(m_ctx);
        m_tb.reset();
    }

    // libusb learns about plugged devices from uevents, asynchronously:
    // poll the list until vid:pid (and the port path, when given) shows up.
    libusb_device *waitForDevice(uint16_t vid, uint16_t pid, std::vector<uint8_t> ports = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        libusb_device *found = nullptr;
        vt::Testbed::waitFor(
            [&] {
                libusb_device **list = nullptr;
                // An error comes back as a negative count, which skips the loop and leaves the
                // next poll to try again.
                ssize_t n = libusb_get_device_list(m_ctx, &list);
                for (ssize_t i = 0; i < n && !found; ++i) {
                    libusb_device_descriptor d;
                    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid ||
                        d.idProduct != pid)
                        continue;
                    // USB allows at most seven ports in a chain, so eight bytes hold the longest
                    // path. A root hub has length 0 and an error is negative; both become an empty
                    // path, which cannot equal a non-empty request.
                    uint8_t path[8];
                    int len = libusb_get_port_numbers(list[i], path, sizeof(path));
                    if (!ports.empty() &&
                        std::vector<uint8_t>(path, path + std::max(len, 0)) != ports)
                        continue;
                    // The extra reference keeps the match alive, because freeing the list below
                    // drops one reference from each entry.
                    found = libusb_ref_device(list[i]);
                }
                libusb_free_device_list(list, 1);
                return found != nullptr;
            },
            timeout);
        return found;
    }

    bool listed(uint16_t vid, uint16_t pid, std::vector<uint8_t> ports = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        libusb_device *dev = waitForDevice(vid, pid, std::move(ports), timeout);
        if (dev)
            libusb_unref_device(dev);
        return dev != nullptr;
    }

    // The caller owns the handle and must close it before TearDown ends the context. Null means
    // the device did not show up or could not be opened.
    libusb_device_handle *openDevice(uint16_t vid, uint16_t pid, std::vector<uint8_t> ports = {})
    {
        libusb_device *dev = waitForDevice(vid, pid, std::move(ports));
        if (!dev)
            return nullptr;
        libusb_device_handle *h = nullptr;
        int r = libusb_open(dev, &h);
        // An open handle holds its own reference to the device, so the one from waitForDevice can
        // go whether or not the open worked.
        libusb_unref_device(dev);
        return r == 0 ? h : nullptr;
    }

    std::unique_ptr<vt::Testbed> m_tb;
    libusb_context *m_ctx = nullptr;
};

#define VT_TEST_MAIN()                                                                             \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        /* Without umockdev's preload this process cannot see the devices. */                      \
        if (!vt::Testbed::preloadActive())                                                         \
            return 77;                                                                             \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        return velmotest::runAllTests();                                                           \
    }

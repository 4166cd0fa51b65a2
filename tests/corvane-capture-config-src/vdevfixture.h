// A virtual-device testbed for the tool's tests: devices are plugged first,
// then libusb comes up, as it does when the tool starts with devices attached.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QStringList>

#include "devicedescription.h"
#include "usbsubsystem.h"
#include "vt_testbed.h"

class VirtualDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    int plug(const vt::DeviceSpec &spec);
    void startUsb();

    // One scan through DeviceScanner; errors collects its error texts.
    std::vector<DeviceDescription> scan(QStringList *errors = nullptr);
    // The scanned description of a device with this vendor and product id.
    DeviceDescription scanOne(uint16_t vid, uint16_t pid);

    std::unique_ptr<vt::Testbed> m_bed;
    std::unique_ptr<usb::Subsystem> m_usb;
};

// Requests with this bRequest that the device received, in order.
std::vector<vt::VendorRequestRecord> requestsOf(const std::vector<vt::VendorRequestRecord> &all,
                                                int bRequest);

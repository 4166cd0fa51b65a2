#include <set>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "configdeviceactionbase.h"
#include "configdevicetask.h"
#include "devicedescription.h"
#include "deviceprobe.h"
#include "usbsubsystem.h"

namespace {

DeviceDescription make(uint16_t pid, std::vector<uint8_t> path, const char *serial)
{
    DeviceDescription d;
    d.vendorId = 0x2B77;
    d.productId = pid;
    d.busNumber = 3;
    d.deviceAddress = 5;
    d.portNumber = 1;
    d.portPath = std::move(path);
    d.serialNumber = QString::fromLatin1(serial);
    return d;
}

// Catches a found set that reports one device twice (capabilities taking
// part in identity) or merges two devices on different ports.
TEST(DeviceDescriptionTest, FoundSetIdentity)
{
    std::set<DeviceDescription> found;
    DeviceDescription a = make(0x3661, {2}, "A");
    EXPECT_TRUE(found.insert(a).second);
    DeviceDescription sameWithCaps = a;
    sameWithCaps.capabilities.set(4);
    EXPECT_FALSE(found.insert(sameWithCaps).second);
    EXPECT_EQ(a, sameWithCaps);
    EXPECT_TRUE(found.insert(make(0x3661, {3}, "A")).second); // other port
    EXPECT_TRUE(found.insert(make(0x3661, {2, 1}, "A")).second);
    DeviceDescription otherMode = a;
    otherMode.mode = 3;
    EXPECT_TRUE(found.insert(otherMode).second);
    DeviceDescription otherVersion = a;
    otherVersion.firmwareVersion = QStringLiteral("3");
    EXPECT_TRUE(found.insert(otherVersion).second);
    EXPECT_EQ(found.size(), 5u);
}

// Catches an order that compares port path bytes before its length.
TEST(DeviceDescriptionTest, PortPathOrdersByLengthFirst)
{
    EXPECT_LT(make(0x3661, {9}, "A"), make(0x3661, {1, 1}, "A"));
    EXPECT_LT(make(0x3661, {1, 1}, "A"), make(0x3661, {1, 2}, "A"));
    EXPECT_LT(make(0x3661, {9}, "A"), make(0x3661, {9}, "B"));
    EXPECT_FALSE(make(0x3661, {9}, "B") < make(0x3661, {9}, "A"));
}

// Catches a lookup that finds another entry than the one listed for an
// identity (a duplicate identity, a match on the product id alone) or finds
// an identity that is not listed.
TEST(ProbeTableTest, LookupFindsEachListedIdentityOnly)
{
    for (const auto &e : probeTable())
        EXPECT_EQ(findProbe(e.vendorId, e.productId), &e) << std::hex << e.productId;
    EXPECT_NE(findProbe(0x5555, 0x3601), nullptr);
    EXPECT_EQ(findProbe(0x2B77, 0x3662), nullptr);
    EXPECT_EQ(findProbe(0x5555, 0x3661), nullptr);
}

// Catches an action built without its task that silently does nothing.
TEST(ConfigDeviceActionTest, NullTaskIsRefused)
{
    try {
        FlagsConfigAction action(nullptr);
        FAIL() << "no exception";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
        EXPECT_NE(std::string(e.what()).find("`task` argument can't be nullptr"),
                  std::string::npos);
    }
    std::error_code ec;
    UserModeConfigAction action(nullptr, ec);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
}

// Catches an action that passes on another action's reply (the window would
// read the flags byte as a user mode).
TEST(ConfigDeviceActionTest, OnlyOwnerPassesReplyOn)
{
    ConfigDeviceTask task;
    FlagsConfigAction flags(&task);
    UserModeConfigAction modes(&task);
    InputStatusConfigAction status(&task);
    QSignalSpy flagsGot(&flags, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy modesGot(&modes, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy statusGot(&status, &ConfigDeviceBase::getRequestComplete);
    QSignalSpy modesSet(&modes, &ConfigDeviceBase::setRequestComplete);
    QSignalSpy flagsSet(&flags, &ConfigDeviceBase::setRequestComplete);
    QSignalSpy statusSet(&status, &ConfigDeviceBase::setRequestComplete);
    QSignalSpy flagsErr(&flags, &ConfigDeviceBase::error);
    QSignalSpy statusErr(&status, &ConfigDeviceBase::error);

    emit task.getRequestComplete(226, ConfigDeviceBase::allocate(1), 1);
    emit task.setRequestComplete(179);
    emit task.error(227, QStringLiteral("x"));
    EXPECT_EQ(flagsGot.size(), 1);
    EXPECT_EQ(modesGot.size(), 0);
    EXPECT_EQ(statusGot.size(), 0);
    EXPECT_EQ(modesSet.size(), 1);
    EXPECT_EQ(flagsSet.size(), 0);
    EXPECT_EQ(flagsErr.size(), 1);
    EXPECT_EQ(statusErr.size(), 0);
    EXPECT_EQ(statusSet.size(), 0);
    // The input status action has no set request, so its set code is 0: a
    // reply with code 0 is its own, and only its own.
    emit task.setRequestComplete(0);
    EXPECT_EQ(statusSet.size(), 1);
    EXPECT_EQ(modesSet.size(), 1);
    EXPECT_EQ(flagsSet.size(), 0);
}

// Catches typed requests that send the wrong size, code or index.
TEST(ConfigDeviceActionTest, TypedRequestsCarryCodeSizeIndex)
{
    usb::Subsystem usbLibrary; // the worker will look for the device
    ConfigDeviceTask task;
    UserModeConfigAction modes(&task);
    QSignalSpy get(&modes, &ConfigDeviceBase::getConfigDeviceData);
    QSignalSpy set(&modes, &ConfigDeviceBase::setConfigDeviceData);
    DeviceDescription desc;
    // No device behind desc: the worker answers with the access error, which
    // does not matter here.
    modes.request(desc, 2);
    modes.store(desc, UserMode{1920, 1080, 0}, 2);
    ASSERT_EQ(get.size(), 1);
    EXPECT_EQ(get.at(0).at(1).value<uint8_t>(), 179);
    EXPECT_EQ(get.at(0).at(3).value<uint16_t>(), 5);
    EXPECT_EQ(get.at(0).at(4).value<uint16_t>(), 2);
    ASSERT_EQ(set.size(), 1);
    const auto ptr = set.at(0).at(2).value<ConfigDeviceDataPtr>();
    const uint8_t expected[5] = {0x80, 0x07, 0x38, 0x04, 0x00};
    EXPECT_EQ(0, std::memcmp(ptr.data(), expected, 5));
    const auto zero = get.at(0).at(2).value<ConfigDeviceDataPtr>();
    EXPECT_EQ(0, std::memcmp(zero.data(), "\0\0\0\0\0", 5));
}

} // namespace

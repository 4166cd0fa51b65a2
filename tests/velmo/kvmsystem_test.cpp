#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "kvmsystem.h"

namespace {

KvmDeviceInfo record(std::string name, std::string serial, std::string keyboard = "0003:0002:03")
{
    KvmDeviceInfo d;
    d.name = std::move(name);
    d.serial = std::move(serial);
    d.video.scanPath = "/dev/video0";
    d.video.path = d.video.scanPath;
    d.keyboard = d.mouse = d.touch = d.feature = std::move(keyboard);
    d.vid = 0x2B77;
    d.pid = 0x3661;
    return d;
}

// Catches a non-identity field taking part in equality: a record whose firmware
// version was filled in would look like a new device to the controller.
TEST(KvmDeviceInfo, NonIdentityFieldsTakeNoPart)
{
    const KvmDeviceInfo base = record("Tovrin3", "A1");
    std::vector<KvmDeviceInfo> variants(6, base);
    variants[0].version = "3.2.1";
    variants[1].video.path = "/dev/video9";
    variants[2].video.formats.push_back(KvmVideoFormat{1920, 1080, KVM_PIX_FMT_YUYV, 60, 1, 60});
    variants[3].vid = 1;
    variants[4].pid = 2;
    variants[5].discoverTime = KvmDeviceInfo::TimePoint(std::chrono::seconds(5));
    for (const auto &v : variants) {
        EXPECT_TRUE(v == base);
        EXPECT_FALSE(v < base);
        EXPECT_FALSE(base < v);
    }
}

// Catches an identity string left out of equality or ordering.
TEST(KvmDeviceInfo, EveryIdentityStringCounts)
{
    const KvmDeviceInfo empty;
    EXPECT_TRUE(empty == KvmDeviceInfo{});
    std::vector<std::string KvmDeviceInfo::*> strings = {
        &KvmDeviceInfo::name,  &KvmDeviceInfo::serial, &KvmDeviceInfo::keyboard,
        &KvmDeviceInfo::mouse, &KvmDeviceInfo::touch,  &KvmDeviceInfo::feature};
    for (auto member : strings) {
        KvmDeviceInfo d;
        d.*member = "x";
        EXPECT_FALSE(d == empty);
        EXPECT_TRUE(empty < d);
    }
    KvmDeviceInfo v;
    v.video.scanPath = "/dev/video0";
    EXPECT_FALSE(v == empty);
    EXPECT_TRUE(empty < v);
}

// Catches an ordering that compares the locators before the serial, or compares
// strings by length: the controller's set differences would then disagree with ==.
TEST(KvmDeviceInfo, OrderingIsLexicographicInFieldOrder)
{
    const KvmDeviceInfo a = record("Tovrin3", "A", "0003:0009:03");
    const KvmDeviceInfo b = record("Tovrin3", "B", "0003:0001:03");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(record("abc", "") < record("abcd", ""));
    EXPECT_TRUE(record("Z", "") < record("a", "")); // bytes, not locale

    std::set<KvmDeviceInfo> set = {b, a, record("Tovrin3", "A", "0003:0009:03")};
    EXPECT_EQ(set.size(), 2u);
}

// Catches a pixel code with the wrong size, which would size buffers wrongly.
TEST(KvmVideoFormat, BitsPerPixel)
{
    const std::pair<uint32_t, uint32_t> table[] = {
        {0x32315559, 12}, {0x3231564E, 12}, {0x56595559, 16}, {0x33424752, 24},
        {0x34324142, 32}, {0x47504A4D, 0},  {0, 0},           {0xFFFFFFFF, 0}};
    for (auto [code, bpp] : table)
        EXPECT_EQ(v4l2_media_format_bpp(code), bpp) << std::hex << code;
}

} // namespace

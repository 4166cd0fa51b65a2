// The virtual device's HID interface, through the real hidapi-libusb.
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <sstream>

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include "vt_control.h"
#include "vt_libusb_fixture.h"

namespace {

class HidTest : public LibusbFixture
{
protected:
    // hidapi's context lives exactly as long as this test's testbed: made
    // after it, so its first scan reads this bus, and ended before it goes,
    // so the next test's bus is not seen through a stale device list.
    void SetUp() override
    {
        LibusbFixture::SetUp();
        ASSERT_EQ(hid_init(), 0);
    }
    void TearDown() override
    {
        hid_exit();
        LibusbFixture::TearDown();
    }

    // Paths of the HID interfaces hidapi lists for vid:pid, once the device
    // has reached hidapi's libusb context.
    std::vector<std::string> hidPaths(uint16_t vid, uint16_t pid, int expect)
    {
        std::vector<std::string> paths;
        vt::Testbed::waitFor([&] {
            paths.clear();
            hid_device_info *list = hid_enumerate(vid, pid);
            for (hid_device_info *i = list; i; i = i->next)
                paths.push_back(i->path);
            hid_free_enumeration(list);
            return int(paths.size()) == expect;
        });
        return paths;
    }

    // The one HID interface of the Tovrin 3 just plugged, opened; null when
    // hidapi does not list exactly one.
    hid_device *openTheHidInterface()
    {
        const std::vector<std::string> paths = hidPaths(0x2B77, 0x3661, 1);
        return paths.size() == 1 ? hid_open_path(paths[0].c_str()) : nullptr;
    }
};

// A HID interface that hidapi cannot enumerate (no HID class descriptor), or
// one listed for a device without a HID function.
TEST_F(HidTest, EnumeratesTheHidInterfaceOnly)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.bus = 3;
    spec.port = "2";
    m_tb->plug(spec);
    vt::DeviceSpec noHid = vt::tovrin3Spec();
    noHid.port = "5";
    noHid.hidInterfaces = 0;
    m_tb->plug(noHid);
    // hidapi-libusb 0.13 names interfaces "<bus>-<port path>:<config>.<interface>".
    EXPECT_EQ(hidPaths(0x2B77, 0x3661, 1), std::vector<std::string>{"3-2:1.3"});

    hid_device_info *list = hid_enumerate(0x2B77, 0x3661);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->interface_number, 3);
    EXPECT_STREQ(list->serial_number, L"A1B2C3D4");
    EXPECT_STREQ(list->product_string, L"Tovrin3 KVM");
    hid_free_enumeration(list);
}

// Reports that are lost, recorded without their id, or that never reach
// the picture the video half draws.
TEST_F(HidTest, OutputReportsAreRecordedAndDrawn)
{
    int handle = m_tb->plug(vt::tovrin3Spec());
    hid_device *dev = openTheHidInterface();
    ASSERT_NE(dev, nullptr);
    vt::SharedState *s = m_tb->state(handle);
    ASSERT_NE(s, nullptr);
    uint32_t generation = s->hidGeneration.load();

    const unsigned char keyH[9] = {1, 0x02, 0, 0x0B, 0, 0, 0, 0, 0};    // shift + h
    const unsigned char keyI[9] = {1, 0x00, 0, 0x0B, 0x0C, 0, 0, 0, 0}; // h held, i pressed
    const unsigned char pen[7] = {5, 0x03, 0xFF, 0x7F, 0x00, 0x00, 0};  // right edge, top
    const unsigned char mouse[5] = {2, 0x01, 10, 0xFB, 0};              // left button, dx 10, dy -5
    auto before = vt::Clock::now();
    ASSERT_EQ(hid_write(dev, keyH, sizeof(keyH)), 9);
    ASSERT_EQ(hid_write(dev, keyI, sizeof(keyI)), 9);
    ASSERT_EQ(hid_write(dev, pen, sizeof(pen)), 7);
    ASSERT_EQ(hid_write(dev, mouse, sizeof(mouse)), 5);

    auto reports = m_tb->hidReports(handle);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].bytes, std::vector<uint8_t>(keyH, keyH + 9));
    EXPECT_EQ(reports[0].interfaceNumber, 3);
    EXPECT_EQ(reports[0].kind, vt::HidReportKind::Output);
    EXPECT_GE(reports[0].time, before);
    EXPECT_EQ(reports[3].bytes, std::vector<uint8_t>(mouse, mouse + 5));

    EXPECT_EQ(s->hidGeneration.load(), generation + 4);
    ASSERT_EQ(s->textLength.load(), 2u);
    EXPECT_EQ(s->text[0].load(), 'H');
    EXPECT_EQ(s->text[1].load(), 'i');
    EXPECT_EQ(s->pointerX.load(), 1919); // the pen put it at the right edge, dx 10 cannot pass it
    EXPECT_EQ(s->pointerY.load(), 0);
    EXPECT_EQ(s->buttons.load() & 0x1F, 1u);
    hid_close(dev);
}

// A submit time that another process cannot compare with its own monotonic
// clock (another clock, or milliseconds), or a "clock" variant that changes
// the other columns, or the plain listing changed for its existing readers.
TEST_F(HidTest, ReportsCarryTheSubmitTimeOnTheMonotonicClock)
{
    const int handle = m_tb->plug(vt::tovrin3Spec());
    hid_device *dev = openTheHidInterface();
    ASSERT_NE(dev, nullptr);
    const auto monotonicNs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return long(ts.tv_sec) * 1000000000L + ts.tv_nsec;
    };
    const unsigned char keyA[9] = {1, 0, 0, 0x04, 0, 0, 0, 0, 0};
    const long before = monotonicNs();
    ASSERT_EQ(hid_write(dev, keyA, sizeof(keyA)), 9);
    const long after = monotonicNs();
    hid_close(dev);

    vt::ControlServer server(*m_tb);
    const std::string h = std::to_string(handle);
    std::istringstream timed(server.execute("reports " + h + " clock"));
    long submitted = 0;
    std::string rest;
    timed >> submitted;
    std::getline(timed, rest);
    EXPECT_GE(submitted, before);
    EXPECT_LE(submitted, after);
    EXPECT_EQ(rest, " 3 output 010000040000000000");
    std::getline(timed, rest);
    EXPECT_EQ(rest, "ok");

    std::istringstream plain(server.execute("reports " + h));
    long ms = -1;
    plain >> ms;
    std::getline(plain, rest);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 3600 * 1000L);
    EXPECT_EQ(rest, " 3 output 010000040000000000");
    EXPECT_EQ(server.execute("reports " + h + " later"), "error usage: reports H [clock]\n");
}

// Read-outs that forget a device once it is unplugged (the typed text lived
// only in the video half's state, which goes with the device) or that know
// no text for a device without video.
TEST_F(HidTest, ReadOutsAnswerAfterUnplug)
{
    vt::ControlServer server(*m_tb);
    for (bool video : {true, false}) {
        vt::DeviceSpec spec = vt::tovrin3Spec();
        spec.video = video;
        const int handle = m_tb->plug(spec);
        hid_device *dev = openTheHidInterface();
        ASSERT_NE(dev, nullptr) << "video " << video;
        const unsigned char keyH[9] = {1, 0x02, 0, 0x0B, 0, 0, 0, 0, 0}; // shift + h
        const unsigned char keyI[9] = {1, 0x00, 0, 0x0C, 0, 0, 0, 0, 0};
        ASSERT_EQ(hid_write(dev, keyH, sizeof(keyH)), 9);
        ASSERT_EQ(hid_write(dev, keyI, sizeof(keyI)), 9);
        hid_close(dev);

        const std::string h = std::to_string(handle);
        EXPECT_EQ(server.execute("text " + h), "Hi\nok\n") << "video " << video;
        m_tb->unplug(handle);
        ASSERT_TRUE(hidPaths(0x2B77, 0x3661, 0).empty());
        EXPECT_EQ(server.execute("text " + h), "Hi\nok\n") << "video " << video;
        std::istringstream reports(server.execute("reports " + h));
        std::vector<std::string> lines;
        for (std::string line; std::getline(reports, line);)
            lines.push_back(line.substr(line.find(' ') + 1));
        // The time column aside; "ok" has none.
        EXPECT_EQ(lines, (std::vector<std::string>{"3 output 0102000b0000000000",
                                                   "3 output 0100000c0000000000", "ok"}))
            << "video " << video;
    }
}

// The resolution read with the id byte in front (width shifted by one
// byte), a stale value after the signal changed, feature writes ignored.
TEST_F(HidTest, FeatureReports)
{
    int handle = m_tb->plug(vt::tovrin3Spec());
    hid_device *dev = openTheHidInterface();
    ASSERT_NE(dev, nullptr);

    m_tb->setSignal(handle, 1280, 720, 1);
    unsigned char buf[6] = {3, 0, 0, 0, 0, 0};
    ASSERT_GE(hid_get_feature_report(dev, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5),
              (std::vector<uint8_t>{0x00, 0x05, 0xD0, 0x02, 1}));
    m_tb->setSignal(handle, 0, 0, 0);
    unsigned char none[6] = {3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_GE(hid_get_feature_report(dev, none, sizeof(none)), 5);
    EXPECT_EQ(std::vector<uint8_t>(none, none + 5), std::vector<uint8_t>(5, 0));

    const unsigned char touch[2] = {6, 1}, reenumerate[2] = {7, 0};
    EXPECT_EQ(hid_send_feature_report(dev, touch, 2), 2);
    EXPECT_EQ(hid_send_feature_report(dev, reenumerate, 2), 2);
    EXPECT_EQ(m_tb->touchType(handle), 1);
    EXPECT_EQ(m_tb->reenumerations(handle), 1);
    auto reports = m_tb->hidReports(handle);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, vt::HidReportKind::Feature);

    wchar_t version[256] = {};
    ASSERT_EQ(hid_get_indexed_string(dev, 3, version, 256), 0);
    EXPECT_STREQ(version, L"3.2.1");
    hid_close(dev);
}

} // namespace

VT_TEST_MAIN()

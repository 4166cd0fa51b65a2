// The device model on its own: descriptors, identities, HID input mirrored
// for the video half, the FPGA session.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "vt_control.h"
#include "vt_device_model.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct PersonalityCase
{
    uint16_t vid, pid;
    vt::Personality personality;
};

// A repair identity taken for regular firmware (ping answered in soft
// repair) or a product of the probe table treated as foreign.
TEST(DeviceModel, PersonalityFollowsTheProductIdPattern)
{
    const PersonalityCase cases[] = {
        {0x2B77, 0x3661, vt::Personality::Regular},
        {0x2B77, 0x3660, vt::Personality::SoftRepair},
        {0x2B77, 0x366F, vt::Personality::SoftRepair},
        {0x2B77, 0x3601, vt::Personality::Regular},
        {0x5555, 0x3601, vt::Personality::Regular},
        {0x2B77, 0x3642, vt::Personality::Foreign},
        {0x04B4, 0x00F3, vt::Personality::BootLoader},
        {0x1209, 0x7601, vt::Personality::Foreign},
    };
    for (const PersonalityCase &c : cases)
        EXPECT_EQ(vt::personalityOf(c.vid, c.pid), c.personality) << std::hex << c.pid;
}

// A configuration descriptor whose total length or HID class descriptor is
// off makes libusb or hidapi drop the device.
TEST(DeviceModel, ConfigurationDescriptorIsConsistent)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.hidInterfaces = 2;
    vt::DeviceModel m(spec);
    Bytes c = m.configDescriptor();
    ASSERT_GE(c.size(), 9u);
    EXPECT_EQ(c[2] | c[3] << 8, int(c.size()));
    EXPECT_EQ(c[4], 5); // vendor, UVC control, UVC streaming, two HID
    std::vector<int> hidNumbers;
    std::size_t reportLength = 0;
    for (std::size_t i = 0; i + 1 < c.size(); i += c[i]) {
        ASSERT_GT(c[i], 0);
        if (c[i + 1] == 0x04 && c[i + 5] == 0x03)
            hidNumbers.push_back(c[i + 2]);
        if (c[i + 1] == 0x21)
            reportLength = std::size_t(c[i + 7] | c[i + 8] << 8);
    }
    EXPECT_EQ(hidNumbers, (std::vector<int>{3, 4}));
    EXPECT_EQ(reportLength, m.reportDescriptor().size());

    vt::DeviceModel boot(vt::bootLoaderSpec());
    EXPECT_EQ(boot.configDescriptor()[4], 1);
    EXPECT_EQ(boot.deviceDescriptor()[16], 0); // no serial string
}

// The firmware version must be string 3, with product and serial elsewhere.
TEST(DeviceModel, StringDescriptors)
{
    vt::DeviceModel m(vt::tovrin3Spec());
    auto text = [&](uint8_t index) {
        std::vector<uint8_t> data;
        vt::SetupPacket s{0x80, 0x06, uint16_t(0x0300 | index), 0x0409, 255};
        if (!m.control(s, data))
            return std::string("<stall>");
        std::string t;
        for (std::size_t i = 2; i + 1 < data.size(); i += 2)
            t += char(data[i]);
        return t;
    };
    Bytes d = m.deviceDescriptor();
    EXPECT_EQ(text(d[15]), "Tovrin3 KVM");
    EXPECT_EQ(text(3), "3.2.1");
    EXPECT_EQ(text(d[16]), "A1B2C3D4");
    EXPECT_EQ(text(9), "<stall>");
}

// Shift ignored, a held key typed again on every report, or a usage typed
// as the wrong character.
TEST(DeviceModel, TypedTextReachesSharedState)
{
    char dir[] = "/tmp/vtmodelXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/vtovrin/video0.state";
    vt::SharedState *s = vt::createState(path);
    ASSERT_NE(s, nullptr);
    vt::DeviceModel m(vt::tovrin3Spec());
    m.setSharedState(s);
    const Bytes reports[] = {
        {1, 0x02, 0, 0x04, 0, 0, 0, 0, 0},    // A
        {1, 0x02, 0, 0x04, 0, 0, 0, 0, 0},    // A still held
        {1, 0x00, 0, 0x04, 0x1E, 0, 0, 0, 0}, // 1
        {1, 0x20, 0, 0x2C, 0x38, 0, 0, 0, 0}, // space and ? (right shift)
        {1, 0x00, 0, 0x29, 0, 0, 0, 0, 0},    // escape types nothing
    };
    for (const Bytes &r : reports)
        ASSERT_TRUE(m.interruptOut(0x02, r));
    std::string typed;
    for (uint32_t i = 0; i < s->textLength.load(); ++i)
        typed += char(s->text[i].load());
    EXPECT_EQ(typed, "A1 ?");
    EXPECT_EQ(m.typedText(), typed);
    EXPECT_EQ(s->hidGeneration.load(), 5u);
    EXPECT_EQ(s->modifiers.load(), 0u);
    EXPECT_FALSE(m.interruptOut(0x04, reports[0])); // no such endpoint
    vt::unmapState(s);
    ::unlink(path.c_str());
    ::rmdir((std::string(dir) + "/vtovrin").c_str());
    ::rmdir(dir);
}

// A usage typed as the wrong character on a US layout, or a key without a
// character (Enter, Escape, the non-US key) typing one.
TEST(DeviceModel, UsLayoutCharacters)
{
    std::string plain, shifted;
    for (int usage = 0x00; usage <= 0xFF; ++usage) {
        if (const char c = vt::usageToAscii(uint8_t(usage), 0))
            plain += c;
        if (const char c = vt::usageToAscii(uint8_t(usage), 0x02))
            shifted += c;
    }
    EXPECT_EQ(plain, "abcdefghijklmnopqrstuvwxyz1234567890 -=[]\\;'`,./");
    EXPECT_EQ(shifted, "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*() _+{}|:\"~<>?");
}

struct ModifierCase
{
    uint8_t modifiers;
    uint8_t usage;
    const char *typed;
};

// A shortcut typed as its letter (Ctrl+C adding "c" to the target's text),
// or Shift no longer choosing the shifted character.
TEST(DeviceModel, ShortcutsTypeNothing)
{
    const ModifierCase cases[] = {
        {0x00, 0x06, "c"}, {0x02, 0x06, "C"}, {0x20, 0x1E, "!"}, // plain, left and right shift
        {0x01, 0x06, ""},  {0x10, 0x06, ""},                     // left and right Ctrl
        {0x04, 0x04, ""},  {0x40, 0x04, ""},                     // left and right Alt
        {0x08, 0x15, ""},  {0x80, 0x15, ""},                     // left and right GUI
        {0x03, 0x06, ""},  {0x01, 0x2C, ""},                     // Ctrl+Shift+C, Ctrl+space
    };
    for (const ModifierCase &c : cases) {
        vt::DeviceModel m(vt::tovrin3Spec());
        ASSERT_TRUE(m.interruptOut(0x02, {1, c.modifiers, 0, c.usage, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(m.interruptOut(0x02, {1, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(m.typedText(), c.typed)
            << "modifiers " << std::hex << int(c.modifiers) << " usage " << int(c.usage);
    }
}

// An FPGA image accepted with a wrong CRC, or the header and CRC blocks
// counted as image bytes.
TEST(DeviceModel, FpgaSessionChecksTheCrc)
{
    for (bool goodCrc : {true, false}) {
        vt::DeviceModel m(vt::tovrin3Spec());
        Bytes image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        Bytes header = {'F', 'P', 'G', 'A', uint8_t(image.size()), 0, 0, 0, 0, 0, 0, 0};
        uint32_t crc = uint32_t(crc32(0, image.data(), uInt(image.size()))) ^ (goodCrc ? 0 : 1);
        Bytes crcBlock = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
        Bytes none;
        auto out = [&](uint8_t req, Bytes data) {
            return m.control({0x40, req, 0, 0, uint16_t(data.size())}, data);
        };
        ASSERT_TRUE(out(193, none));
        ASSERT_TRUE(out(194, header));
        ASSERT_TRUE(out(194, Bytes(image.begin(), image.begin() + 6)));
        ASSERT_TRUE(out(194, Bytes(image.begin() + 6, image.end())));
        EXPECT_EQ(out(194, crcBlock), goodCrc);
        ASSERT_TRUE(out(195, none));
        vt::FlashRecord f = m.flashed();
        EXPECT_EQ(f.fpga, image);
        EXPECT_EQ(f.fpgaHeader, header);
        EXPECT_TRUE(f.fpgaComplete);
    }
}

struct FlashCase
{
    const char *what;
    uint8_t type, request;
    Bytes data;    // OUT: what is sent
    bool accepted; // false: the request stalls
    Bytes answer;  // IN: what comes back
};

// The three flash parts under one session model: a part that takes blocks
// outside its session, a request taken in the wrong direction, one part's
// requests reaching another, or request 200 answering as the ping inside a
// session (the tool would see ready while the part is busy) or as the status
// outside one.
TEST(DeviceModel, FlashPartsKeepTheirOwnSessions)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.holdAfterBlocks = 0; // status busy throughout, so it differs from the ping
    const Bytes busy = {0}, ready = {1};
    const FlashCase cases[] = {
        {"FX3 block outside its session", 0x40, 198, {1}, false, {}},
        {"EDID data outside its session", 0x40, 210, {1}, false, {}},
        {"ping", 0xC0, 200, {}, true, ready},
        {"FPGA start read in", 0xC0, 193, {}, false, {}},
        {"FPGA start", 0x40, 193, {}, true, {}},
        {"FPGA status", 0xC0, 196, {}, true, busy},
        {"FX3 status inside the FPGA session", 0xC0, 200, {}, true, busy},
        {"FX3 block inside the FPGA session", 0x40, 198, {1}, false, {}},
        {"FPGA block", 0x40, 194, {7, 8}, true, {}},
        {"FPGA complete", 0x40, 195, {}, true, {}},
        {"FPGA status after its session", 0xC0, 196, {}, false, {}},
        {"ping after the session", 0xC0, 200, {}, true, ready},
        {"EDID begin", 0x40, 207, {}, true, {}},
        {"EDID data", 0x40, 210, {0x00, 0xFF}, true, {}},
        {"ping inside the EDID session", 0xC0, 200, {}, true, ready},
        {"EDID end", 0x40, 212, {}, true, {}},
        {"FX3 start", 0x40, 197, {}, true, {}},
        {"FX3 status", 0xC0, 200, {}, true, busy},
        {"FX3 block", 0x40, 198, {1, 2, 3, 4}, true, {}},
        {"FX3 complete", 0x40, 199, {}, true, {}},
        {"FX3 complete again", 0x40, 199, {}, false, {}},
    };
    vt::DeviceModel m(spec);
    for (const FlashCase &c : cases) {
        Bytes data = c.data;
        const bool in = c.type & 0x80;
        const bool accepted =
            m.control({c.type, c.request, 0, 0, uint16_t(in ? 1 : data.size())}, data);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (accepted && in) {
            EXPECT_EQ(data, c.answer) << c.what;
        }
    }
    const vt::FlashRecord f = m.flashed();
    EXPECT_EQ(f.fx3, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(f.fpga, (Bytes{7, 8}));
    EXPECT_EQ(f.edid, (Bytes{0x00, 0xFF}));
    EXPECT_TRUE(f.fx3Complete && f.fpgaComplete && f.edidComplete);

    // Outside a session a repair image does not answer the ping; inside
    // one it reports the FX3 part. The boot loader flashes nothing.
    vt::DeviceModel repair(vt::repairSpec());
    Bytes status(1);
    EXPECT_FALSE(repair.control({0xC0, 200, 0, 0, 1}, status));
    Bytes none;
    EXPECT_TRUE(repair.control({0x40, 197, 0, 0, 0}, none));
    EXPECT_TRUE(repair.control({0xC0, 200, 0, 0, 1}, status));
    vt::DeviceModel boot(vt::bootLoaderSpec());
    for (uint8_t start : {193, 197, 207})
        EXPECT_FALSE(boot.control({0x40, start, 0, 0, 0}, none)) << int(start);
}

// Options of velmo-sim and the control channel that silently plug another
// device than the one asked for.
TEST(DeviceSpecText, ParsesIdentitiesAndKeys)
{
    vt::DeviceSpec s;
    std::string error;
    ASSERT_TRUE(vt::parseDeviceSpec("bootloader,port=1.4,bus=2", s, error)) << error;
    EXPECT_EQ(s.vid, 0x04B4);
    EXPECT_EQ(s.port, "1.4");
    EXPECT_EQ(s.bus, 2);
    ASSERT_TRUE(vt::parseDeviceSpec("serial=none hidif=0x0a hidbound=0 erase=5 program=7 "
                                    "latency=0 hold=2 stall=226 timeout=198 proto=194 goneonopen=1",
                                    s, error))
        << error;
    EXPECT_EQ(s.pid, 0x3661);
    EXPECT_FALSE(s.serial.has_value());
    EXPECT_EQ(s.hidInterfaceNumber, 0x0a);
    EXPECT_FALSE(s.hidBound);
    EXPECT_EQ(s.faults.eraseMs, 5);
    EXPECT_EQ(s.faults.programUs, 7);
    EXPECT_EQ(s.faults.latencyUs, 0);
    EXPECT_EQ(s.faults.holdAfterBlocks, 2);
    EXPECT_EQ(s.faults.stallRequest, 226);
    EXPECT_EQ(s.faults.timeoutRequest, 198);
    EXPECT_EQ(s.faults.protocolRequest, 194);
    EXPECT_TRUE(s.faults.unplugOnOpen);
    EXPECT_FALSE(s.motion);
    ASSERT_TRUE(vt::parseDeviceSpec("tovrin3,motion=1", s, error)) << error;
    EXPECT_TRUE(s.motion);
    ASSERT_TRUE(vt::parseDeviceSpec("pid=0x366f", s, error));
    EXPECT_FALSE(s.video); // a repair identity has no video function
    for (const char *bad :
         {"toaster", "hid=3", "bus=0", "colour=red", "port", "erase=-1", "timeout=256", "motion=2"})
        EXPECT_FALSE(vt::parseDeviceSpec(bad, s, error)) << bad;
}

} // namespace

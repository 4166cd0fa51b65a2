#include "vt_device_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vt {

namespace {

constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kDirIn = 0x80;

// Vendor requests of interface 0.
enum : uint8_t
{
    kReqRam = 160,
    kReqInputStatus = 178,
    kReqUserMode = 179,
    kReqFpgaStart = 193,
    kReqFpgaBlock = 194,
    kReqFpgaComplete = 195,
    kReqFpgaStatus = 196,
    kReqFx3Start = 197,
    kReqFx3Block = 198,
    kReqFx3Complete = 199,
    kReqFx3Status = 200, // also the ping of the regular firmware
    kReqEdidBegin = 207,
    kReqEdidData = 210,
    kReqEdidEnd = 212,
    kReqFlagsGet = 226,
    kReqFlagsSet = 227,
};

constexpr FlashRequests kFx3Flash{kReqFx3Start, kReqFx3Block, kReqFx3Complete, kReqFx3Status};
constexpr FlashRequests kFpgaFlash{kReqFpgaStart, kReqFpgaBlock, kReqFpgaComplete, kReqFpgaStatus};
constexpr FlashRequests kEdidFlash{kReqEdidBegin, kReqEdidData, kReqEdidEnd, 0};

// clang-format off
constexpr uint8_t kReportDescriptor[] = {
    // Keyboard: output report 1, modifiers, reserved byte, six usages.
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x91, 0x02, 0x95, 0x01, 0x75, 0x08, 0x91, 0x01, 0x95, 0x06,
    0x26, 0xFF, 0x00, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x91, 0x00, 0xC0,
    // Mouse: output report 2, five buttons, dx, dy, wheel.
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x05, 0x91, 0x02, 0x75, 0x03, 0x95, 0x01, 0x91, 0x01, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x91, 0x06,
    0xC0,
    // Pen: output report 5 (tip, in range, barrel, x, y, cursor flag) and the
    // feature reports 3 (input resolution), 6 (touch type) and 7 (reenumerate).
    0x05, 0x0D, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x05, 0x09, 0x42, 0x09, 0x32, 0x09, 0x44, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x91, 0x02, 0x95, 0x05, 0x91, 0x01, 0x05, 0x01, 0x09, 0x30,
    0x09, 0x31, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x91, 0x02, 0x75, 0x08, 0x95, 0x01,
    0x91, 0x01, 0x06, 0x00, 0xFF, 0x85, 0x03, 0x09, 0x03, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x05,
    0xB1, 0x02, 0x85, 0x06, 0x09, 0x06, 0x95, 0x01, 0xB1, 0x02, 0x85, 0x07, 0x09, 0x07, 0x95, 0x01,
    0xB1, 0x02, 0xC0,
};
// clang-format on

void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x & 0xff));
    v.push_back(uint8_t(x >> 8));
}

std::vector<InterfaceInfo> layoutOf(const DeviceSpec &s)
{
    std::vector<InterfaceInfo> ifs;
    // Interface 0 answers the vendor requests; no kernel driver binds it.
    ifs.push_back({0, 0xFF, 0x00, 0x00, "", 0, 0});
    Personality p = personalityOf(s.vid, s.pid);
    if (p == Personality::BootLoader || p == Personality::SoftRepair)
        return ifs;
    if (s.video) {
        ifs.push_back({1, 0x0E, 0x01, 0x00, "uvcvideo", 0, 0});
        ifs.push_back({2, 0x0E, 0x02, 0x00, "uvcvideo", 0, 0});
    }
    for (int i = 0; i < s.hidInterfaces; ++i) {
        InterfaceInfo hid{uint8_t(s.hidInterfaceNumber + i),
                          0x03,
                          0x00,
                          0x00,
                          s.hidBound ? "usbhid" : "",
                          uint8_t(0x81 + 2 * i),
                          uint8_t(0x02 + 2 * i)};
        ifs.push_back(hid);
    }
    return ifs;
}

} // namespace

char usageToAscii(uint8_t usage, uint8_t modifiers)
{
    // Ctrl, Alt or GUI with a key is a shortcut for the target's programs,
    // not a character (Ctrl+C copies; it does not type "c").
    if (modifiers & kShortcutModifiers)
        return 0;
    const bool shift = modifiers & kShiftModifiers;
    if (usage >= 0x04 && usage <= 0x1D)
        return char((shift ? 'A' : 'a') + (usage - 0x04));
    if (usage >= 0x1E && usage <= 0x27) {
        static const char plain[] = "1234567890";
        static const char shifted[] = "!@#$%^&*()";
        return (shift ? shifted : plain)[usage - 0x1E];
    }
    // Usages 0x2C to 0x38, each unshifted and shifted; 0x32 is the non-US
    // key that a US layout does not have.
    static const char punctuation[][2] = {
        {' ', ' '}, {'-', '_'},  {'=', '+'}, {'[', '{'}, {']', '}'}, {'\\', '|'}, {0, 0},
        {';', ':'}, {'\'', '"'}, {'`', '~'}, {',', '<'}, {'.', '>'}, {'/', '?'},
    };
    if (usage >= 0x2C && usage <= 0x38)
        return punctuation[usage - 0x2C][shift ? 1 : 0];
    return 0;
}

DeviceModel::DeviceModel(DeviceSpec spec)
    : m_spec(std::move(spec)), m_interfaces(layoutOf(m_spec)), m_signal(packSignal(1920, 1080, 0)),
      m_fx3(kFx3Flash), m_fpga(kFpgaFlash, FlashSession::Framing::HeaderAndCrc), m_edid(kEdidFlash)
{
    const uint8_t modes[3][5] = {
        {0x80, 0x07, 0x38, 0x04, 0x00}, // 1920x1080, on
        {0x00, 0x05, 0xD0, 0x02, 0x00}, // 1280x720, on
        {0x00, 0x00, 0x00, 0x00, 0x01}, // off
    };
    std::memcpy(m_userModes, modes, sizeof(modes));
}

DeviceSpec DeviceModel::spec() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spec;
}

void DeviceModel::reidentify(const DeviceSpec &spec)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spec = spec;
    m_interfaces = layoutOf(m_spec);
    for (FlashSession *part : {&m_fx3, &m_fpga, &m_edid})
        part->abandon();
}

std::vector<InterfaceInfo> DeviceModel::interfaces() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interfaces;
}

std::vector<uint8_t> DeviceModel::deviceDescriptor() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return deviceDescriptorLocked();
}

std::vector<uint8_t> DeviceModel::configDescriptor() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return configDescriptorLocked();
}

std::vector<uint8_t> DeviceModel::deviceDescriptorLocked() const
{
    std::vector<uint8_t> d = {18, 0x01, 0x00, 0x02};
    bool composite = m_interfaces.size() > 1;
    // Miscellaneous class with interface association, as UVC composites are.
    d.push_back(composite ? 0xEF : 0x00);
    d.push_back(composite ? 0x02 : 0x00);
    d.push_back(composite ? 0x01 : 0x00);
    d.push_back(64);
    put16(d, m_spec.vid);
    put16(d, m_spec.pid);
    put16(d, 0x0100);
    d.push_back(m_spec.manufacturer.empty() ? 0 : 1);
    d.push_back(2);
    d.push_back(m_spec.serial ? 4 : 0);
    d.push_back(1);
    return d;
}

std::vector<uint8_t> DeviceModel::configDescriptorLocked() const
{
    std::vector<uint8_t> c = {9, 0x02, 0, 0, uint8_t(m_interfaces.size()), 1, 0, 0x80, 250};
    for (const InterfaceInfo &i : m_interfaces) {
        if (i.cls == 0x0E && i.subclass == 0x01)
            c.insert(c.end(), {8, 0x0B, i.number, 2, 0x0E, 0x03, 0x00, 0});
        uint8_t endpoints = i.inEndpoint ? 2 : 0;
        c.insert(c.end(), {9, 0x04, i.number, 0, endpoints, i.cls, i.subclass, i.protocol, 0});
        if (i.cls == 0x03) {
            c.insert(c.end(), {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22});
            put16(c, uint16_t(sizeof(kReportDescriptor)));
            c.insert(c.end(), {7, 0x05, i.inEndpoint, 0x03, 64, 0, 1});
            c.insert(c.end(), {7, 0x05, i.outEndpoint, 0x03, 64, 0, 1});
        }
    }
    c[2] = uint8_t(c.size() & 0xff);
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::vector<uint8_t> DeviceModel::reportDescriptor() const
{
    return {std::begin(kReportDescriptor), std::end(kReportDescriptor)};
}

std::vector<uint8_t> DeviceModel::stringDescriptor(uint8_t index) const
{
    std::string text;
    switch (index) {
    case 0:
        return {4, 0x03, 0x09, 0x04};
    case 1:
        text = m_spec.manufacturer;
        break;
    case 2:
        text = m_spec.product;
        break;
    case 3:
        text = m_spec.firmwareVersion;
        break;
    case 4:
        if (!m_spec.serial)
            return {};
        text = *m_spec.serial;
        break;
    default:
        return {};
    }
    if (text.empty() && index != 3)
        return {};
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 0x03};
    for (char ch : text)
        put16(d, uint8_t(ch));
    return d;
}

const InterfaceInfo *DeviceModel::hidInterface(uint8_t number) const
{
    for (const InterfaceInfo &i : m_interfaces)
        if (i.cls == 0x03 && i.number == number)
            return &i;
    return nullptr;
}

bool DeviceModel::isInterruptIn(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const InterfaceInfo &i : m_interfaces)
        if (i.inEndpoint && i.inEndpoint == endpoint)
            return true;
    return false;
}

bool DeviceModel::control(const SetupPacket &s, std::vector<uint8_t> &data)
{
    bool ok = false;
    bool started = false;
    uint32_t entry = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (s.bmRequestType & kTypeMask) {
        case kTypeStandard:
            ok = standardRequest(s, data);
            break;
        case kTypeClass:
            ok = hidRequest(s, data);
            break;
        case kTypeVendor: {
            std::vector<uint8_t> sent = data;
            ok = vendorRequest(s, data, started);
            VendorRequestRecord r{Clock::now(), s, (s.bmRequestType & kDirIn) ? data : sent, !ok};
            if (!ok && (s.bmRequestType & kDirIn))
                r.data.clear();
            m_vendorRequests.push_back(std::move(r));
            if (started)
                entry = *m_entryPoint;
            break;
        }
        default:
            break;
        }
        if (ok && (s.bmRequestType & kDirIn) && data.size() > s.wLength)
            data.resize(s.wLength);
    }
    if (started && onRamStart)
        onRamStart(entry);
    return ok;
}

bool DeviceModel::standardRequest(const SetupPacket &s, std::vector<uint8_t> &data)
{
    uint8_t recipient = s.bmRequestType & kRecipientMask;
    switch (s.bRequest) {
    case 0x00: // GET_STATUS
        data = {0, 0};
        return true;
    case 0x01: // CLEAR_FEATURE
    case 0x03: // SET_FEATURE
    case 0x09: // SET_CONFIGURATION
    case 0x0B: // SET_INTERFACE
        return true;
    case 0x08: // GET_CONFIGURATION
        data = {1};
        return true;
    case 0x06: { // GET_DESCRIPTOR
        uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue & 0xff);
        if (recipient == 1) {
            const InterfaceInfo *hid = hidInterface(uint8_t(s.wIndex));
            if (!hid || type != 0x22)
                return false;
            data = reportDescriptor();
            return true;
        }
        if (type == 0x01) {
            data = deviceDescriptorLocked();
            return true;
        }
        if (type == 0x02 && index == 0) {
            data = configDescriptorLocked();
            return true;
        }
        if (type == 0x03) {
            data = stringDescriptor(index);
            return !data.empty();
        }
        return false;
    }
    default:
        return false;
    }
}

bool DeviceModel::hidRequest(const SetupPacket &s, std::vector<uint8_t> &data)
{
    if ((s.bmRequestType & kRecipientMask) != 1)
        return false;
    uint8_t iface = uint8_t(s.wIndex & 0xff);
    if (!hidInterface(iface))
        return false;
    uint8_t reportType = uint8_t(s.wValue >> 8), reportId = uint8_t(s.wValue & 0xff);
    switch (s.bRequest) {
    case 0x01: // GET_REPORT
        if (reportType != 3 || reportId != 3)
            return false;
        // The record only, no report id in front: the reader finds the
        // width at offset 0 of its buffer.
        data = {uint8_t(signalWidth(m_signal) & 0xff), uint8_t(signalWidth(m_signal) >> 8),
                uint8_t(signalHeight(m_signal) & 0xff), uint8_t(signalHeight(m_signal) >> 8),
                signalFlags(m_signal)};
        if (m_spec.faults.sizeReplyBytes >= 0 && size_t(m_spec.faults.sizeReplyBytes) < data.size())
            data.resize(size_t(m_spec.faults.sizeReplyBytes));
        return true;
    case 0x09: // SET_REPORT
        if (data.empty())
            return false;
        if (reportType == 2) {
            recordHid(iface, HidReportKind::Output, data);
            applyToState(data);
            return true;
        }
        if (reportType != 3)
            return false;
        if (data[0] == 6 && data.size() >= 2)
            m_touchType = data[1];
        else if (data[0] == 7)
            ++m_reenumerations;
        else
            return false;
        recordHid(iface, HidReportKind::Feature, data);
        return true;
    case 0x0A: // SET_IDLE
    case 0x0B: // SET_PROTOCOL
        return true;
    default:
        return false;
    }
}

bool DeviceModel::flashStatus(const FlashSession &part, std::vector<uint8_t> &data) const
{
    const bool held =
        m_spec.faults.holdAfterBlocks >= 0 && m_sessionBlocks >= m_spec.faults.holdAfterBlocks;
    const bool ready =
        !m_spec.faults.statusNeverReady && !held && part.idle(m_spec.faults, Clock::now());
    data = {uint8_t(ready ? 1 : 0)};
    return true;
}

bool DeviceModel::flashRequest(FlashSession &part, const SetupPacket &s, std::vector<uint8_t> &data,
                               bool flashing)
{
    const bool in = s.bmRequestType & kDirIn;
    if (s.bRequest == part.requests().status)
        return in && part.isOpen() && flashStatus(part, data);
    if (in)
        return false;
    if (s.bRequest == part.requests().start) {
        if (!flashing)
            return false;
        part.start(Clock::now());
        if (part.timed())
            m_sessionBlocks = 0;
        return true;
    }
    if (!part.isOpen())
        return false;
    if (s.bRequest == part.requests().complete) {
        part.finish();
        return true;
    }
    bool programmed = false;
    const bool accepted = part.write(data, Clock::now(), programmed);
    if (programmed && part.timed())
        ++m_sessionBlocks;
    return accepted;
}

bool DeviceModel::ramRequest(const SetupPacket &s, std::vector<uint8_t> &data, bool &started)
{
    const uint32_t addr = uint32_t(s.wValue) | (uint32_t(s.wIndex) << 16);
    if (s.bmRequestType & kDirIn) {
        data.assign(s.wLength, 0);
        for (uint16_t i = 0; i < s.wLength; ++i) {
            auto it = m_ram.find(addr + i);
            if (it != m_ram.end())
                data[i] = it->second;
        }
        return true;
    }
    if (data.empty()) {
        m_entryPoint = addr;
        started = true;
        return true;
    }
    for (size_t i = 0; i < data.size(); ++i)
        m_ram[addr + uint32_t(i)] = data[i];
    return true;
}

bool DeviceModel::vendorRequest(const SetupPacket &s, std::vector<uint8_t> &data, bool &started)
{
    Personality p = personalityOf(m_spec.vid, m_spec.pid);
    if (p == Personality::Foreign || int(s.bRequest) == m_spec.faults.stallRequest)
        return false;
    bool in = s.bmRequestType & kDirIn;
    bool regular = p == Personality::Regular;
    bool flashing = regular || p == Personality::SoftRepair;

    if (s.bRequest == kReqRam)
        return !regular && ramRequest(s, data, started);
    if (p == Personality::BootLoader)
        return false;
    // 200 is also the ping of the regular firmware: inside an FX3 or an FPGA
    // session it is the FX3 part's status, outside them only the regular
    // firmware answers it.
    if (s.bRequest == kReqFx3Status && in) {
        if (m_fx3.isOpen() || m_fpga.isOpen())
            return flashStatus(m_fx3, data);
        if (!regular)
            return false;
        data = {1};
        return true;
    }
    for (FlashSession *part : {&m_fx3, &m_fpga, &m_edid}) {
        if (part->handles(s.bRequest))
            return flashRequest(*part, s, data, flashing);
    }

    if (!regular)
        return false;
    switch (s.bRequest) {
    case kReqFlagsGet:
        if (!in)
            return false;
        data = {m_flags};
        return true;
    case kReqFlagsSet:
        if (in || data.empty())
            return false;
        m_flags = data[0];
        return true;
    case kReqUserMode:
        if (s.wIndex > 2 || int(s.wIndex) == m_spec.faults.stallUserMode)
            return false;
        if (in) {
            data.assign(m_userModes[s.wIndex], m_userModes[s.wIndex] + 5);
            return true;
        }
        if (data.size() < 5)
            return false;
        std::memcpy(m_userModes[s.wIndex], data.data(), 5);
        return true;
    case kReqInputStatus: {
        if (!in)
            return false;
        data.assign(29, 0);
        uint16_t w = signalWidth(m_signal), h = signalHeight(m_signal);
        if (w && h) {
            std::memcpy(&data[0], "RGB 4:4:4", 9);
            std::memcpy(&data[12], "HDMI", 4);
            uint32_t mhz = m_spec.faults.signalMilliHz;
            for (int i = 0; i < 4; ++i)
                data[20 + i] = uint8_t(mhz >> (8 * i));
            data[24] = uint8_t(w & 0xff);
            data[25] = uint8_t(w >> 8);
            data[26] = uint8_t(h & 0xff);
            data[27] = uint8_t(h >> 8);
        }
        return true;
    }
    default:
        return false;
    }
}

bool DeviceModel::interruptOut(uint8_t endpoint, const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const InterfaceInfo &i : m_interfaces) {
        if (i.outEndpoint && i.outEndpoint == endpoint) {
            recordHid(i.number, HidReportKind::Output, data);
            applyToState(data);
            return true;
        }
    }
    return false;
}

void DeviceModel::recordHid(uint8_t iface, HidReportKind kind, const std::vector<uint8_t> &bytes)
{
    m_hidReports.push_back({Clock::now(), iface, kind, bytes});
}

void DeviceModel::applyToState(const std::vector<uint8_t> &r)
{
    if (r.empty())
        return;
    int32_t w = std::max<int32_t>(1, signalWidth(m_signal));
    int32_t h = std::max<int32_t>(1, signalHeight(m_signal));
    SharedState *st = m_state;
    switch (r[0]) {
    case 1: { // keyboard: a usage that was not down before types its character
        if (r.size() < 9)
            return;
        std::vector<uint8_t> keys(r.begin() + 3, r.begin() + 9);
        for (uint8_t k : keys) {
            if (!k || std::find(m_lastKeys.begin(), m_lastKeys.end(), k) != m_lastKeys.end())
                continue;
            const char ch = usageToAscii(k, r[1]);
            if (!ch)
                continue;
            // The model keeps its own copy so that the text can still be
            // read back once the device, and with it the shared state, is gone.
            if (m_text.size() < kTextCapacity)
                m_text += ch;
            if (st) {
                uint32_t n = st->textLength.load();
                if (n < kTextCapacity) {
                    st->text[n].store(uint8_t(ch));
                    st->textLength.store(n + 1);
                }
            }
        }
        m_lastKeys = keys;
        if (st)
            st->modifiers.store(r[1]);
        break;
    }
    case 2: { // relative mouse
        if (r.size() < 5)
            return;
        m_pointerX = std::clamp<int32_t>(m_pointerX + int8_t(r[2]), 0, w - 1);
        m_pointerY = std::clamp<int32_t>(m_pointerY + int8_t(r[3]), 0, h - 1);
        if (st) {
            st->pointerX.store(m_pointerX);
            st->pointerY.store(m_pointerY);
            st->buttons.store((st->buttons.load() & ~0x1Fu) | (r[1] & 0x1F));
        }
        break;
    }
    case 5: { // absolute pen, 0..32767 across the target's screen
        if (r.size() < 7)
            return;
        uint16_t x = uint16_t(r[2] | r[3] << 8), y = uint16_t(r[4] | r[5] << 8);
        m_pointerX = int32_t(int64_t(std::min<uint16_t>(x, 32767)) * (w - 1) / 32767);
        m_pointerY = int32_t(int64_t(std::min<uint16_t>(y, 32767)) * (h - 1) / 32767);
        if (st) {
            st->pointerX.store(m_pointerX);
            st->pointerY.store(m_pointerY);
            uint32_t b = st->buttons.load() & ~0x100u;
            st->buttons.store(b | ((r[1] & 0x01) ? 0x100u : 0u));
        }
        break;
    }
    default:
        return;
    }
    if (st)
        st->hidGeneration.fetch_add(1);
}

void DeviceModel::setSignal(uint16_t width, uint16_t height, uint8_t flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signal = packSignal(width, height, flags);
    if (m_state)
        m_state->signal.store(m_signal);
}

uint64_t DeviceModel::signal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signal;
}

void DeviceModel::setFaults(const DeviceFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spec.faults = faults;
}

int DeviceModel::busFault(const SetupPacket &s) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if ((s.bmRequestType & kTypeMask) != kTypeVendor)
        return 0;
    if (int(s.bRequest) == m_spec.faults.timeoutRequest)
        return -ETIMEDOUT;
    if (int(s.bRequest) == m_spec.faults.protocolRequest)
        return -EPROTO;
    return 0;
}

std::chrono::microseconds DeviceModel::latency() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::microseconds(std::max(0, m_spec.faults.latencyUs));
}

void DeviceModel::setSharedState(SharedState *state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    if (m_state)
        m_state->signal.store(m_signal);
}

std::vector<HidReportRecord> DeviceModel::hidReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hidReports;
}

std::vector<VendorRequestRecord> DeviceModel::vendorRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vendorRequests;
}

FlashRecord DeviceModel::flashed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FlashRecord r;
    r.fx3 = m_fx3.image();
    r.fx3Complete = m_fx3.isComplete();
    r.fpgaHeader = m_fpga.header();
    r.fpga = m_fpga.image();
    r.fpgaCrc = m_fpga.crc();
    r.fpgaComplete = m_fpga.isComplete();
    r.edid = m_edid.image();
    r.edidComplete = m_edid.isComplete();
    r.ram = m_ram;
    r.entryPoint = m_entryPoint;
    return r;
}

std::string DeviceModel::typedText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

uint8_t DeviceModel::settingsFlags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flags;
}

uint8_t DeviceModel::touchType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_touchType;
}

int DeviceModel::reenumerations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reenumerations;
}

} // namespace vt

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <set>
#include <unistd.h>
#include <utility>

#include <zlib.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "configdeviceactionbase.h"
#include "configdevicetask.h"
#include "firmwarepackage.h"
#include "ramimage.h"
#include "testfixtures.h"
#include "updatetask.h"
#include "vdevfixture.h"

using fixtures::Bytes;

namespace {

using namespace std::chrono_literals;

struct Outcome
{
    QStringList errors;
    std::vector<int> progress;
    int completes = 0;
    bool succeeded() const
    {
        return errors.isEmpty() && !progress.empty() && progress.back() == 100;
    }
};

class UpdateTest : public VirtualDeviceTest
{
protected:
    QString write(const std::map<std::string, Bytes> &members)
    {
        const QString path = m_dir.filePath(QStringLiteral("fw%1.fw").arg(++m_count));
        EXPECT_TRUE(fixtures::writeZip(path.toStdString(), members));
        return path;
    }

    // The flash erases quickly unless quickFlash is false: the tests where the
    // erase time is not the point need not wait for it.
    int plugAndScan(vt::DeviceSpec spec, DeviceDescription &desc, bool quickFlash = true)
    {
        spec.video = false;
        if (quickFlash) {
            spec.faults.eraseMs = 20;
            spec.faults.programUs = 100;
        }
        const int handle = plug(spec);
        desc = scanOne(spec.vid, spec.pid);
        return handle;
    }

    // Runs one update and waits for its completion (and a moment for a
    // second, wrong, completion to show up).
    Outcome update(const DeviceDescription &desc, const QString &path,
                   const std::function<void()> &whileRunning = {},
                   std::chrono::milliseconds statusBound = 500ms)
    {
        UpdateTask task(nullptr, statusBound);
        QSignalSpy errors(&task, &UpdateTask::error);
        QSignalSpy progress(&task, &UpdateTask::progress);
        QSignalSpy complete(&task, &UpdateTask::complete);
        m_progress = &progress;
        emit task.start(desc, path);
        if (whileRunning)
            whileRunning();
        m_progress = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return complete.size() > 0; }, 60000));
        QTest::qWait(50);
        Outcome out;
        for (const auto &e : errors)
            out.errors << e.at(0).toString();
        for (const auto &p : progress)
            out.progress.push_back(p.at(0).toInt());
        out.completes = complete.size();
        return out;
    }

    QTemporaryDir m_dir;
    int m_count = 0;
    QSignalSpy *m_progress = nullptr; // the running update's progress, for whileRunning
};

void expectRising(const Outcome &o)
{
    for (std::size_t i = 1; i < o.progress.size(); ++i)
        EXPECT_LE(o.progress[i - 1], o.progress[i]) << "at " << i;
}

Bytes header(const Bytes &fpga)
{
    Bytes h = {'F', 'P', 'G', 'A'};
    const uint32_t size = uint32_t(fpga.size());
    for (int i = 0; i < 4; ++i)
        h.push_back(uint8_t(size >> (8 * i)));
    const uint32_t crc = uint32_t(crc32(0, h.data(), 8));
    for (int i = 0; i < 4; ++i)
        h.push_back(uint8_t(crc >> (8 * i)));
    return h;
}

uint32_t crcOf(const Bytes &b)
{
    return uint32_t(crc32(0, b.data(), uInt(b.size())));
}

// Catches any byte of FX3, FPGA or EDID lost, reordered or padded on the way,
// a wrong FPGA header or CRC, a session left open, progress that falls back
// or misses 100, and more than one completion.
TEST_F(UpdateTest, Tovrin3PackageOnRegularDevice)
{
    DeviceDescription desc;
    const int handle = plugAndScan(vt::tovrin3Spec(), desc);
    const fixtures::Package p = fixtures::package("tovrin3");
    const Outcome o = update(desc, write(p.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(o.completes, 1);
    expectRising(o);
    ASSERT_GE(o.progress.size(), 3u);
    EXPECT_EQ(o.progress[0], 1);
    EXPECT_EQ(o.progress[1], 2);

    const vt::FlashRecord f = m_bed->flashed(handle);
    EXPECT_EQ(f.fx3, p.fx3);
    EXPECT_TRUE(f.fx3Complete);
    EXPECT_EQ(f.fpgaHeader, header(p.fpga));
    EXPECT_EQ(f.fpga, p.fpga);
    ASSERT_TRUE(f.fpgaCrc.has_value());
    EXPECT_EQ(*f.fpgaCrc, crcOf(p.fpga));
    EXPECT_TRUE(f.fpgaComplete);
    EXPECT_EQ(f.edid, p.edid);
    EXPECT_TRUE(f.edidComplete);
    EXPECT_TRUE(f.ram.empty());
    for (const auto &r : requestsOf(m_bed->vendorRequests(handle), 198)) {
        EXPECT_LE(r.data.size(), 4096u);
        EXPECT_EQ(r.data.size() % 4, 0u);
    }
    for (const auto &r : m_bed->vendorRequests(handle)) {
        if (r.setup.bRequest == 207 || r.setup.bRequest == 210 || r.setup.bRequest == 212) {
            EXPECT_EQ(r.setup.bmRequestType, 0x40);
        }
    }
}

// Catches a type 1 product flashed with header or CRC blocks, or a wressa3
// package that uploads an EDID it must not carry.
TEST_F(UpdateTest, PlainFpgaAndNoEdidProducts)
{
    DeviceDescription desc;
    const int handle = plugAndScan(vt::productSpec(0x2B77, 0x3641), desc);
    const fixtures::Package p = fixtures::package("pellam3_4k");
    Outcome o = update(desc, write(p.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    vt::FlashRecord f = m_bed->flashed(handle);
    EXPECT_TRUE(f.fpgaHeader.empty());
    EXPECT_FALSE(f.fpgaCrc.has_value());
    EXPECT_EQ(f.fpga, p.fpga);
    EXPECT_TRUE(f.fpgaComplete);
    EXPECT_EQ(f.fx3, p.fx3);
    EXPECT_EQ(f.edid, p.edid);

    DeviceDescription wressa;
    const int wressaHandle = plugAndScan(
        [] {
            vt::DeviceSpec s = vt::productSpec(0x2B77, 0x3621);
            s.port = "5";
            return s;
        }(),
        wressa);
    fixtures::Package w = fixtures::package("wressa3");
    ASSERT_EQ(w.members.count("edid_wressa3.edid"), 1u);
    o = update(wressa, write(w.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    f = m_bed->flashed(wressaHandle);
    EXPECT_EQ(f.fpgaHeader, header(w.fpga));
    EXPECT_EQ(f.fpga, w.fpga);
    EXPECT_TRUE(requestsOf(m_bed->vendorRequests(wressaHandle), 207).empty());
}

// Catches an EDID-only package that touches FX3 or FPGA, or splits its range
// as if three steps ran.
TEST_F(UpdateTest, EdidOnlyPackage)
{
    DeviceDescription desc;
    const int handle = plugAndScan(vt::tovrin3Spec(), desc);
    fixtures::Package p = fixtures::package("tovrin3");
    p.members.erase("tovrin3.bin");
    p.members.erase("tovrin3.img");
    p.members.erase("tovrin3-sandbox.img");
    const Outcome o = update(desc, write(p.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    // Five equal parts of 2..100 after the package and device steps.
    EXPECT_EQ(o.progress, (std::vector<int>{1, 2, 21, 40, 59, 78, 97, 100}));
    const vt::FlashRecord f = m_bed->flashed(handle);
    EXPECT_EQ(f.edid, p.edid);
    EXPECT_TRUE(f.fx3.empty());
    EXPECT_TRUE(f.fpga.empty());
    EXPECT_TRUE(requestsOf(m_bed->vendorRequests(handle), 197).empty());
    EXPECT_TRUE(requestsOf(m_bed->vendorRequests(handle), 193).empty());
}

// Catches a repair path that writes the RAM image wrongly, skips the
// read-back, does not find the device again in its socket under 0x366F, or
// restarts progress below 15.
TEST_F(UpdateTest, BootLoaderRepair)
{
    DeviceDescription desc;
    const int handle = plugAndScan(vt::bootLoaderSpec(), desc);
    ASSERT_EQ(desc.mode, 2);
    // Where it was plugged (in the kernel rig, the port its UDC's bus has).
    const std::string port = m_bed->spec(handle).port;
    const fixtures::Package p = fixtures::package("tovrin3");
    const Outcome o = update(desc, write(p.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(o.completes, 1);
    expectRising(o);

    const vt::FlashRecord f = m_bed->flashed(handle);
    ASSERT_TRUE(f.entryPoint.has_value());
    EXPECT_EQ(*f.entryPoint, p.entry);
    // Both sections landed at their addresses.
    RamImage ram;
    ASSERT_EQ(ram.parse(p.ram.data(), p.ram.size()), RamImage::Result::Ok);
    for (const auto &s : ram.sections) {
        for (std::size_t i = 0; i < s.length; ++i) {
            const auto it = f.ram.find(s.address + uint32_t(i));
            ASSERT_NE(it, f.ram.end());
            ASSERT_EQ(it->second, p.ram[s.offset + i]);
        }
    }
    const auto reads = requestsOf(m_bed->vendorRequests(handle), 160);
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                            [](const auto &r) { return r.setup.bmRequestType == 0xC0; }));

    EXPECT_EQ(m_bed->spec(handle).pid, 0x366F);
    EXPECT_EQ(m_bed->spec(handle).port, port);
    EXPECT_EQ(f.fx3, p.fx3);
    EXPECT_EQ(f.fpga, p.fpga);
    EXPECT_EQ(f.edid, p.edid);
    // The RAM image covers 2 to 15, the flashing after it 15 to 100.
    EXPECT_TRUE(
        std::any_of(o.progress.begin(), o.progress.end(), [](int v) { return v > 2 && v <= 15; }));
    const auto flashing =
        std::find_if(o.progress.begin(), o.progress.end(), [](int v) { return v > 15; });
    ASSERT_NE(flashing, o.progress.end());
    EXPECT_LE(*flashing, 15 + (100 - 15) / 3);
}

// Catches a mode dispatch that sends a flashable repair identity (mode 3)
// through the RAM loader, or a soft repair one (mode 1) straight to flashing.
TEST_F(UpdateTest, SoftRepairModes)
{
    const fixtures::Package p = fixtures::package("tovrin3");
    DeviceDescription flashable;
    const int flashableHandle = plugAndScan(vt::repairSpec(0x366F), flashable);
    ASSERT_EQ(flashable.mode, 3);
    Outcome o = update(flashable, write(p.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(requestsOf(m_bed->vendorRequests(flashableHandle), 160).empty());
    EXPECT_EQ(m_bed->flashed(flashableHandle).fx3, p.fx3);

    DeviceDescription soft;
    vt::DeviceSpec spec = vt::repairSpec(0x3660);
    spec.port = "4";
    const int softHandle = plugAndScan(spec, soft);
    ASSERT_EQ(soft.mode, 1);
    o = update(soft, write(p.members));
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    const vt::FlashRecord f = m_bed->flashed(softHandle);
    EXPECT_TRUE(f.entryPoint.has_value());
    EXPECT_EQ(m_bed->spec(softHandle).pid, 0x366F);
    EXPECT_EQ(f.fx3, p.fx3);
    EXPECT_EQ(f.edid, p.edid);
}

using Requests = std::vector<vt::VendorRequestRecord>;

bool sent(const Requests &r, int request)
{
    return !requestsOf(r, request).empty();
}

void setMember(fixtures::Package &p, const std::string &name, Bytes b)
{
    p.members[name] = std::move(b);
}

struct FailCase
{
    const char *what;
    const char *key; // package product
    uint16_t pid;    // the regular device's product id
    // The device's fault, set once it has been scanned (a fault of the ping
    // request 200 would hide it from the scan).
    std::function<void(vt::DeviceFaults &)> fault;
    std::function<void(fixtures::Package &)> spoil;
    const char *message;
    std::function<void(const vt::FlashRecord &, const Requests &)> check;
};

// Names the case in failure messages.
void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.what;
}

class UpdateFailTest : public UpdateTest, public ::testing::WithParamInterface<FailCase>
{
};

// A flash session the device opened (its start request went through) is
// closed exactly once, whatever failed inside it; one that never opened is
// not closed.
void expectSessionsClosedOnce(const Requests &r, const char *what)
{
    for (const auto &[start, close] : {std::pair{197, 199}, std::pair{193, 195}}) {
        const Requests starts = requestsOf(r, start);
        const bool opened =
            std::any_of(starts.begin(), starts.end(),
                        [](const vt::VendorRequestRecord &s) { return !s.stalled; });
        EXPECT_EQ(requestsOf(r, close).size(), opened ? 1u : 0u)
            << what << ": closing request " << close;
    }
}

// Catches a failure that is reported with another text, more than once, or
// followed by a progress of 100; a flash session left open by any failure
// inside it (a failed status request or header, a status wait that timed
// out, a failed block) or closed twice; and, per case, what else must or
// must not have reached the device.
TEST_P(UpdateFailTest, ReportsOnceAndStops)
{
    const FailCase &c = GetParam();
    DeviceDescription desc;
    const int handle = plugAndScan(vt::productSpec(0x2B77, c.pid), desc);
    vt::DeviceFaults faults = m_bed->faults(handle);
    c.fault(faults);
    m_bed->setFaults(handle, faults);
    fixtures::Package p = fixtures::package(c.key);
    if (c.spoil)
        c.spoil(p);
    const Outcome o = update(desc, write(p.members));
    ASSERT_EQ(o.errors.size(), 1) << c.what << ": "
                                  << o.errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(o.errors.at(0).toStdString(), c.message) << c.what;
    EXPECT_EQ(o.completes, 1) << c.what;
    EXPECT_TRUE(std::find(o.progress.begin(), o.progress.end(), 100) == o.progress.end()) << c.what;
    const Requests requests = m_bed->vendorRequests(handle);
    expectSessionsClosedOnce(requests, c.what);
    if (c.check)
        c.check(m_bed->flashed(handle), requests);
}

// An FX3 image of one block, so a fault counted in blocks hits the FPGA.
void oneBlockFx3(fixtures::Package &p)
{
    setMember(p, "tovrin3.img", fixtures::pattern(4096, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailTest,
    ::testing::Values(
        FailCase{"FX3 status never ready after the start",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.statusNeverReady = true; },
                 {},
                 "Error: FX3 flash did not report ready in time",
                 [](const vt::FlashRecord &f, const auto &) { EXPECT_TRUE(f.fx3.empty()); }},
        FailCase{"FX3 status request stalls after the start",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 200; },
                 {},
                 "Error: failed to request flash status for FX3: The device refused the request. "
                 "(LIBUSB_ERROR_PIPE)",
                 [](const vt::FlashRecord &f, const auto &r) {
                     EXPECT_TRUE(f.fx3.empty());
                     EXPECT_FALSE(sent(r, 193));
                 }},
        FailCase{"FX3 block stalls",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 198; },
                 {},
                 "Error: failed to write microcode block: Pipe error",
                 [](const vt::FlashRecord &f, const auto &r) {
                     EXPECT_TRUE(f.fx3Complete);
                     EXPECT_FALSE(sent(r, 193));
                 }},
        FailCase{"FX3 closing request stalls",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 199; },
                 {},
                 "Error: failed to complete microcode reflash: Pipe error",
                 [](const vt::FlashRecord &, const auto &r) { EXPECT_FALSE(sent(r, 193)); }},
        FailCase{"FPGA status request stalls after the start",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 196; },
                 {},
                 "Error: failed to request flash status for FPGA: The device refused the request. "
                 "(LIBUSB_ERROR_PIPE)",
                 [](const vt::FlashRecord &f, const auto &r) {
                     EXPECT_TRUE(f.fpgaHeader.empty());
                     EXPECT_FALSE(sent(r, 207));
                 }},
        FailCase{"FPGA header stalls",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 194; },
                 {},
                 "Error: failed to write FPGA header block:  The device refused the request. "
                 "(LIBUSB_ERROR_PIPE)",
                 [](const vt::FlashRecord &f, const auto &r) {
                     EXPECT_TRUE(f.fx3Complete);
                     EXPECT_TRUE(f.fpgaComplete);
                     EXPECT_FALSE(sent(r, 207));
                 }},
        FailCase{"FPGA header times out",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.timeoutRequest = 194; },
                 {},
                 // libusb reports a control URB ended with -ETIMEDOUT as an I/O error.
                 "Error: failed to write FPGA header block:  The USB connection failed. "
                 "(LIBUSB_ERROR_IO)",
                 [](const vt::FlashRecord &f, const auto &) { EXPECT_TRUE(f.fpgaComplete); }},
        FailCase{"FPGA status held busy in the middle of the image", "tovrin3", 0x3661,
                 [](vt::DeviceFaults &f) { f.holdAfterBlocks = 2; }, oneBlockFx3,
                 "Error: FPGA flash did not report ready in time",
                 [](const vt::FlashRecord &f, const auto &r) {
                     EXPECT_EQ(f.fpga.size(), 2u * 4096u); // stopped mid-image
                     EXPECT_FALSE(f.fpgaCrc.has_value());
                     EXPECT_TRUE(f.fpgaComplete);
                     EXPECT_FALSE(sent(r, 207));
                 }},
        FailCase{"plain FPGA block stalls",
                 "pellam3_4k",
                 0x3641,
                 [](vt::DeviceFaults &f) { f.stallRequest = 194; },
                 {},
                 "Error: failed to write FPGA block:  The device refused the request. "
                 "(LIBUSB_ERROR_PIPE)",
                 [](const vt::FlashRecord &f, const auto &r) {
                     EXPECT_TRUE(f.fpgaComplete);
                     EXPECT_FALSE(sent(r, 207));
                 }},
        FailCase{"FPGA closing request stalls",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 195; },
                 {},
                 "Error: failed to complete FPGA reflash: The device refused the request. "
                 "(LIBUSB_ERROR_PIPE)",
                 [](const vt::FlashRecord &, const auto &r) { EXPECT_FALSE(sent(r, 207)); }},
        FailCase{"EDID data stalls",
                 "tovrin3",
                 0x3661,
                 [](vt::DeviceFaults &f) { f.stallRequest = 210; },
                 {},
                 "Can't send EDID data to the device (err: -9)",
                 [](const vt::FlashRecord &f, const auto &) { EXPECT_TRUE(f.fpgaComplete); }}));

struct DamageCase
{
    const char *what;
    bool bootLoader; // the device waits in the FX3 boot loader, else a regular Tovrin 3
    std::function<void(fixtures::Package &)> spoil;
    // A member stored uncompressed with one byte of its data flipped in the
    // archive, so only its CRC tells; nullptr: none.
    const char *damagedMember;
    const char *message;
    // Rewrites the written archive where libzip cannot build the damage.
    std::function<bool(const std::string &path)> rework = {};
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.what;
}

class DamagedPackageTest : public UpdateTest, public ::testing::WithParamInterface<DamageCase>
{
};

// Every request that changes a device: RAM image writes and starts, the
// flash sessions with their data and closes, the EDID requests.
bool changesDevice(const vt::VendorRequestRecord &r)
{
    static const std::set<int> writes = {193, 194, 195, 197, 198, 199, 207, 210, 212};
    return writes.count(r.setup.bRequest) ||
           (r.setup.bRequest == 160 && r.setup.bmRequestType == 0x40);
}

// A package a check refuses never reaches the device in part: the device
// records no request that changes it, and the user gets the text of the step
// that would have failed. Catches a damaged member found only when its end is
// read after its blocks were flashed, a misaligned FX3 image refused after
// its first 4096 bytes, an EDID refused after FX3 and FPGA were flashed, an
// oversized member read whole (or an EDID cut to 16 bits), a product.info
// whose damage is never read, and a repair device given an EDID-only package
// that ends without an error.
TEST_P(DamagedPackageTest, RefusedBeforeAnyWrite)
{
    const DamageCase &c = GetParam();
    DeviceDescription desc;
    const int handle = plugAndScan(c.bootLoader ? vt::bootLoaderSpec() : vt::tovrin3Spec(), desc);
    fixtures::Package p = fixtures::package("tovrin3");
    if (c.spoil)
        c.spoil(p);
    const QString path = m_dir.filePath(QStringLiteral("damaged.fw"));
    std::set<std::string> stored;
    if (c.damagedMember)
        stored.insert(c.damagedMember);
    ASSERT_TRUE(fixtures::writeZip(path.toStdString(), p.members, stored));
    if (c.damagedMember) {
        ASSERT_TRUE(fixtures::damageStoredMember(path.toStdString(), p.members[c.damagedMember]));
    }
    if (c.rework) {
        ASSERT_TRUE(c.rework(path.toStdString())) << c.what;
    }

    const Outcome o = update(desc, path);
    EXPECT_EQ(o.errors.join(QStringLiteral("; ")).toStdString(), c.message) << c.what;
    EXPECT_EQ(o.completes, 1);
    EXPECT_TRUE(std::find(o.progress.begin(), o.progress.end(), 100) == o.progress.end());
    for (const vt::VendorRequestRecord &r : m_bed->vendorRequests(handle)) {
        EXPECT_FALSE(changesDevice(r)) << c.what << ": request " << int(r.setup.bRequest);
    }
}

// An EDID text whose first data line has only 15 values.
Bytes shortEdidLine(const Bytes &edid)
{
    std::string text = fixtures::edidText(edid);
    const std::size_t line = text.find('\n', text.find('|'));
    text.erase(line - 3, 3);
    return fixtures::bytesOf(text);
}

const std::string kEdid = "edid_tovrin3_uvc.edid";

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedPackageTest,
    ::testing::Values(
        DamageCase{"FX3 image CRC",
                   false,
                   {},
                   "tovrin3.img",
                   "Error: failed to read microcode block: CRC error"},
        DamageCase{"FPGA image CRC",
                   false,
                   {},
                   "tovrin3.bin",
                   "Error: failed to read FPGA image block: CRC error"},
        DamageCase{
            "EDID CRC", false, {}, "edid_tovrin3_uvc.edid", "Can't read EDID file: CRC error"},
        DamageCase{"product.info CRC",
                   false,
                   {},
                   "product.info",
                   "Can't read Product info file: CRC error"},
        DamageCase{"RAM image CRC",
                   true,
                   {},
                   "tovrin3-sandbox.img",
                   "Error: failed to read microcode block: CRC error"},
        DamageCase{"FX3 image not 32-bit aligned", false,
                   [](fixtures::Package &p) {
                       setMember(p, "tovrin3.img", fixtures::pattern(4096 + 6, 5));
                   },
                   nullptr, "Error: microcode block does not aligned by 32 bit length: 6"},
        DamageCase{"EDID line of 15 values", false,
                   [](fixtures::Package &p) { setMember(p, kEdid, shortEdidLine(p.edid)); },
                   nullptr, "EDID data has incorrect format"},
        DamageCase{"EDID checksum", false,
                   [](fixtures::Package &p) {
                       Bytes e = p.edid;
                       e[130] ^= 1;
                       setMember(p, kEdid, fixtures::bytesOf(fixtures::edidText(e)));
                   },
                   nullptr, "EDID data has incorrect checksum"},
        DamageCase{"RAM image checksum", true,
                   [](fixtures::Package &p) {
                       setMember(
                           p, "tovrin3-sandbox.img",
                           fixtures::ramImage({{0x40000000, fixtures::pattern(64, 1)}}, 0, 1));
                   },
                   nullptr, "FX3 checksum error"},
        DamageCase{
            "RAM image section too long", true,
            [](fixtures::Package &p) {
                Bytes b = fixtures::ramImage({{0x40000000, fixtures::pattern(64, 1)}}, 0);
                const Bytes huge = {0x01, 0x00, 0x08, 0x00, 0, 0, 0, 0x40};
                b.insert(b.begin() + 4, huge.begin(), huge.end());
                setMember(p, "tovrin3-sandbox.img", b);
            },
            nullptr,
            "Error: microcode section of 2097156 bytes exceeds the 2097152 byte load buffer"},
        DamageCase{"RAM image signature", true,
                   [](fixtures::Package &p) { p.members["tovrin3-sandbox.img"][0] = 'X'; }, nullptr,
                   "Error: failed to verify microcode signature"},
        DamageCase{"RAM image truncated", true,
                   [](fixtures::Package &p) { p.members["tovrin3-sandbox.img"].resize(100); },
                   nullptr, "Error: microcode image is truncated"},
        // Zeros keep the archives small; the members are whole words, so
        // only their size is wrong.
        DamageCase{"FX3 image over 16 MiB", false,
                   [](fixtures::Package &p) { setMember(p, "tovrin3.img", Bytes((16 << 20) + 4)); },
                   nullptr,
                   "Invalid firmware package. File too large: tovrin3.img (16777220 bytes, at most "
                   "16777216)"},
        DamageCase{"FPGA image over 16 MiB", false,
                   [](fixtures::Package &p) { setMember(p, "tovrin3.bin", Bytes((16 << 20) + 1)); },
                   nullptr,
                   "Invalid firmware package. File too large: tovrin3.bin (16777217 bytes, at most "
                   "16777216)"},
        DamageCase{"RAM image over its buffer", true,
                   [](fixtures::Package &p) {
                       Bytes b = p.ram;
                       b.resize(2097152 + 4097);
                       setMember(p, "tovrin3-sandbox.img", b);
                   },
                   nullptr,
                   "Invalid firmware package. File too large: tovrin3-sandbox.img (2101249 bytes, "
                   "at most 2101248)"},
        DamageCase{"EDID text over 256 KiB", false,
                   [](fixtures::Package &p) {
                       // Blank lines carry no bytes: the EDID itself is fine.
                       Bytes text = fixtures::bytesOf(fixtures::edidText(p.edid));
                       text.resize(256 * 1024 + 1, '\n');
                       setMember(p, kEdid, text);
                   },
                   nullptr,
                   "Invalid firmware package. File too large: edid_tovrin3_uvc.edid (262145 "
                   "bytes, at most 262144)"},
        DamageCase{"EDID of 512 blocks", false,
                   [](fixtures::Package &p) {
                       // 65536 bytes: cut to a 16-bit length it is empty.
                       setMember(p, kEdid,
                                 fixtures::bytesOf(fixtures::edidText(fixtures::edidBlocks(512))));
                   },
                   nullptr, "EDID data is too large: 512 blocks, at most 256"},
        DamageCase{"product.info over one line", false,
                   [](fixtures::Package &p) {
                       Bytes key = fixtures::bytesOf("tovrin3\n");
                       key.resize(1 << 20);
                       setMember(p, "product.info", key);
                   },
                   nullptr,
                   "Invalid firmware package. File too large: product.info (1048576 bytes, at most "
                   "1024)"},
        DamageCase{"EDID-only package on a repair device", true,
                   [](fixtures::Package &p) {
                       p.members.erase("tovrin3.bin");
                       p.members.erase("tovrin3.img");
                       p.members.erase("tovrin3-sandbox.img");
                   },
                   nullptr, "Error: failed to find microcode image: tovrin3-sandbox.img"}));

// A second member of the given name, written first so libzip would take it.
std::function<void(fixtures::Package &)> addTwin(const std::string &name, Bytes b)
{
    return
        [name, b](fixtures::Package &p) { setMember(p, name.substr(0, name.size() - 1) + "_", b); };
}

std::function<bool(const std::string &)> renameTwin(const std::string &name)
{
    return [name](const std::string &path) {
        return fixtures::renameInPlace(path, name.substr(0, name.size() - 1) + "_", name);
    };
}

std::function<bool(const std::string &)> symlink(const std::string &name)
{
    return [name](const std::string &path) { return fixtures::markSymlink(path, name); };
}

std::function<bool(const std::string &)> statedSize(const std::string &name, uint32_t size)
{
    return
        [name, size](const std::string &path) { return fixtures::setStatedSize(path, name, size); };
}

std::function<void(fixtures::Package &)> withMember(const std::string &name, Bytes b)
{
    return [name, b](fixtures::Package &p) { setMember(p, name, b); };
}

// Compresses well, so the member is deflated, not stored.
Bytes repeating(std::size_t size)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i % 64);
    return b;
}

Bytes longKey()
{
    Bytes key = fixtures::bytesOf("tovrin3\n");
    key.resize(900, '#');
    return key;
}

// An empty or tiny image would leave the device erased and the update
// reported as done; a symbolic link's data is its target path; libzip takes
// the first of two members of one name where other readers take the last;
// and a deflated member can inflate past the size its headers state, with a
// CRC that matches.
INSTANTIATE_TEST_SUITE_P(
    Hostile, DamagedPackageTest,
    ::testing::Values(
        DamageCase{
            "FX3 image empty", false, withMember("tovrin3.img", {}), nullptr,
            "Invalid firmware package. File too small: tovrin3.img (0 bytes, at least 1024)"},
        DamageCase{
            "FX3 image of 4 bytes", false, withMember("tovrin3.img", Bytes(4, 0xAA)), nullptr,
            "Invalid firmware package. File too small: tovrin3.img (4 bytes, at least 1024)"},
        DamageCase{"FX3 image one word under the floor", false,
                   withMember("tovrin3.img", fixtures::pattern(1020, 3)), nullptr,
                   "Invalid firmware package. File too small: tovrin3.img (1020 bytes, at least "
                   "1024)"},
        DamageCase{
            "FPGA image empty", false, withMember("tovrin3.bin", {}), nullptr,
            "Invalid firmware package. File too small: tovrin3.bin (0 bytes, at least 1024)"},
        DamageCase{
            "FX3 and FPGA images empty", false,
            [](fixtures::Package &p) {
                setMember(p, "tovrin3.img", {});
                setMember(p, "tovrin3.bin", {});
            },
            nullptr,
            "Invalid firmware package. File too small: tovrin3.img (0 bytes, at least 1024)"},
        DamageCase{"FX3 image a symbolic link", false,
                   withMember("tovrin3.img", fixtures::bytesOf("../tovrin3.x")), nullptr,
                   "Invalid firmware package. Not a regular file: tovrin3.img",
                   symlink("tovrin3.img")},
        // Long enough to pass the floor: only its type refuses it.
        DamageCase{"FPGA image a symbolic link of image size",
                   false,
                   {},
                   nullptr,
                   "Invalid firmware package. Not a regular file: tovrin3.bin",
                   symlink("tovrin3.bin")},
        DamageCase{"RAM image a symbolic link",
                   true,
                   {},
                   nullptr,
                   "Invalid firmware package. Not a regular file: tovrin3-sandbox.img",
                   symlink("tovrin3-sandbox.img")},
        DamageCase{"FX3 image named twice", false, addTwin("tovrin3.img", Bytes(4096, 0xEE)),
                   nullptr, "Cannot open firmware package: File already exists",
                   renameTwin("tovrin3.img")},
        DamageCase{"product.info named twice", false,
                   addTwin("product.info", fixtures::bytesOf("wressa3\n")), nullptr,
                   "Cannot open firmware package: File already exists", renameTwin("product.info")},
        DamageCase{"FX3 image inflates past its stated size", false,
                   withMember("tovrin3.img", repeating(13288)), nullptr,
                   "Invalid firmware package. File size differs from its header: tovrin3.img "
                   "(13288 bytes read, 4096 stated)",
                   statedSize("tovrin3.img", 4096)},
        DamageCase{"product.info inflates past its stated size", false,
                   withMember("product.info", longKey()), nullptr,
                   "Invalid firmware package. File size differs from its header: product.info "
                   "(900 bytes read, 8 stated)",
                   statedSize("product.info", 8)}));

// Catches an update that hangs, reports several errors or claims success when
// the device leaves in the middle of the FX3 image.
TEST_F(UpdateTest, UnplugMidFlash)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    DeviceDescription desc;
    const int handle = plugAndScan(spec, desc);
    vt::DeviceFaults slow = m_bed->faults(handle);
    slow.programUs = 2000; // a block takes as long as on a device
    fixtures::Package p = fixtures::package("tovrin3");
    p.members["tovrin3.img"] = fixtures::pattern(64 * 4096, 9);
    m_bed->setFaults(handle, slow);
    const Outcome o = update(desc, write(p.members), [&] {
        EXPECT_TRUE(vt::Testbed::waitFor([&] { return !m_bed->flashed(handle).fx3.empty(); }));
        m_bed->unplug(handle);
    });
    ASSERT_EQ(o.errors.size(), 1) << o.errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(o.errors.at(0).startsWith(QStringLiteral("Error: failed to ")))
        << o.errors.at(0).toStdString();
    EXPECT_EQ(o.completes, 1);
    EXPECT_TRUE(std::find(o.progress.begin(), o.progress.end(), 100) == o.progress.end());
}

// What the process writes to its standard error while run() runs.
std::string stderrOf(const std::function<void()> &run)
{
    std::fflush(stderr);
    char path[] = "/tmp/corvane-stderr-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    const int saved = dup(2);
    dup2(fd, 2);
    run();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, std::size_t(n));
    close(fd);
    unlink(path);
    return text;
}

// Catches a terminal filled without --verbose: the whole EDID table on every
// successful update, and a line on every 2 s status poll of a device that is
// gone.
TEST_F(UpdateTest, QuietTerminalWithoutVerbose)
{
    DeviceDescription desc;
    const int handle = plugAndScan(vt::tovrin3Spec(), desc);
    Outcome o;
    EXPECT_EQ(stderrOf([&] { o = update(desc, write(fixtures::package("tovrin3").members)); }),
              std::string());
    EXPECT_TRUE(o.succeeded());

    m_bed->unplug(handle);
    ConfigDeviceTask task;
    InputStatusConfigAction status(&task);
    QSignalSpy replies(&status, &ConfigDeviceBase::getRequestComplete);
    EXPECT_EQ(stderrOf([&] {
                  for (int i = 0; i < 3; ++i)
                      status.request(desc);
                  EXPECT_TRUE(QTest::qWaitFor([&] { return replies.size() == 3; }, 20000));
              }),
              std::string());
}

// Catches a worker that reports success, or the administrative-rights text,
// when the device is gone before it is opened; and one that loses the rights
// text when the node really refuses access.
TEST_F(UpdateTest, OpenFailuresHaveTheirOwnText)
{
    DeviceDescription desc;
    const int handle = plugAndScan(vt::tovrin3Spec(), desc);
    m_bed->unplug(handle);
    Outcome o = update(desc, write(fixtures::package("tovrin3").members));
    EXPECT_EQ(o.errors, QStringList{QStringLiteral(
                            "The device is no longer connected (LIBUSB_ERROR_NO_DEVICE).")});
    EXPECT_EQ(o.progress, (std::vector<int>{1, 2}));
    EXPECT_EQ(o.completes, 1);

    vt::DeviceSpec denied = vt::tovrin3Spec();
    denied.accessDenied = true;
    denied.video = false;
    ASSERT_GT(plug(denied), 0);
    // The scan lists it as refused (libusb has it listed); then the update.
    QStringList refused;
    const std::vector<DeviceDescription> listed = scan(&refused);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].accessDenied);
    EXPECT_EQ(refused.size(), 1);
    desc.deviceAddress = -1; // same socket, new address
    o = update(desc, write(fixtures::package("tovrin3").members));
    ASSERT_EQ(o.errors.size(), 1);
    // The rights text, then which device and what helps.
    EXPECT_TRUE(o.errors[0].startsWith(
        QStringLiteral("Cannot Access Device. Administrative privilegies may be required\n\n")))
        << o.errors[0].toStdString();
    EXPECT_TRUE(o.errors[0].contains(QStringLiteral("serial A1B2C3D4")));
    EXPECT_TRUE(o.errors[0].contains(QStringLiteral("udev rule")));
    EXPECT_EQ(o.completes, 1);
}

struct TimeCase
{
    const char *what;
    int eraseMs;                     // the device's flash erase
    std::chrono::milliseconds bound; // the tool's status wait
    const char *error;               // nullptr: the update succeeds
};

void PrintTo(const TimeCase &c, std::ostream *os)
{
    *os << c.what;
}

class UpdateTimeTest : public UpdateTest, public ::testing::WithParamInterface<TimeCase>
{
};

// The status wait is bounded in time, not in reads: an erase that outlasts
// the bound fails with the bound's text after no data was sent, one that
// ends within it flashes. Catches a bound counted in status reads (thousands
// of reads pass in 500 ms) and a wait that gives up on the first busy answer.
TEST_P(UpdateTimeTest, StatusWaitAgainstEraseTime)
{
    const TimeCase &c = GetParam();
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.eraseMs = c.eraseMs;
    spec.faults.programUs = 100;
    DeviceDescription desc;
    const int handle = plugAndScan(spec, desc, false);
    const fixtures::Package p = fixtures::package("tovrin3");
    const Outcome o = update(desc, write(p.members), {}, c.bound);
    EXPECT_EQ(o.completes, 1);
    const vt::FlashRecord f = m_bed->flashed(handle);
    if (c.error) {
        EXPECT_EQ(o.errors, QStringList{QString::fromUtf8(c.error)}) << c.what;
        EXPECT_TRUE(f.fx3.empty());
        EXPECT_GE(requestsOf(m_bed->vendorRequests(handle), 200).size(), 2u);
    } else {
        EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
        EXPECT_EQ(f.fx3, p.fx3);
        EXPECT_EQ(f.fpga, p.fpga);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateTimeTest,
    ::testing::Values(TimeCase{"device's default erase against a 500 ms bound",
                               vt::DeviceFaults{}.eraseMs, 500ms,
                               "Error: FX3 flash did not report ready in time"},
                      TimeCase{"300 ms erase within a 10 s bound", 300, 10s, nullptr}));

// Progress as on a device: it reaches the window while the flash is being
// written, not in one burst at the end, and ends at 100. The device holds its
// status busy after four of sixteen FX3 blocks, so a progress value past the
// start that arrives now arrived mid-image. Catches progress emitted only
// after the image or at step ends, and progress that never reaches 100.
TEST_F(UpdateTest, ProgressAdvancesWhileFlashing)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.holdAfterBlocks = 4;
    DeviceDescription desc;
    const int handle = plugAndScan(spec, desc);
    fixtures::Package p = fixtures::package("tovrin3");
    p.members["tovrin3.img"] = fixtures::pattern(16 * 4096, 3);
    const Outcome o = update(
        desc, write(p.members),
        [&] {
            // Three steps share 2..100, FX3 takes 2..34: four blocks of
            // sixteen make 2 + 32 * 4 / 16 = 10.
            const bool arrived = QTest::qWaitFor(
                [&] {
                    for (const auto &args : *m_progress)
                        if (args.at(0).toInt() == 10)
                            return true;
                    return false;
                },
                30000);
            EXPECT_TRUE(arrived);
            const vt::FlashRecord f = m_bed->flashed(handle);
            EXPECT_EQ(f.fx3.size(), 4u * 4096u);
            EXPECT_FALSE(f.fx3Complete);
            vt::DeviceFaults release = m_bed->faults(handle);
            release.holdAfterBlocks = -1;
            m_bed->setFaults(handle, release);
        },
        60s);
    EXPECT_TRUE(o.succeeded()) << o.errors.join(QStringLiteral("; ")).toStdString();
    expectRising(o);
    EXPECT_EQ(m_bed->flashed(handle).fx3, p.members["tovrin3.img"]);
}

} // namespace

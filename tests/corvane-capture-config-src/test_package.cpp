/*
 * Tests the reading of firmware packages from the bottom up: the zip wrappers, the product key,
 * the member check, the match with a device, the update that runs these checks, and the size
 * limits. Packages are written to a temporary directory, mostly from a complete set of members
 * with one dropped, replaced or padded per case. The key read from product.info picks the product,
 * and the product decides which member names and device ids count, so a changed key changes what
 * the rest of the package is measured against.
 */
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "firmwarepackage.h"
#include "testfixtures.h"
#include "updatetask.h"
#include "ziparchive.h"

using fixtures::Bytes;
using fixtures::bytesOf;

namespace {

class PackageTest : public ::testing::Test
{
protected:
    // Each test has its own directory, so the default name cannot clash between tests; a second
    // call with the same name in one test uses the same path. A failed write is recorded, but the
    // path is still returned.
    QString write(const std::map<std::string, Bytes> &members, const char *name = "p.fw")
    {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(fixtures::writeZip(path.toStdString(), members));
        return path;
    }
    QTemporaryDir m_dir;
};

// Catches wrappers that lose libzip's error pair, reopen an open archive, or
// hand out a member name that dies with the archive.
TEST_F(PackageTest, ZipWrappersReportStateAndErrors)
{
    // Opening a file that is not there leaves an object that can still be asked: the count is -1,
    // the list is empty and close reports failure.
    Zip missing(m_dir.filePath(QStringLiteral("nope.fw")));
    EXPECT_FALSE(missing.isOpened());
    EXPECT_EQ(missing.error(), ZIP_ER_NOENT);
    EXPECT_FALSE(missing.errorStr().isEmpty());
    EXPECT_EQ(missing.count(), -1);
    EXPECT_TRUE(missing.stats().empty());
    EXPECT_FALSE(missing.close());

    // The map sorts the names, so a.bin is member 0 and b/c.txt member 1; the last check relies on
    // that index.
    const QString path = write({{"a.bin", bytesOf("hello")}, {"b/c.txt", bytesOf("xyz")}});
    Zip zip(path);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip.fileName(), path);
    EXPECT_FALSE(zip.open(path)); // already open: refused, not reopened
    EXPECT_EQ(zip.error(), 0);
    EXPECT_EQ(zip.count(), 2);

    ZipStat st = zip.stat(QStringLiteral("b/c.txt"));
    ASSERT_TRUE(st.isValid());
    EXPECT_EQ(st.size(), 3u);
    EXPECT_TRUE(st.isCrcValid());
    EXPECT_FALSE(zip.stat(QStringLiteral("c.txt")).isValid()); // exact names only
    EXPECT_EQ(zip.error(), ZIP_ER_NOENT);
    const std::vector<ZipStat> all = zip.stats();
    ASSERT_EQ(all.size(), 2u);

    ZipFile file = zip.fopen(QStringLiteral("a.bin"));
    ASSERT_TRUE(file);
    // Zero-filled and larger than the member, so the 5 bytes read are followed by a zero and can
    // be compared as a string.
    char buf[16] = {};
    EXPECT_EQ(file.read(buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    // A read of 0 marks the end of the member, unlike the -1 of a file that never opened, below.
    EXPECT_EQ(file.read(buf, sizeof(buf)), 0);

    ZipFile invalid = zip.fopen(QStringLiteral("none"));
    EXPECT_FALSE(invalid);
    EXPECT_EQ(invalid.read(buf, 1), -1);
    EXPECT_EQ(invalid.error(), ZIP_ER_INVAL);

    EXPECT_TRUE(zip.close());
    EXPECT_TRUE(zip.fileName().isEmpty());
    EXPECT_EQ(all[1].name(), QStringLiteral("b/c.txt")); // still readable after close
}

// withInfo tells a missing product.info from an empty one: the first gives the key "legacy", the
// second an empty key.
struct KeyCase
{
    const char *what;
    bool withInfo;
    std::string info;
    const char *key;
};

// Names the case in failure messages.
void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.what;
}

class ProductKeyTest : public PackageTest, public ::testing::WithParamInterface<KeyCase>
{
};

// Catches trimming of the key, a read that stops at a 15-byte piece, or a
// line feed that is kept.
TEST_P(ProductKeyTest, ReadsFirstLine)
{
    const KeyCase &c = GetParam();
    // The extra member keeps the archive from being empty when a case leaves out product.info.
    std::map<std::string, Bytes> members = {{"x", bytesOf("1")}};
    if (c.withInfo)
        members["product.info"] = bytesOf(c.info);
    Zip zip(write(members));
    QString key, text;
    // Succeeds even for a key that no product has; whether the key is known is decided later, by
    // findProduct.
    ASSERT_TRUE(readProductKey(zip, key, text)) << c.what;
    EXPECT_EQ(key, QString::fromLatin1(c.key)) << c.what;
}

// With 15-byte pieces, the 21 letters a to u need a second piece for the last 6, and the line feed
// after them ends the key. The case of exactly 15 bytes fills one piece with no line feed in it.
INSTANTIATE_TEST_SUITE_P(
    Table, ProductKeyTest,
    ::testing::Values(KeyCase{"no product.info", false, "", "legacy"},
                      KeyCase{"plain", true, "tovrin3\n", "tovrin3"},
                      KeyCase{"no line feed", true, "wressa3", "wressa3"},
                      KeyCase{"CR LF keeps CR", true, "tovrin3\r\n", "tovrin3\r"},
                      KeyCase{"trailing space", true, "tovrin3 \n", "tovrin3 "},
                      KeyCase{"exactly 15 bytes", true, "abcdefghijklmno", "abcdefghijklmno"},
                      KeyCase{"longer than a piece", true, "abcdefghijklmnopqrstu\nx",
                              "abcdefghijklmnopqrstu"},
                      KeyCase{"second line ignored", true, "pellam3_4k\nwressa3\n", "pellam3_4k"},
                      KeyCase{"empty", true, "", ""}));

// passed and requiredMissing are not opposites: a package with none of its three required files
// but with an EDID passes, while one that lacks just the RAM image fails even with the EDID there.
struct MemberCase
{
    const char *what;
    const char *key;
    std::vector<std::string> drop; // members removed from a complete package
    bool passed, requiredMissing, edidPresent;
    QStringList missing;
};

// Names the case in failure messages.
void PrintTo(const MemberCase &c, std::ostream *os)
{
    *os << c.what;
}

class MemberTest : public PackageTest, public ::testing::WithParamInterface<MemberCase>
{
};

// Catches a member check that accepts half a package, rejects an EDID-only
// one, or lists the wrong names.
TEST_P(MemberTest, ChecksMembers)
{
    const MemberCase &c = GetParam();
    fixtures::Package p = fixtures::package(c.key);
    for (const std::string &name : c.drop)
        p.members.erase(name);
    Zip zip(write(p.members));
    // A key in the table has to be one that findProduct knows, since the result is dereferenced
    // directly.
    const MemberCheck check = checkMembers(zip, *findProduct(QString::fromLatin1(c.key)));
    EXPECT_EQ(check.passed, c.passed) << c.what;
    EXPECT_EQ(check.requiredMissing, c.requiredMissing) << c.what;
    EXPECT_EQ(check.edidPresent, c.edidPresent) << c.what;
    // Compares the order as well as the names: the .bin file, the .img file, then the RAM image. A
    // missing EDID is not listed.
    EXPECT_EQ(check.missing, c.missing) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemberTest,
    ::testing::Values(
        MemberCase{"complete", "tovrin3", {}, true, false, true, {}},
        MemberCase{"no EDID", "tovrin3", {"edid_tovrin3_uvc.edid"}, true, false, false, {}},
        MemberCase{"RAM image missing",
                   "tovrin3",
                   {"tovrin3-sandbox.img"},
                   false,
                   true,
                   true,
                   {QStringLiteral("tovrin3-sandbox.img")}},
        MemberCase{"EDID only",
                   "tovrin3",
                   {"tovrin3.bin", "tovrin3.img", "tovrin3-sandbox.img"},
                   true,
                   true,
                   true,
                   {QStringLiteral("tovrin3.bin"), QStringLiteral("tovrin3.img"),
                    QStringLiteral("tovrin3-sandbox.img")}},
        MemberCase{"nothing at all",
                   "tovrin3",
                   {"tovrin3.bin", "tovrin3.img", "tovrin3-sandbox.img", "edid_tovrin3_uvc.edid"},
                   false,
                   true,
                   false,
                   {QStringLiteral("tovrin3.bin"), QStringLiteral("tovrin3.img"),
                    QStringLiteral("tovrin3-sandbox.img")}},
        MemberCase{"wressa3 never has an EDID", "wressa3", {}, true, false, false, {}},
        MemberCase{"legacy names", "legacy", {}, true, false, true, {}}));

struct CompatCase
{
    const char *what;
    const char *key;
    uint16_t vid, pid;
    int mode;
    bool fits;
};

// Names the case in failure messages.
void PrintTo(const CompatCase &c, std::ostream *os)
{
    *os << c.what;
}

class CompatTest : public ::testing::TestWithParam<CompatCase>
{
};

// Catches a compatibility rule that lets a package reach the wrong product
// or refuses a device in one of its repair identities.
TEST_P(CompatTest, MatchesDevice)
{
    const CompatCase &c = GetParam();
    DeviceDescription desc;
    desc.vendorId = c.vid;
    desc.productId = c.pid;
    desc.mode = c.mode;
    EXPECT_EQ(isCompatible(*findProduct(QString::fromLatin1(c.key)), desc), c.fits) << c.what;
}

// The vendor is checked per product: 0x5555 fits pellam3 and legacy but not tovrin3. A repair
// identity fits by its upper digits, so 0x3660 goes with tovrin3 (0x3661) and not with wressa3.
// The boot loader's ids, 0x04B4 and 0x00F3, do not tell the product, so they fit wressa3 as well,
// with mode 2 but not with mode 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CompatTest,
    ::testing::Values(CompatCase{"regular", "tovrin3", 0x2B77, 0x3661, 0, true},
                      CompatCase{"soft repair 0", "tovrin3", 0x2B77, 0x3660, 1, true},
                      CompatCase{"soft repair F", "tovrin3", 0x2B77, 0x366F, 3, true},
                      CompatCase{"other product's repair", "wressa3", 0x2B77, 0x3660, 1, false},
                      CompatCase{"other product", "wressa3", 0x2B77, 0x3661, 0, false},
                      CompatCase{"vendor 5555", "pellam3", 0x5555, 0x3601, 0, true},
                      CompatCase{"vendor 5555 repair", "legacy", 0x5555, 0x360F, 1, true},
                      CompatCase{"wrong vendor", "tovrin3", 0x5555, 0x3661, 0, false},
                      CompatCase{"4k second id", "pellam3_4k", 0x2B77, 0x3641, 0, true},
                      CompatCase{"boot loader fits all", "wressa3", 0x04B4, 0x00F3, 2, true},
                      CompatCase{"boot loader ids but not mode 2", "wressa3", 0x04B4, 0x00F3, 0,
                                 false}));

// An empty members map means that no package is written, so the update is given a path with no
// file behind it.
struct RejectCase
{
    const char *what;
    std::map<std::string, Bytes> members;
    uint16_t pid;
    QString message;
};

// Names the case in failure messages.
void PrintTo(const RejectCase &c, std::ostream *os)
{
    *os << c.what;
}

class RejectTest : public PackageTest, public ::testing::WithParamInterface<RejectCase>
{
};

// Takes the map by value, so the shared kTovrin stays as it is; an existing member is replaced and
// a new one added.
std::map<std::string, Bytes> with(std::map<std::string, Bytes> members, const std::string &name,
                                  const std::string &content)
{
    members[name] = bytesOf(content);
    return members;
}

// Catches an update that goes on (or talks to a device) after a package
// check failed, or that reports the failure with another text: the checks run
// before any device is opened, so no device is needed here.
TEST_P(RejectTest, UpdateStopsWithMessage)
{
    const RejectCase &c = GetParam();
    const QString path =
        c.members.empty() ? m_dir.filePath(QStringLiteral("missing.fw")) : write(c.members);
    UpdateTask task;
    QSignalSpy errors(&task, &UpdateTask::error);
    QSignalSpy progress(&task, &UpdateTask::progress);
    QSignalSpy complete(&task, &UpdateTask::complete);
    DeviceDescription desc;
    desc.vendorId = 0x2B77;
    desc.productId = c.pid;
    // start is itself a signal, and emitting it begins the update. complete then has to arrive
    // while wait runs the event loop, or the test fails after 10 seconds.
    emit task.start(desc, path);
    ASSERT_TRUE(complete.wait(10000)) << c.what;
    ASSERT_EQ(errors.size(), 1) << c.what;
    EXPECT_EQ(errors.at(0).at(0).toString(), c.message) << c.what;
    for (const QList<QVariant> &p : progress)
        EXPECT_LT(p.at(0).toInt(), 2) << c.what; // never reached the device step
    EXPECT_EQ(complete.size(), 1);
}

// Initialized before main; the cases copy it and change the copy.
const std::map<std::string, Bytes> kTovrin = fixtures::package("tovrin3").members;

// Without product.info the key falls back to "legacy", so the tovrin3 files, though all there, do
// not count, and the message lists the names that product needs. The CR stays in the quoted key
// because only the line feed is cut. The last row's package is complete and fails only on the
// product id 0x3621.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectTest,
    ::testing::Values(
        RejectCase{
            "no file", {}, 0x3661, QStringLiteral("Cannot open firmware package: No such file")},
        RejectCase{"CR LF key", with(kTovrin, "product.info", "tovrin3\r\n"), 0x3661,
                   QStringLiteral("Unsupported product: 'tovrin3\r'")},
        RejectCase{"unknown key", with(kTovrin, "product.info", "tovrin4\n"), 0x3661,
                   QStringLiteral("Unsupported product: 'tovrin4'")},
        RejectCase{
            "RAM image missing",
            [] {
                auto m = kTovrin;
                m.erase("tovrin3-sandbox.img");
                return m;
            }(),
            0x3661,
            QStringLiteral("Invalid firmware package. File(s) not found: tovrin3-sandbox.img")},
        RejectCase{"legacy package without product.info",
                   [] {
                       auto m = kTovrin;
                       m.erase("product.info");
                       return m;
                   }(),
                   0x3661,
                   QStringLiteral("Invalid firmware package. File(s) not found: pellam3.bin, "
                                  "CorvaneDriverlessGrabber.img, usb-sandbox.img")},
        RejectCase{"incompatible", kTovrin, 0x3621,
                   QStringLiteral("Selected device and firmware incompatible")}));

// content is called for cap and for cap + 1 bytes and has to give an otherwise valid member at
// both sizes, or the load would be refused for another reason than the cap.
struct CapCase
{
    const char *what;
    std::string member;
    std::size_t cap;
    // A member of this size that passes every check but its cap.
    std::function<Bytes(const fixtures::Package &, std::size_t)> content;
};

void PrintTo(const CapCase &c, std::ostream *os)
{
    *os << c.what;
}

class MemberCapTest : public PackageTest, public ::testing::WithParamInterface<CapCase>
{
protected:
    // Reads the package as an update of a repair device does: every member.
    bool load(const std::map<std::string, Bytes> &members, QString &text)
    {
        Zip zip(write(members));
        QString key;
        // Both this call and loadPackageImages write to text, so the test finds the reason in one
        // place whichever of them refuses.
        if (!readProductKey(zip, key, text))
            return false;
        const FirmwareProduct *product = findProduct(key);
        EXPECT_NE(product, nullptr);
        ImagesNeeded all;
        all.ram = all.flash = all.edid = true;
        PackageImages images;
        std::ostringstream log;
        // The null test keeps an unknown key from being dereferenced, as the EXPECT above records
        // the failure but does not stop.
        return product && loadPackageImages(zip, *product, all, images, text, log);
    }
};

// Catches a cap off by one, a cap that refuses a member of exactly its size,
// and a refusal with another text than the one naming member, size and cap.
TEST_P(MemberCapTest, AcceptsTheCapRefusesOneByteMore)
{
    const CapCase &c = GetParam();
    fixtures::Package p = fixtures::package("tovrin3");
    QString text;
    // content builds from the fields of p and not from its members map, so the longer member below
    // is again made from the valid original and not from the one put in here.
    p.members[c.member] = c.content(p, c.cap);
    EXPECT_TRUE(load(p.members, text)) << c.what << ": " << text.toStdString();

    p.members[c.member] = c.content(p, c.cap + 1);
    text.clear();
    EXPECT_FALSE(load(p.members, text)) << c.what;
    EXPECT_EQ(text.toStdString(), "Invalid firmware package. File too large: " + c.member + " (" +
                                      std::to_string(c.cap + 1) + " bytes, at most " +
                                      std::to_string(c.cap) + ")");
}

// A zero-filled FX3 or FPGA image loads, so size alone decides those two cases.
Bytes zeros(const fixtures::Package &, std::size_t size)
{
    return Bytes(size);
}

// Pads a valid member with bytes its reader ignores.
std::function<Bytes(const fixtures::Package &, std::size_t)> padded(Bytes fixtures::Package::*image,
                                                                    uint8_t pad)
{
    // Captures by value because the function is kept in the table after padded has returned. The
    // size must not be below the image's own, or resize would cut into the valid part.
    return [image, pad](const fixtures::Package &p, std::size_t size) {
        Bytes b = p.*image;
        b.resize(size, pad);
        return b;
    };
}

// The caps in bytes: 16 * 1024 * 1024 = 16777216 for either flash image, 2097152 for the RAM
// buffer plus 4096 for headers = 2101248, and 256 * 1024 = 262144 for the EDID text.
INSTANTIATE_TEST_SUITE_P(
    Table, MemberCapTest,
    ::testing::Values(CapCase{"FX3 image: 16 MiB of flash", "tovrin3.img", 16777216, zeros},
                      CapCase{"FPGA image: 16 MiB of flash", "tovrin3.bin", 16777216, zeros},
                      // Bytes after the checksum are not loaded.
                      CapCase{"RAM image: its 2 MiB buffer and headers", "tovrin3-sandbox.img",
                              2101248, padded(&fixtures::Package::ram, 0)},
                      // Blank lines carry no bytes.
                      CapCase{"EDID text: 256 KiB", "edid_tovrin3_uvc.edid", 262144,
                              [](const fixtures::Package &p, std::size_t size) {
                                  Bytes b = bytesOf(fixtures::edidText(p.edid));
                                  b.resize(size, '\n');
                                  return b;
                              }},
                      // Only the first line is the key.
                      CapCase{"product.info: one line", "product.info", 1024,
                              [](const fixtures::Package &, std::size_t size) {
                                  Bytes b = bytesOf("tovrin3\n");
                                  b.resize(size, 'x');
                                  return b;
                              }}));

// Catches an EDID longer than any EDID (256 blocks, 32 KiB) taken to the
// device, where a 16-bit length would cut a 512-block one to nothing.
TEST_F(PackageTest, EdidOfMoreThan256BlocksIsRefused)
{
    const FirmwareProduct *product = findProduct(QStringLiteral("tovrin3"));
    ASSERT_NE(product, nullptr);
    // With edid alone set, the other images are not required, so an archive that holds just the
    // EDID text can load.
    ImagesNeeded edidOnly;
    edidOnly.edid = true;
    // A block is 128 bytes: 256 blocks make 32768, 257 make 32896, and 512 make 65536, which is 0
    // in 16 bits. The first two values sit on either side of the limit.
    for (const int blocks : {256, 257, 512}) {
        Zip zip(write({{"edid_tovrin3_uvc.edid",
                        bytesOf(fixtures::edidText(fixtures::edidBlocks(blocks)))}}));
        PackageImages images;
        QString text;
        std::ostringstream log;
        const bool ok = loadPackageImages(zip, *product, edidOnly, images, text, log);
        if (blocks <= 256) {
            EXPECT_TRUE(ok) << blocks << ": " << text.toStdString();
            EXPECT_EQ(images.edid.size(), std::size_t(blocks) * 128);
        } else {
            EXPECT_FALSE(ok) << blocks;
            EXPECT_EQ(text.toStdString(),
                      "EDID data is too large: " + std::to_string(blocks) + " blocks, at most 256");
        }
    }
}

} // namespace

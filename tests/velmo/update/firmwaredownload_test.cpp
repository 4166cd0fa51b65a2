// The firmware download on its own, without a window: what reaches the
// download folder and what `finished` reports, against a real HTTPS server
// on loopback. The window's boxes for each outcome are update_offer_test's.
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>

#include "firmwaredownload.h"
#include "test_https_server.h"
#include "testing/gtest_run.h"
#include "updatechecker.h"
#include "velmo/qt_test_support.h"

namespace {

using updatetest::pki;
using updatetest::Response;
using updatetest::TestServer;

const char *const Good = "tovrin3 firmware package 3.2.1";
const char *const Other = "some other bytes";

QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

struct Case
{
    const char *name;
    const char *path;    // the firmware's URL path on the server; "" for "/"
    bool announceDigest; // else the service gave none
    const char *served;  // body served at `path`; null: 404
    const char *present; // content already under the final name; null: none
    FirmwareDownload::Failure failure;
    bool requested;        // whether the server was asked at all
    const char *finalBody; // what the final name holds afterwards; null: nothing
    // Where a verified download goes: beside a different file of the same
    // name, never over it.
    const char *savedAs = "tovrin3-3.2.1.bin";
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.name;
}

class FirmwareDownloadTest : public testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "Qt has no TLS backend";
        if (!pki().error.isEmpty())
            GTEST_SKIP() << pki().error.toStdString();
        ASSERT_TRUE(server.start());
        // The user's download folder, through the XDG user directories.
        downloads = home.filePath("Downloads");
        QFile dirs(home.filePath("user-dirs.dirs"));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        dirs.write("XDG_DOWNLOAD_DIR=\"" + QFile::encodeName(downloads) + "\"\n");
        dirs.close();
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        checker.addCaCertificates({pki().authority});
    }

    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    QTemporaryDir home;
    QString downloads;
    TestServer server{&pki()};
    UpdateChecker checker;
};

// Catches a package handed on without the digest the service announced (or
// with none announced), a download made although the verified file is
// already there, a different file of the same name overwritten, a failure reported as success or
// not at all, a wrong or partial file left under the final name, and a temporary file left behind.
TEST_P(FirmwareDownloadTest, OutcomeAndFolder)
{
    const Case &c = GetParam();
    const QString urlPath =
        QString::fromLatin1(c.path).isEmpty() ? QStringLiteral("/") : QString::fromLatin1(c.path);
    if (c.served)
        server.route(urlPath, Response{200, c.served, {}});
    const QString target = downloads + "/tovrin3-3.2.1.bin";
    if (c.present) {
        ASSERT_TRUE(QDir().mkpath(downloads));
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.present);
    }

    ItemVersionInfo firmware;
    firmware.version = "3.2.1";
    firmware.url = server.url(urlPath);
    if (c.announceDigest)
        firmware.hash = sha256(Good);

    FirmwareDownload download(&checker);
    std::vector<FirmwareDownload::Result> results;
    QObject::connect(&download, &FirmwareDownload::finished,
                     [&](const FirmwareDownload::Result &r) { results.push_back(r); });
    download.start(firmware);
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, 20000));
    ASSERT_EQ(results.size(), 1u);
    const FirmwareDownload::Result &r = results.front();

    EXPECT_EQ(int(r.failure), int(c.failure));
    if (c.failure == FirmwareDownload::Failure::None) {
        EXPECT_EQ(r.path, downloads + "/" + c.savedAs);
        QFile saved(r.path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), QByteArray(Good));
    } else if (c.failure == FirmwareDownload::Failure::DownloadFailed) {
        EXPECT_FALSE(r.detail.isEmpty());
    } else if (c.failure == FirmwareDownload::Failure::NotAFile) {
        EXPECT_EQ(r.detail, firmware.url);
    }
    EXPECT_EQ(server.requests().isEmpty(), !c.requested);

    QFile final(target);
    if (c.finalBody) {
        ASSERT_TRUE(final.open(QIODevice::ReadOnly));
        EXPECT_EQ(final.readAll(), QByteArray(c.finalBody));
    } else {
        EXPECT_FALSE(final.exists());
    }
    // Only the final name (and the different file kept beside it), if
    // anything, stays in the folder.
    const QStringList left = QDir(downloads).entryList(QDir::Files | QDir::Hidden);
    EXPECT_LE(left.size(), QString(c.savedAs) == "tovrin3-3.2.1.bin" ? 1 : 2)
        << left.join(' ').toStdString();
}

using F = FirmwareDownload::Failure;

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareDownloadTest,
    testing::Values(
        Case{"Fetched", "/fw/tovrin3-3.2.1.bin", true, Good, nullptr, F::None, true, Good},
        Case{"PresentAndVerified", "/fw/tovrin3-3.2.1.bin", true, Good, Good, F::None, false, Good},
        Case{"PresentButDifferentKeptAndFetchedBeside", "/fw/tovrin3-3.2.1.bin", true, Good, Other,
             F::None, true, Other, "tovrin3-3.2.1 (1).bin"},
        Case{"NoDigestNothingFetched", "/fw/tovrin3-3.2.1.bin", false, Good, nullptr, F::NoChecksum,
             false, nullptr},
        Case{"UrlNamesNoFile", "", true, Good, nullptr, F::NotAFile, false, nullptr},
        Case{"ServedWrongBytes", "/fw/tovrin3-3.2.1.bin", true, Other, nullptr, F::DigestMismatch,
             true, nullptr},
        Case{"NotOnTheServer", "/fw/tovrin3-3.2.1.bin", true, nullptr, nullptr, F::DownloadFailed,
             true, nullptr}),
    [](const testing::TestParamInfo<Case> &c) { return std::string(c.param.name); });

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const auto settings = isolateSettings();
    return velmotest::runAllTests();
}

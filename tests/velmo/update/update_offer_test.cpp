// The main window's update offer against a virtual Tovrin 3 and a real HTTPS
// update service on loopback: which boxes show for which versions, and that
// a firmware reaches the configuration tool only downloaded in full and with
// the digest the service announced; every refusal is told to the user.
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "test_https_server.h"
#include "updatechecker.h"
#include "velmo/vdev_test_main.h"
#include "velmolog.h"

namespace {

using updatetest::Response;
using updatetest::TestPki;
using updatetest::TestServer;

const QByteArray Firmware = "TOVRIN3 FIRMWARE PACKAGE";

QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

using updatetest::pki;

// What the window logs, so a test can tell whether it tried to start the
// tool at all, not only whether a started tool has run yet.
std::mutex g_logMutex; // protects g_log
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log << text;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

struct Box
{
    QString title;
    QString text;
    QStringList buttons;
};

class UpdateOffer : public VirtualDeviceTest
{
protected:
    void SetUp() override
    {
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "Qt has no TLS backend";
        if (!pki().error.isEmpty())
            GTEST_SKIP() << pki().error.toStdString();
        viewerSettings().clear();
        // The offer depends on the active device at the moment the reply
        // comes; a frame request that times out on a loaded machine closes
        // the device and clears it for a moment. Set before any device
        // thread runs.
        setenv("TOVRIN3_READ_TIMEOUT", "3000", 1);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(other.start());
        viewerSettings().setValue("update/host", server.authority());

        // The user's download folder, through the XDG user directories.
        downloads = home.filePath("Downloads");
        setDownloadDirectory(downloads);

        // A stand-in tool beside the test, where the window looks for it.
        tool = QCoreApplication::applicationDirPath() + "/CorvaneCaptureConfig";
        toolLog = home.filePath("tool.log");
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho \"$*\" > \"$VELMO_TOOL_LOG\"\n");
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        qputenv("VELMO_TOOL_LOG", toolLog.toUtf8());

        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        // "Run status:" is a diagnostic, written only when asked for.
        velmolog::enableDiagnostics();
        g_previousHandler = qInstallMessageHandler(captureMessage);

        // Answers every message box as the test's `answer` says.
        QObject::connect(&boxPoll, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box->property("answered").toBool())
                return;
            box->setProperty("answered", true);
            Box seen{box->windowTitle(), box->text(), {}};
            // Every answer as the person sees it, to be looked at.
            const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
            QDir shots(QStringLiteral(VELMO_SCREENSHOT_DIR));
            shots.mkpath(".");
            box->grab().save(
                shots.filePath(QStringLiteral("velmo-update-%1-%2.png")
                                   .arg(QString::fromLatin1(test->name())
                                            .replace(QLatin1Char('/'), QLatin1Char('-')))
                                   .arg(boxes.size())));
            for (QAbstractButton *b : box->buttons())
                seen.buttons << b->text();
            boxes.push_back(seen);
            QAbstractButton *press = nullptr;
            for (QAbstractButton *b : box->buttons())
                if (b->text() == answer)
                    press = b;
            if (!press)
                press = box->buttons().constFirst();
            press->click();
        });
        boxPoll.start(20);
    }

    void TearDown() override
    {
        boxPoll.stop();
        win.reset();
        setenv("TOVRIN3_READ_TIMEOUT", "300", 1);
        qInstallMessageHandler(g_previousHandler);
        QFile::remove(tool);
        qunsetenv("VELMO_TOOL_LOG");
        qunsetenv("XDG_CONFIG_HOME");
        VirtualDeviceTest::TearDown();
    }

    void setDownloadDirectory(const QString &dir)
    {
        QFile dirs(home.filePath("user-dirs.dirs"));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        dirs.write("XDG_DOWNLOAD_DIR=\"" + QFile::encodeName(dir) + "\"\n");
        dirs.close();
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    }

    void open()
    {
        win = std::make_unique<KvmMainWindow>();
        win->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
        win->findChild<UpdateChecker *>()->addCaCertificates({pki().authority});
    }
    void openOnDevice()
    {
        plug("OFFER1", "2");
        open();
        // The first input-resolution report after the device opens reopens
        // it, which clears the active device for a moment; the report comes
        // to this thread after that reopen's notices.
        QSignalSpy resolution(win->findChild<KvmController *>(),
                              &KvmController::inputScreenResolution);
        ASSERT_TRUE(waitUntil(
            [&] {
                return !resolution.isEmpty() &&
                       win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled();
            },
            10000));
    }

    QAction *checkAction() const { return win->findChild<QAction *>("checkUpdatesAction"); }

    void reply(const QByteArray &json) { server.route("/checkupdates.php", {200, json, {}}); }
    static QByteArray firmwareReply(const QString &version, const QString &url, const QString &hash)
    {
        return QStringLiteral(R"({"firmware":{"version":"%1","url":"%2","hash":"%3"}})")
            .arg(version, url, hash)
            .toUtf8();
    }

    // Asks for updates and waits until the offer flow has run to its end:
    // the menu entry is enabled again and no box is open, or `done` holds.
    void check(const std::function<bool()> &done = {})
    {
        checkAction()->trigger();
        EXPECT_FALSE(checkAction()->isEnabled()) << "the entry stays usable during a check";
        const bool ended = waitUntil(
            [&] {
                if (done)
                    return done();
                return checkAction()->isEnabled() && !QApplication::activeModalWidget();
            },
            20000);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(checkAction()->isEnabled());
    }

    bool toolTried() const
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return !g_log.filter("Run status:").isEmpty();
    }
    bool boxTitled(const QString &title) const
    {
        for (const Box &b : boxes)
            if (b.title == title)
                return true;
        return false;
    }
    // Everything in the download folder, hidden files included.
    QStringList downloaded() const
    {
        return QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    TestServer server{&pki()};
    TestServer other{&pki()};
    QTemporaryDir home;
    QString downloads;
    QString tool;
    QString toolLog;
    QTimer boxPoll;
    QString answer = QStringLiteral("Upgrade");
    std::vector<Box> boxes;
    std::unique_ptr<KvmMainWindow> win;
};

struct SoftwareCase
{
    const char *name;
    const char *version;
    bool offered;
};

// Names the case in failure messages.
inline void PrintTo(const SoftwareCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftwareOffer : public UpdateOffer, public testing::WithParamInterface<SoftwareCase>
{
};

// Catches a viewer offer for an equal or older version (or none for a newer
// one), a text other than the announced one, and a firmware offer made
// without a device, whatever its version.
TEST_P(SoftwareOffer, OnlyNewerViewerAnnounced)
{
    const SoftwareCase &c = GetParam();
    reply(QStringLiteral(R"({"software":{"version":"%1","url":"https://get.example/velmo"},)"
                         R"("firmware":{"version":"99.0","url":"%2","hash":"%3"}})")
              .arg(c.version, server.url("/fw.bin"), sha256(Firmware))
              .toUtf8());
    open();
    check();
    if (c.offered) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "Software update available");
        EXPECT_EQ(boxes[0].text,
                  QStringLiteral("<h3>A new version of the Corvane Tovrin 3.0 Control Application "
                                 "is available</h3><p>New version: %1</p><p>Current version: "
                                 "0.99.26</p><p>Download link: <a "
                                 "href=\"https://get.example/velmo\">https://get.example/velmo</"
                                 "a></p>")
                      .arg(c.version));
        EXPECT_EQ(boxes[0].buttons, QStringList{"Close"});
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "Check for updates");
        EXPECT_TRUE(boxes[0].text.contains("Velmo is up to date")) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.contains("0.99.26")) << boxes[0].text.toStdString();
    }
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(toolTried());
}

INSTANTIATE_TEST_SUITE_P(Table, SoftwareOffer,
                         testing::Values(SoftwareCase{"Newer", "0.99.27", true},
                                         SoftwareCase{"NewerMajor", "1.0", true},
                                         SoftwareCase{"Equal", "0.99.26", false},
                                         SoftwareCase{"EqualWithZero", "0.99.26.0", false},
                                         SoftwareCase{"Older", "0.98.30", false}),
                         [](const testing::TestParamInfo<SoftwareCase> &i) {
                             return std::string(i.param.name);
                         });

enum class Stall
{
    NotJson,
    NoServer,
    Silent,
    Oversized,
    OversizedWithoutLength,
};

struct FailureCase
{
    const char *name;
    Stall server;
    const char *told; // part of the reason the user sees
};

// Names the case in failure messages.
inline void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckFailure : public UpdateOffer, public testing::WithParamInterface<FailureCase>
{
};

// Catches a check the person asked for that ends in silence (no network, a
// reply that is not JSON), a server that accepts and never answers holding
// the request and the menu entry forever, and a reply larger than any version
// reply read whole into memory: each ends in a box with its reason, and the
// entry comes back.
TEST_P(CheckFailure, EndsInABoxWithTheReason)
{
    const FailureCase &c = GetParam();
    const QByteArray big(70 * 1024, ' ');
    switch (c.server) {
    case Stall::NotJson:
        reply("<html>Service unavailable</html>");
        break;
    case Stall::NoServer: {
        const quint16 port = server.serverPort();
        server.close();
        viewerSettings().setValue("update/host", QStringLiteral("127.0.0.1:%1").arg(port));
        break;
    }
    case Stall::Silent:
        server.setSilent(true);
        break;
    case Stall::Oversized:
        reply(big + "{}");
        break;
    case Stall::OversizedWithoutLength:
        server.route("/checkupdates.php", {200, big + "{}", {}, true});
        break;
    }
    open();
    win->findChild<UpdateChecker *>()->setTimeout(1500);
    check([&] { return !boxes.empty() && !QApplication::activeModalWidget(); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Check for updates");
    EXPECT_TRUE(boxes[0].text.startsWith("Velmo could not check for updates."))
        << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains(c.told)) << boxes[0].text.toStdString();
    EXPECT_TRUE(checkAction()->isEnabled());
    if (c.server == Stall::Silent) {
        EXPECT_EQ(server.connections(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckFailure,
    testing::Values(FailureCase{"NotJson", Stall::NotJson, "could not be read"},
                    FailureCase{"NoServer", Stall::NoServer, "refused"},
                    FailureCase{"AcceptsAndNeverAnswers", Stall::Silent,
                                "did not answer within 2 seconds"},
                    FailureCase{"ReplyBeyondTheCap", Stall::Oversized, "more than 65536 bytes"},
                    FailureCase{"ReplyBeyondTheCapWithoutLength", Stall::OversizedWithoutLength,
                                "more than 65536 bytes"}),
    [](const testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// Catches an offer for the firmware the device already has (equal by the
// version rules), and a check that then ends in silence.
TEST_F(UpdateOffer, EqualFirmwareSaysUpToDate)
{
    reply(firmwareReply("3.2.1.0", server.url("/fw.bin"), sha256(Firmware)));
    openOnDevice();
    check();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Check for updates");
    EXPECT_TRUE(boxes[0].text.contains("Velmo is up to date")) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains("Firmware version of the Tovrin 3.0: 3.2.1"))
        << boxes[0].text.toStdString();
}

// Catches a file of the firmware's name that is something else overwritten
// by the download, and a digest refused for its letters' case.
TEST_F(UpdateOffer, DifferentFileOfTheSameNameIsKept)
{
    ASSERT_TRUE(QDir().mkpath(downloads));
    QFile mine(downloads + "/fw.bin");
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("THE USER'S OWN FILE");
    mine.close();
    server.route("/fw.bin", {200, Firmware, {}});
    reply(firmwareReply("3.3.0", server.url("/fw.bin"), sha256(Firmware).toUpper()));
    openOnDevice();
    check([&] { return QFileInfo(toolLog).size() > 0; });
    EXPECT_EQ(updatetest::readAll(downloads + "/fw.bin"), "THE USER'S OWN FILE");
    EXPECT_EQ(updatetest::readAll(downloads + "/fw (1).bin"), Firmware);
    EXPECT_EQ(updatetest::readAll(toolLog).trimmed(),
              ("-pid 3661 -serial OFFER1 -firmware " + downloads + "/fw (1).bin").toUtf8());
    EXPECT_EQ(downloaded(), (QStringList{"fw (1).bin", "fw.bin"}));
}

// The whole way: offer, download through a redirect to another host, digest,
// file in place, tool started with it. Catches a download that never
// reaches the tool, a tool started without the firmware or the device's
// serial, and a temporary file left behind.
TEST_F(UpdateOffer, UpgradeDownloadsVerifiesAndStartsTheTool)
{
    server.route("/fw/tovrin3-3.3.0.bin", {302, "", other.url("/s/x.bin", "localhost").toUtf8()});
    other.route("/s/x.bin", {200, Firmware, {}});
    const QString url = server.url("/fw/tovrin3-3.3.0.bin");
    reply(firmwareReply("3.3.0", url, sha256(Firmware)));
    openOnDevice();
    check([&] { return QFileInfo(toolLog).size() > 0; });

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Firmware update available");
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("<h3>A new version of the Corvane Tovrin 3.0 firmware is "
                             "available</h3><p>New version: 3.3.0</p><p>Current version: "
                             "3.2.1</p><p>Download link: <a href=\"%1\">%1</a></p>")
                  .arg(url));
    EXPECT_EQ(boxes[0].buttons, (QStringList{"Upgrade", "Close"}));
    const QString target = downloads + "/tovrin3-3.3.0.bin";
    EXPECT_EQ(updatetest::readAll(toolLog).trimmed(),
              ("-pid 3661 -serial OFFER1 -firmware " + target).toUtf8());
    EXPECT_EQ(updatetest::readAll(target), Firmware);
    EXPECT_EQ(downloaded(), QStringList{"tovrin3-3.3.0.bin"});
}

// Catches a download made although the file with the right digest is
// already there, and an offer the user closed that goes on anyway.
TEST_F(UpdateOffer, PresentFileIsUsedAndCloseStops)
{
    ASSERT_TRUE(QDir().mkpath(downloads));
    QFile present(downloads + "/fw.bin");
    ASSERT_TRUE(present.open(QIODevice::WriteOnly));
    present.write(Firmware);
    present.close();
    server.route("/fw.bin", {200, "OTHER", {}});
    reply(firmwareReply("3.3.0", server.url("/fw.bin"), sha256(Firmware)));
    openOnDevice();

    answer = QStringLiteral("Close");
    check();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(toolTried());

    answer = QStringLiteral("Upgrade");
    check([&] { return QFileInfo(toolLog).size() > 0; });
    EXPECT_EQ(updatetest::readAll(toolLog).trimmed(),
              ("-pid 3661 -serial OFFER1 -firmware " + downloads + "/fw.bin").toUtf8());
    EXPECT_FALSE(server.requests().contains("/fw.bin"));
    EXPECT_EQ(updatetest::readAll(downloads + "/fw.bin"), Firmware);
}

struct RefusalCase
{
    const char *name;
    const char *path; // firmware URL path on the server
    const char *hash; // "good", "bad" or "" (none)
    bool unwritable;  // the download folder cannot take files
    const char *told; // part of the warning the user sees
    bool fetched;     // the firmware is requested from the server
};

// Names the case in failure messages.
inline void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class Refusal : public UpdateOffer, public testing::WithParamInterface<RefusalCase>
{
};

// Catches firmware handed to the tool without a matching digest (none
// announced, or a different one), a URL that names no plain file, a
// download that cannot be written, and any of these ending silently: the
// tool must not even be tried, the user must be told which, and nothing
// may be left under the final name.
TEST_P(Refusal, ToolNotStartedAndUserTold)
{
    const RefusalCase &c = GetParam();
    server.route("/fw.bin", {200, Firmware, {}});
    const QString hash = QString::fromLatin1(c.hash) == "good"  ? sha256(Firmware)
                         : QString::fromLatin1(c.hash) == "bad" ? sha256("something else")
                                                                : QString();
    // Above the (lowered) cap, announced or not.
    server.route("/big.bin", {200, Firmware, {}});
    server.route("/biglong.bin", {200, Firmware, {}, true});
    reply(firmwareReply("3.3.0", server.url(c.path), hash));
    if (c.unwritable)
        downloads = QStringLiteral("/proc"); // exists, and takes no files, not even root's
    setDownloadDirectory(downloads);
    openOnDevice();
    if (QByteArray(c.path).startsWith("/big"))
        win->findChild<UpdateChecker *>()->setMaxDownloadBytes(16);
    check([&] { return boxes.size() == 2 && !QApplication::activeModalWidget(); });

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, "Firmware update available");
    EXPECT_EQ(boxes[1].title, "Firmware update");
    EXPECT_TRUE(boxes[1].text.contains(c.told)) << boxes[1].text.toStdString();
    EXPECT_FALSE(toolTried());
    EXPECT_FALSE(QFileInfo::exists(toolLog));
    EXPECT_EQ(server.requests().contains("/fw.bin"), c.fetched);
    if (!c.unwritable) {
        EXPECT_TRUE(downloaded().isEmpty()) << downloaded().join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(
        RefusalCase{"WrongDigest", "/fw.bin", "bad", false, "does not match the checksum", true},
        RefusalCase{"NoDigest", "/fw.bin", "", false, "gave no checksum", false},
        RefusalCase{"UrlEndsInSlash", "/fw/", "good", false, "does not name a file", false},
        RefusalCase{"UrlEndsInDotDot", "/fw/..", "good", false, "does not name a file", false},
        RefusalCase{"NotOnServer", "/missing.bin", "good", false, "could not be downloaded", false},
        RefusalCase{"CannotBeWritten", "/fw.bin", "good", true, "could not be downloaded", false},
        RefusalCase{"BeyondTheCap", "/big.bin", "good", false, "more than 16 bytes", false},
        RefusalCase{"BeyondTheCapWithoutLength", "/biglong.bin", "good", false,
                    "more than 16 bytes", false}),
    [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

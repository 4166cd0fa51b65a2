// The update checker against real HTTPS servers on the loopback interface:
// the version request and its reply, the host setting, and the download with
// its rules (HTTPS only, at most five redirects, a temporary file that only
// a complete download leaves behind).
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>

#include "test_https_server.h"
#include "testing/gtest_run.h"
#include "updatechecker.h"
#include "velmo/qt_test_support.h"

namespace {

using updatetest::Response;
using updatetest::TestPki;
using updatetest::TestServer;

using updatetest::pki;

class UpdateCheckerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "Qt has no TLS backend";
        if (!pki().error.isEmpty())
            GTEST_SKIP() << pki().error.toStdString();
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(other.start());
        ASSERT_TRUE(plain.start());
        qputenv("VELMO_UPDATE_HOST", server.authority().toUtf8());
        checker.addCaCertificates({pki().authority});
    }
    void TearDown() override
    {
        qunsetenv("VELMO_UPDATE_HOST");
        viewerSettings().clear();
    }

    struct Download
    {
        std::vector<QString> events; // "error", then "completed:<name>"
        QString file;
    };
    // Runs one download to its end.
    Download download(const QString &url, const QString &fileName)
    {
        Download d;
        QObject context;
        QObject::connect(&checker, &UpdateChecker::downloadError, &context,
                         [&] { d.events.push_back(QStringLiteral("error")); });
        QObject::connect(&checker, &UpdateChecker::downloadCompleted, &context,
                         [&](const QString &f) {
                             d.events.push_back(QStringLiteral("completed"));
                             d.file = f;
                         });
        checker.download(url, fileName);
        EXPECT_TRUE(
            waitUntil([&] { return !d.events.empty() && d.events.back() == "completed"; }, 20000));
        return d;
    }

    TestServer server{&pki()};
    TestServer other{&pki()};
    TestServer plain{nullptr};
    UpdateChecker checker;
    QTemporaryDir dir;
};

// --- Version request ------------------------------------------------------------------

struct ReplyCase
{
    const char *name;
    QByteArray body;
    bool parsed;
    ItemVersionInfo firmware;
    ItemVersionInfo software;
};

// Names the case in failure messages.
inline void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class VersionReply : public testing::TestWithParam<ReplyCase>
{
};

// Catches fields read from the wrong member, a null or non-string member
// that is not left empty, a NUL that does not end the text, and a non-JSON
// body taken as an empty reply.
TEST_P(VersionReply, Parses)
{
    const ReplyCase &c = GetParam();
    VersionInfo info;
    info.firmware.version = QStringLiteral("stale");
    QString error;
    EXPECT_EQ(UpdateChecker::parseVersionReply(c.body, &info, &error), c.parsed);
    EXPECT_EQ(error.isEmpty(), c.parsed);
    EXPECT_EQ(info.firmware.version, c.firmware.version);
    EXPECT_EQ(info.firmware.url, c.firmware.url);
    EXPECT_EQ(info.firmware.hash, c.firmware.hash);
    EXPECT_EQ(info.software.version, c.software.version);
    EXPECT_EQ(info.software.url, c.software.url);
    EXPECT_EQ(info.software.hash, c.software.hash);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionReply,
    testing::Values(
        ReplyCase{"Both",
                  R"({"firmware":{"version":"3.3.0","url":"https://h/fw.bin","hash":"ab"},
                      "software":{"version":"1.0","url":"https://h/get","hash":""},"x":1})",
                  true,
                  {"3.3.0", "https://h/fw.bin", "ab"},
                  {"1.0", "https://h/get", ""}},
        ReplyCase{"NullAndOdd",
                  R"({"firmware":null,"software":{"version":7,"url":null,"hash":["a"]}})",
                  true,
                  {},
                  {}},
        ReplyCase{"Empty", "{}", true, {}, {}},
        ReplyCase{"UpToNul",
                  QByteArray(R"({"software":{"version":"2"}})") + '\0' + "garbage",
                  true,
                  {},
                  {"2", "", ""}},
        ReplyCase{"NotJson", "<html>Service unavailable</html>", false, {}, {}},
        ReplyCase{"Truncated", R"({"software":{"version":"2")", false, {}, {}}),
    [](const testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

struct CheckCase
{
    const char *name;
    Response response;
    bool error;
    QString softwareVersion;
};

// Names the case in failure messages.
inline void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckVersion : public UpdateCheckerTest, public testing::WithParamInterface<CheckCase>
{
};

// Catches a request that differs from the service's (path, query keys,
// platform tag), a failure without versionError or without the empty
// versionInfo that re-enables the menu entry, and signals in the wrong order.
TEST_P(CheckVersion, AsksAndAnswersOnce)
{
    const CheckCase &c = GetParam();
    server.route("/checkupdates.php", c.response);
    std::vector<QString> events;
    VersionInfo info;
    info.software.version = QStringLiteral("stale");
    QObject::connect(&checker, &UpdateChecker::versionError, [&] { events.push_back("error"); });
    QObject::connect(&checker, &UpdateChecker::versionInfo, [&](const VersionInfo &i) {
        events.push_back("info");
        info = i;
    });
    checker.checkVersion();
    ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back() == "info"; }, 20000));
    EXPECT_EQ(server.requests(), QStringList{"/checkupdates.php?t=10&p=3661&o=Linux64"});
    if (c.error)
        EXPECT_EQ(events, (std::vector<QString>{"error", "info"}));
    else
        EXPECT_EQ(events, std::vector<QString>{"info"});
    EXPECT_EQ(info.software.version, c.softwareVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckVersion,
    testing::Values(
        CheckCase{"Reply", {200, R"({"software":{"version":"1.2.3"}})", {}}, false, "1.2.3"},
        CheckCase{"NotJson", {200, "It works!", {}}, true, ""},
        CheckCase{"ServerError", {500, R"({"software":{"version":"9"}})", {}}, true, ""},
        // The redirect's body is no version document, whatever it holds.
        CheckCase{"Redirect",
                  {302, R"({"software":{"version":"6.6.6"}})", "https://localhost:1/elsewhere"},
                  true,
                  ""},
        CheckCase{"NoContent", {204, "", {}}, true, ""}),
    [](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// Catches TLS errors that are ignored: a server whose authority the checker
// was not told to trust must fail the request.
TEST_F(UpdateCheckerTest, UntrustedServerFails)
{
    server.route("/checkupdates.php", {200, R"({"software":{"version":"9"}})", {}});
    UpdateChecker untrusting;
    QSignalSpy error(&untrusting, &UpdateChecker::versionError);
    QSignalSpy info(&untrusting, &UpdateChecker::versionInfo);
    untrusting.checkVersion();
    ASSERT_TRUE(waitUntil([&] { return info.count() == 1; }, 20000));
    EXPECT_EQ(error.count(), 1);
    EXPECT_TRUE(info.at(0).at(0).value<VersionInfo>().software.version.isEmpty());
}

struct HostCase
{
    const char *name;
    const char *environment; // null: unset
    const char *stored;      // null: not in the store
    const char *url;         // empty: refused
};

// Names the case in failure messages.
inline void PrintTo(const HostCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateHost : public testing::TestWithParam<HostCase>
{
protected:
    void TearDown() override
    {
        qunsetenv("VELMO_UPDATE_HOST");
        viewerSettings().clear();
    }
};

// Catches a host that cannot be changed for tests or by the store, the wrong
// precedence, and a setting that smuggles a path, user or query into the
// request.
TEST_P(UpdateHost, Precedence)
{
    const HostCase &c = GetParam();
    if (c.environment)
        qputenv("VELMO_UPDATE_HOST", c.environment);
    else
        qunsetenv("VELMO_UPDATE_HOST");
    if (c.stored)
        viewerSettings().setValue("update/host", c.stored);
    EXPECT_EQ(UpdateChecker::versionUrl().toString(QUrl::FullyEncoded).toStdString(),
              std::string(c.url));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateHost,
    testing::Values(HostCase{"BuildDefault", nullptr, nullptr,
                             "https://update.corvane.com/checkupdates.php?t=10&p=3661&o=Linux64"},
                    HostCase{"Store", nullptr, "staging.example:8443",
                             "https://staging.example:8443/checkupdates.php?t=10&p=3661&o=Linux64"},
                    HostCase{"EnvironmentFirst", "127.0.0.1:4443", "staging.example",
                             "https://127.0.0.1:4443/checkupdates.php?t=10&p=3661&o=Linux64"},
                    HostCase{"PathRefused", "evil.example/x?y=", nullptr, ""},
                    HostCase{"UserRefused", nullptr, "user@evil.example", ""}),
    [](const testing::TestParamInfo<HostCase> &i) { return std::string(i.param.name); });

// --- Download ---------------------------------------------------------------------------

// Catches a download that does not reach the final body across hosts, keeps
// a redirect's body in the file, or writes under the final name before
// anyone has checked the file.
TEST_F(UpdateCheckerTest, RedirectAcrossHostsReachesTheSameFile)
{
    server.route("/fw.bin", {302, "moved", other.url("/store/fw.bin", "localhost").toUtf8()});
    other.route("/store/fw.bin", {200, "FIRMWARE", {}});
    const QString target = dir.filePath("fw.bin");
    const Download d = download(server.url("/fw.bin", "localhost"), target);
    EXPECT_EQ(d.events, (std::vector<QString>{"completed"}));
    ASSERT_FALSE(d.file.isEmpty());
    EXPECT_EQ(QFileInfo(d.file).absolutePath(), QFileInfo(target).absolutePath());
    EXPECT_TRUE(QFileInfo(d.file).fileName().startsWith(".fw.bin.")) << d.file.toStdString();
    EXPECT_EQ(updatetest::readAll(d.file), QByteArray("FIRMWARE"));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(other.requests(), QStringList{"/store/fw.bin"});
}

struct RefusedCase
{
    const char *name;
    int hops;         // redirects the server sends before the file
    bool plainTarget; // the last redirect points at plain HTTP
    bool plainStart;  // the download URL itself is plain HTTP
    bool completes;
};

// Names the case in failure messages.
inline void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class DownloadChain : public UpdateCheckerTest, public testing::WithParamInterface<RefusedCase>
{
};

// Catches an unbounded (or too tight) redirect chain, a redirect or start
// over plain HTTP that is followed (the plain server must see no request at
// all), and a failure that leaves the partial file behind or reports
// completion without downloadError first.
TEST_P(DownloadChain, FollowsOnlySafeRedirects)
{
    const RefusedCase &c = GetParam();
    for (int i = 0; i < c.hops; ++i) {
        const bool last = i + 1 == c.hops;
        const QString next = last ? (c.plainTarget ? plain.url("/fw.bin") : server.url("/fw.bin"))
                                  : server.url(QStringLiteral("/hop%1").arg(i + 1));
        server.route(QStringLiteral("/hop%1").arg(i), {301, "hop", next.toUtf8()});
    }
    server.route("/fw.bin", {200, "FIRMWARE", {}});
    plain.route("/fw.bin", {200, "FIRMWARE", {}});
    const QString start =
        c.plainStart ? plain.url("/fw.bin") : server.url(c.hops ? "/hop0" : "/fw.bin");
    const Download d = download(start, dir.filePath("fw.bin"));
    EXPECT_TRUE(plain.requests().isEmpty());
    if (c.completes) {
        EXPECT_EQ(d.events, (std::vector<QString>{"completed"}));
        EXPECT_EQ(updatetest::readAll(d.file), QByteArray("FIRMWARE"));
        EXPECT_EQ(server.requests().size(), c.hops + 1);
    } else {
        EXPECT_EQ(d.events, (std::vector<QString>{"error", "completed"}));
        EXPECT_TRUE(d.file.isEmpty());
        EXPECT_FALSE(checker.downloadErrorString().isEmpty());
        EXPECT_TRUE(QDir(dir.path())
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                        .isEmpty());
        EXPECT_FALSE(server.requests().contains("/fw.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadChain,
                         testing::Values(RefusedCase{"Direct", 0, false, false, true},
                                         RefusedCase{"FiveRedirects", 5, false, false, true},
                                         RefusedCase{"SixRedirects", 6, false, false, false},
                                         RefusedCase{"ToPlainHttp", 1, true, false, false},
                                         RefusedCase{"PlainHttpStart", 0, false, true, false}),
                         [](const testing::TestParamInfo<RefusedCase> &i) {
                             return std::string(i.param.name);
                         });

// Catches a failed download that is reported as complete (or not at all):
// a missing file on the server ends in downloadError and an empty name.
TEST_F(UpdateCheckerTest, MissingFileIsAnError)
{
    const Download d = download(server.url("/nothing.bin"), dir.filePath("nothing.bin"));
    EXPECT_EQ(d.events, (std::vector<QString>{"error", "completed"}));
    EXPECT_TRUE(QDir(dir.path())
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
}

// Catches a target that cannot be created being reported as a download (or
// the request being made anyway). A path below a regular file fails for
// every user, root included.
TEST_F(UpdateCheckerTest, UnwritableTargetIsAnError)
{
    server.route("/fw.bin", {200, "FIRMWARE", {}});
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Download d = download(server.url("/fw.bin"), dir.filePath("file/fw.bin"));
    EXPECT_EQ(d.events, (std::vector<QString>{"error", "completed"}));
    EXPECT_TRUE(d.file.isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}

struct NameCase
{
    const char *url;
    const char *name; // empty: refused
};

// Names the case in failure messages.
inline void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.url;
}

class PlainFileName : public testing::TestWithParam<NameCase>
{
};

// Catches a file name that leaves the download directory or hides there:
// empty, ".", "..", hidden, or a separator that only shows once decoded.
TEST_P(PlainFileName, OnlyPlainNames)
{
    EXPECT_EQ(UpdateChecker::plainFileName(QUrl(GetParam().url)).toStdString(),
              std::string(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainFileName,
    testing::Values(NameCase{"https://h/fw/tovrin3-1.2.bin", "tovrin3-1.2.bin"},
                    NameCase{"https://h/fw.bin?x=/a", "fw.bin"},
                    NameCase{"https://h/a%20b.bin", "a b.bin"}, NameCase{"https://h/fw/", ""},
                    NameCase{"https://h", ""}, NameCase{"https://h/fw/..", ""},
                    NameCase{"https://h/fw/.", ""}, NameCase{"https://h/%2E%2E", ""},
                    NameCase{"https://h/.bashrc", ""}, NameCase{"https://h/a%2Fb.bin", ""},
                    NameCase{"https://h/a%5Cb.bin", ""}, NameCase{"https://h/a%00b.bin", ""},
                    // Names that read as something else than they are.
                    NameCase{"https://h/a%0Ab%E2%80%AEpiz.exe", ""},
                    NameCase{"https://h/ab%E2%80%AEpiz.exe", ""},
                    NameCase{"https://h/fw%E2%81%A6.bin", ""}, NameCase{"https://h/fw%1B.bin", ""},
                    NameCase{"https://h/fw%C2%85.bin", ""},
                    NameCase{"https://h/fw%E2%80%A8.bin", ""}, NameCase{"https://h/fw%FF.bin", ""},
                    NameCase{"https://h/fw%C3.bin", ""}, NameCase{"https://h/fw%ED%A0%80.bin", ""},
                    NameCase{"https://h/tovrin%C3%A9-%E5%9B%BA%E4%BB%B6.bin",
                             "tovrin\u00e9-\u56fa\u4ef6.bin"}));

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const auto settings = isolateSettings();
    return velmotest::runAllTests();
}

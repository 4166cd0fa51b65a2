// The viewer's client of the update service: asks which viewer and firmware
// versions are current, and downloads a firmware package. The decisions and
// dialogs belong to the main window.
//
// Where the service is: the update host, "host" or "host:port", taken from
//   1. the environment variable VELMO_UPDATE_HOST (meant for tests and for
//      trying a staging server), else
//   2. the key "update/host" of the viewer's settings store, else
//   3. the build default, the CMake cache variable VELMO_UPDATE_HOST
//      (update.corvane.com unless set at configure time).
// The request is always https://<host>/checkupdates.php?t=10&p=3661&o=Linux64.
//
// Limits: every request ends when nothing has moved for TimeoutMs (no
// connection, no byte); a version reply larger than MaxVersionReplyBytes and a
// download larger than MaxDownloadBytes are refused, by the length the server
// announces and again by what arrives, so that a broken or hostile server
// can fill neither the memory nor the disk.
//
// Transport rules: requests never use a proxy; TLS errors are never ignored;
// a download and every redirect it follows must be HTTPS, and at most
// MaxRedirects redirects are followed. A download is written under a
// temporary name beside the wanted file; the caller verifies that file and
// moves it into place, so a partial or unverified file never carries the
// final name.
//
// Threads: main thread only. Everything is asynchronous through the network
// manager's replies, whose handlers are direct connections.
#pragma once

#include <memory>

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

struct ItemVersionInfo
{
    QString version;
    QString url;
    QString hash; // hexadecimal SHA-256 of the file, in either case; may be empty
};

struct VersionInfo
{
    ItemVersionInfo firmware;
    ItemVersionInfo software;
};
Q_DECLARE_METATYPE(VersionInfo)

class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxRedirects = 5;
    static constexpr int TimeoutMs = 30000;
    // A version reply is a few hundred bytes of JSON.
    static constexpr qint64 MaxVersionReplyBytes = 64 * 1024;
    // A firmware package is a few tens of MiB at most.
    static constexpr qint64 MaxDownloadBytes = 64LL * 1024 * 1024;

    explicit UpdateChecker(QObject *parent = nullptr);
    ~UpdateChecker() override;

    // The update host as described above.
    static QString updateHost();
    // The version request's URL; invalid when the host setting is not a
    // plain "host" or "host:port".
    static QUrl versionUrl();
    // Reads a reply body (up to its first NUL, as UTF-8 JSON). False with
    // the parser's message in `error` when it is not a JSON document;
    // `info` then stays empty.
    static bool parseVersionReply(const QByteArray &body, VersionInfo *info, QString *error);
    // The last path component of `url` when it is a plain file name (not
    // empty, not "." or "..", not hidden, no separator or NUL once
    // decoded); otherwise empty, and nothing may be downloaded for it.
    static QString plainFileName(const QUrl &url);

    // Trusts `certificates` as authorities for this checker's requests, in
    // addition to the system's. For tests, whose server has a certificate
    // authority made at run time; the viewer never calls it.
    void addCaCertificates(const QList<QSslCertificate> &certificates);

    // For tests, which cannot wait for the real limits: the time without
    // progress after which a request ends, and the largest download.
    void setTimeout(int ms) { m_timeoutMs = ms; }
    void setMaxDownloadBytes(qint64 bytes) { m_maxDownloadBytes = bytes; }

    // Why the last version check failed, for the user; empty after a success.
    QString versionErrorString() const { return m_versionError; }
    // Why the last download failed, for the user; empty after a success.
    QString downloadErrorString() const { return m_downloadError; }

public slots:
    void checkVersion();
    // Downloads `url` for the file `fileName`. The body goes to a temporary
    // file in the same directory, whose name downloadCompleted reports.
    void download(const QString &url, const QString &fileName);

signals:
    void versionInfo(const VersionInfo &info);
    void versionError();
    // A download ended: `fileName` is the complete temporary file, empty
    // when the download failed (then downloadError came just before).
    void downloadCompleted(const QString &fileName);
    void downloadError();

private:
    QNetworkRequest request(const QUrl &url) const;
    void fetch(const QUrl &url, const std::shared_ptr<QFile> &file, int redirects);
    void failDownload(const std::shared_ptr<QFile> &file, const QString &reason);
    // Ends `reply` when its announced or received length passes `limit`;
    // `tooLarge` then says so to the finished handler.
    void capReply(QNetworkReply *reply, qint64 limit, const std::shared_ptr<bool> &tooLarge);
    // The reason of a failed reply, for the user.
    QString failureReason(QNetworkReply *reply, bool tooLarge, qint64 limit) const;

    QNetworkAccessManager *m_manager;
    QList<QSslCertificate> m_extraCaCertificates;
    QString m_downloadError;
    QString m_versionError;
    int m_timeoutMs = TimeoutMs;
    qint64 m_maxDownloadBytes = MaxDownloadBytes;
};

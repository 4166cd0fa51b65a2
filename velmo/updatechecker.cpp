#include "updatechecker.h"

#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryFile>

#include "velmolog.h"

#ifndef VELMO_UPDATE_HOST
#define VELMO_UPDATE_HOST "update.corvane.com"
#endif

namespace {

// The same store as the main window's settings.
const char *const Company = "The Corvane Company Inc";
const char *const App = "Velmo";
const char *const HostKey = "update/host";
const char *const HostVariable = "VELMO_UPDATE_HOST";
const char *const Platform = "Linux64";

// Sits in the same object file as the checker, which every user of the
// record type links, so the registration cannot be left out.
const int registered = qRegisterMetaType<VersionInfo>("VersionInfo");

ItemVersionInfo readItem(const QJsonObject &item)
{
    ItemVersionInfo out;
    // toString() leaves a field empty for an absent, null or non-string member.
    out.url = item.value(QLatin1String("url")).toString();
    out.version = item.value(QLatin1String("version")).toString();
    out.hash = item.value(QLatin1String("hash")).toString();
    qCDebug(lcVelmoUpdate) << item;
    qCDebug(lcVelmoUpdate) << "url:" << out.url << "version:" << out.version << "hash:" << out.hash;
    return out;
}

bool isHttps(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    (void)registered;
    m_manager->setProxy(QNetworkProxy::NoProxy);
    // Redirects are followed by hand, so that each hop is checked.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpdateChecker::~UpdateChecker() = default;

QString UpdateChecker::updateHost()
{
    const QString fromEnvironment = qEnvironmentVariable(HostVariable);
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Company, App);
    const QString stored = settings.value(HostKey).toString();
    if (!stored.isEmpty())
        return stored;
    return QStringLiteral(VELMO_UPDATE_HOST);
}

QUrl UpdateChecker::versionUrl()
{
    const QString host = updateHost();
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setAuthority(host, QUrl::StrictMode);
    // Only a host and a port: user information, a path or a query in the
    // setting would change what the request asks for.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.authority() != host.toLower())
        return QUrl();
    url.setPath(QStringLiteral("/checkupdates.php"));
    url.setQuery(QStringLiteral("t=10&p=3661&o=%1").arg(QLatin1String(Platform)));
    return url;
}

bool UpdateChecker::parseVersionReply(const QByteArray &body, VersionInfo *info, QString *error)
{
    *info = VersionInfo();
    const int nul = body.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? body : body.left(nul));
    qCDebug(lcVelmoUpdate) << "VersionData:" << text;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return false;
    }
    const QJsonObject top = document.object();
    const QJsonValue firmware = top.value(QLatin1String("firmware"));
    if (!firmware.isNull())
        info->firmware = readItem(firmware.toObject());
    const QJsonValue software = top.value(QLatin1String("software"));
    if (!software.isNull())
        info->software = readItem(software.toObject());
    return true;
}

QString UpdateChecker::plainFileName(const QUrl &url)
{
    // Split before decoding: an encoded slash (%2F) is part of the name,
    // and must make it fail, not shorten it.
    const QString path = url.path(QUrl::FullyEncoded);
    const QByteArray bytes = QByteArray::fromPercentEncoding(
        path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toLatin1());
    const QString name = QString::fromUtf8(bytes);
    // A name that decodes to a path (%2F), a directory or a hidden file
    // would write somewhere else than the download directory's plain file.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return QString();
    // The name is shown and handed to the configuration tool: bytes that are
    // no UTF-8, line breaks and other controls, and format characters (a
    // right-to-left override turns "a\u202Epiz.exe" into "aexe.zip") would
    // make it read as something else.
    if (name.toUtf8() != bytes)
        return QString();
    for (const QChar c : name) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return QString();
        default:
            break;
        }
        if (c == QChar::ReplacementCharacter)
            return QString();
    }
    return name;
}

void UpdateChecker::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_extraCaCertificates += certificates;
}

QNetworkRequest UpdateChecker::request(const QUrl &url) const
{
    QNetworkRequest request(url);
    // Restarted by every byte: a connection that never comes and a server
    // that stops sending both end here, and the request with them.
    request.setTransferTimeout(m_timeoutMs);
    if (!m_extraCaCertificates.isEmpty()) {
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.addCaCertificates(m_extraCaCertificates);
        request.setSslConfiguration(ssl);
    }
    return request;
}

void UpdateChecker::capReply(QNetworkReply *reply, qint64 limit,
                             const std::shared_ptr<bool> &tooLarge)
{
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, limit, tooLarge] {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > limit) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [reply, limit, tooLarge](qint64 received, qint64) {
                if (received > limit && !*tooLarge) {
                    *tooLarge = true;
                    reply->abort();
                }
            });
}

QString UpdateChecker::failureReason(QNetworkReply *reply, bool tooLarge, qint64 limit) const
{
    if (tooLarge)
        return tr("The update server sent more than %1 bytes.").arg(limit);
    // Nothing else aborts a request: it is the transfer timeout's.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return tr("The update server did not answer within %1 seconds.")
            .arg((m_timeoutMs + 999) / 1000);
    return reply->errorString();
}

void UpdateChecker::checkVersion()
{
    m_versionError.clear();
    const QUrl url = versionUrl();
    if (!url.isValid()) {
        qCDebug(lcVelmoUpdate) << "VersionError:"
                               << "update host setting is not a host name:" << updateHost();
        m_versionError =
            tr("The update server setting \"%1\" is not a host name.").arg(updateHost());
        emit versionError();
        emit versionInfo(VersionInfo());
        return;
    }
    QNetworkReply *reply = m_manager->get(request(url));
    auto tooLarge = std::make_shared<bool>(false);
    capReply(reply, MaxVersionReplyBytes, tooLarge);
    connect(reply, &QNetworkReply::finished, this, [this, reply, tooLarge] {
        VersionInfo info;
        // Redirects are not followed here: a 3xx reply ends without an
        // error, and its body is no version document.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (*tooLarge || reply->error() != QNetworkReply::NoError) {
            m_versionError = failureReason(reply, *tooLarge, MaxVersionReplyBytes);
            qCDebug(lcVelmoUpdate) << "VersionError:" << m_versionError;
            emit versionError();
        } else if (status != 200) {
            qCDebug(lcVelmoUpdate) << "VersionError: HTTP status" << status;
            m_versionError = tr("The update server answered with HTTP status %1.").arg(status);
            emit versionError();
        } else {
            QString error;
            if (!parseVersionReply(reply->read(MaxVersionReplyBytes), &info, &error)) {
                qCDebug(lcVelmoUpdate) << "Json error:" << error;
                m_versionError = tr("The update server's answer could not be read: %1").arg(error);
                emit versionError();
            }
        }
        emit versionInfo(info);
        reply->deleteLater();
    });
}

void UpdateChecker::download(const QString &url, const QString &fileName)
{
    m_downloadError.clear();
    const QUrl start(url);
    if (!isHttps(start)) {
        failDownload(nullptr, tr("%1 is not an HTTPS address.").arg(url));
        return;
    }
    const QFileInfo target(fileName);
    // Created with O_EXCL under a random name: nothing planted at a guessable
    // name (a link, say) can redirect the write.
    auto file = std::make_shared<QTemporaryFile>(target.absolutePath() + QLatin1String("/.") +
                                                 target.fileName() + QLatin1String(".XXXXXX"));
    file->setAutoRemove(false);
    if (!file->open()) {
        failDownload(nullptr, tr("%1 cannot be written: %2").arg(fileName, file->errorString()));
        return;
    }
    fetch(start, file, 0);
}

void UpdateChecker::fetch(const QUrl &url, const std::shared_ptr<QFile> &file, int redirects)
{
    QNetworkReply *reply = m_manager->get(request(url));
    auto writeFailed = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    const qint64 limit = m_maxDownloadBytes;
    capReply(reply, limit, tooLarge);
    // What reaches the file is counted as well: the disk is what the limit
    // protects, whatever the progress reports say.
    auto written = std::make_shared<qint64>(0);
    const auto store = [reply, file, writeFailed, tooLarge, written, limit] {
        // An aborted reply is closed, and has nothing more to give.
        if (*writeFailed || *tooLarge || !reply->isOpen())
            return;
        const QByteArray data = reply->readAll();
        if (*written + data.size() > limit) {
            *tooLarge = true;
            reply->abort();
            return;
        }
        if (file->write(data) != data.size()) {
            *writeFailed = true;
            reply->abort();
            return;
        }
        *written += data.size();
    };
    connect(reply, &QNetworkReply::readyRead, this, store);
    connect(
        reply, &QNetworkReply::finished, this,
        [this, reply, file, url, redirects, writeFailed, tooLarge, limit, store] {
            reply->deleteLater();
            store();
            if (*tooLarge) {
                failDownload(file, failureReason(reply, true, limit));
                return;
            }
            if (*writeFailed) {
                failDownload(
                    file,
                    tr("%1 cannot be written: %2").arg(file->fileName(), file->errorString()));
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                qCDebug(lcVelmoUpdate) << "Reply error:" << reply->errorString();
                failDownload(file, failureReason(reply, false, limit));
                return;
            }
            const QUrl target =
                reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (target.isEmpty()) {
                // On the disk before the caller renames it into place: a
                // crash after the rename must not leave a short file under
                // the final name.
                if (!file->flush() || ::fsync(file->handle()) != 0) {
                    failDownload(
                        file,
                        tr("%1 cannot be written: %2").arg(file->fileName(), file->errorString()));
                    return;
                }
                file->close();
                emit downloadCompleted(file->fileName());
                return;
            }
            const QUrl next = url.resolved(target);
            qCDebug(lcVelmoUpdate) << "Redirect:" << url << "->" << next;
            if (!isHttps(next)) {
                failDownload(file,
                             tr("The download was redirected to %1, which is not an HTTPS address.")
                                 .arg(next.toString()));
                return;
            }
            if (redirects >= MaxRedirects) {
                failDownload(
                    file, tr("The download was redirected more than %1 times.").arg(MaxRedirects));
                return;
            }
            // The redirect's own body is not the file.
            if (!file->resize(0) || !file->seek(0)) {
                failDownload(
                    file,
                    tr("%1 cannot be written: %2").arg(file->fileName(), file->errorString()));
                return;
            }
            fetch(next, file, redirects + 1);
        });
}

void UpdateChecker::failDownload(const std::shared_ptr<QFile> &file, const QString &reason)
{
    qCDebug(lcVelmoUpdate) << "Download failed:" << reason;
    if (file) {
        file->close();
        file->remove();
    }
    m_downloadError = reason;
    emit downloadError();
    emit downloadCompleted(QString());
}

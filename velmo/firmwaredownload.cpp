#include "firmwaredownload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include "velmolog.h"

namespace {

// -1 when the file cannot be read, 0 when the lower-case hexadecimal SHA-256
// of the whole file equals `expectedHash` exactly, 1 otherwise. The computed
// digest goes to `outputHash` whenever the file could be read.
int check_file_hash(const QString &fileName, const QString &expectedHash, QString *outputHash)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return -1;
    const QString computed = QString::fromLatin1(hash.result().toHex());
    if (outputHash)
        *outputHash = computed;
    // Servers write hexadecimal in either case; the digest is the same.
    return computed.compare(expectedHash.trimmed(), Qt::CaseInsensitive) == 0 ? 0 : 1;
}

// The n-th name to try for `name` in `dir`: the name itself, then
// "base (1).ext", "base (2).ext"... (the extension after the last dot).
QString candidateName(const QString &dir, const QString &name, int n)
{
    if (n == 0)
        return dir + QLatin1Char('/') + name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot <= 0 ? name : name.left(dot);
    const QString ext = dot <= 0 ? QString() : name.mid(dot);
    return QStringLiteral("%1/%2 (%3)%4").arg(dir, base).arg(n).arg(ext);
}

// Attempts at a free name before giving up: a folder with that many
// different files of one name is not one to add to.
constexpr int kNameAttempts = 100;

} // namespace

FirmwareDownload::FirmwareDownload(UpdateChecker *checker, QObject *parent)
    : QObject(parent), m_checker(checker)
{}

void FirmwareDownload::start(const ItemVersionInfo &firmware)
{
    if (firmware.hash.isEmpty()) {
        qCDebug(lcVelmoUpdate) << "Firmware hash missing: not downloaded";
        finish(Failure::NoChecksum);
        return;
    }
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        qCDebug(lcVelmoUpdate) << "Can't create download directory";
        finish(Failure::NoDownloadDirectory, dir);
        return;
    }
    const QString name = UpdateChecker::plainFileName(QUrl(firmware.url));
    if (name.isEmpty()) {
        qCDebug(lcVelmoUpdate) << "Firmware URL names no plain file:" << firmware.url;
        finish(Failure::NotAFile, QString(), firmware.url);
        return;
    }
    // A file of that name that is this firmware is used as it is; one that
    // is something else is the user's and is never overwritten: the
    // download takes the first free name after it.
    QString target;
    for (int n = 0; n < kNameAttempts && target.isEmpty(); ++n) {
        const QString candidate = candidateName(dir, name, n);
        if (!QFileInfo::exists(candidate)) {
            target = candidate;
            break;
        }
        QString computed;
        switch (check_file_hash(candidate, firmware.hash, &computed)) {
        case 0:
            finish(Failure::None, candidate);
            return;
        case -1:
            qCDebug(lcVelmoUpdate) << "File downloaded but inaccessible";
            finish(Failure::ExistingUnreadable, candidate);
            return;
        default:
            qCDebug(lcVelmoUpdate) << "A different file is already named" << candidate << ":"
                                   << computed << "vs expected" << firmware.hash;
            break;
        }
    }
    if (target.isEmpty()) {
        finish(Failure::CannotSave, candidateName(dir, name, 0),
               tr("No free file name was found beside it."));
        return;
    }

    disconnect(m_pending);
    m_pending = connect(
        m_checker, &UpdateChecker::downloadCompleted,
        [this, target, firmware](const QString &file) { onDownloaded(file, target, firmware); });
    m_checker->download(firmware.url, target);
}

void FirmwareDownload::onDownloaded(const QString &file, const QString &target,
                                    const ItemVersionInfo &firmware)
{
    // Copies, not references: this drops the connection whose closure holds them.
    const QString downloaded = file;
    const QString wanted = target;
    const ItemVersionInfo item = firmware;
    disconnect(m_pending);
    if (downloaded.isEmpty()) {
        finish(Failure::DownloadFailed, QString(), m_checker->downloadErrorString());
        return;
    }
    QString computed;
    const int checked = item.hash.isEmpty() ? 1 : check_file_hash(downloaded, item.hash, &computed);
    if (checked != 0) {
        // The wrong file goes: it never had the final name, and under its
        // temporary one it would only be litter.
        QFile::remove(downloaded);
        if (checked < 0) {
            qCDebug(lcVelmoUpdate) << "File downloaded but inaccessible";
            finish(Failure::DownloadUnreadable);
        } else {
            qCDebug(lcVelmoUpdate)
                << "File downloaded but hash mismatch:" << computed << "vs expected" << item.hash;
            finish(Failure::DigestMismatch);
        }
        return;
    }
    // link(2) never replaces a file that took the name since the download
    // began; the temporary name then goes.
    if (::link(QFile::encodeName(downloaded).constData(), QFile::encodeName(wanted).constData()) !=
            0 ||
        ::unlink(QFile::encodeName(downloaded).constData()) != 0) {
        const int err = errno;
        qCDebug(lcVelmoUpdate) << "Can't move" << downloaded << "to" << wanted << ":"
                               << std::strerror(err);
        QFile::remove(downloaded);
        finish(Failure::CannotSave, wanted, QString::fromLocal8Bit(std::strerror(err)));
        return;
    }
    finish(Failure::None, wanted);
}

void FirmwareDownload::finish(Failure failure, const QString &path, const QString &detail)
{
    Result result;
    result.failure = failure;
    result.path = path;
    result.detail = detail;
    emit finished(result);
}

#include "firmwaredownload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    return computed == expectedHash ? 0 : 1;
}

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
    const QString target = dir + QLatin1Char('/') + name;
    if (QFileInfo::exists(target)) {
        QString computed;
        switch (check_file_hash(target, firmware.hash, &computed)) {
        case 0:
            finish(Failure::None, target);
            return;
        case -1:
            qCDebug(lcVelmoUpdate) << "File downloaded but inaccessible";
            finish(Failure::ExistingUnreadable, target);
            return;
        default:
            qCDebug(lcVelmoUpdate) << "File already downloaded but hash mismatch:" << computed
                                   << "vs expected" << firmware.hash;
            break;
        }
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
    // rename(2) replaces an older file of that name in one step.
    if (std::rename(QFile::encodeName(downloaded).constData(),
                    QFile::encodeName(wanted).constData()) != 0) {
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

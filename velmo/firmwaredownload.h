// Getting a newer firmware package ready for the configuration tool: the
// download into the user's download folder, the check of its SHA-256 against
// the digest the update service announced, and the file handling around it.
// The main window asks for it after the user chose "Upgrade" and shows the
// outcome; nothing here talks to the user.
//
// File rules: only a package whose digest the service announced is fetched
// (the tool writes it into the device, and a file nobody vouched for could be
// anything). A file of the wanted name already in the folder is used when its
// digest matches, fetched again otherwise. A download lands under a temporary
// name beside the wanted file and takes the wanted name only once verified;
// a file that fails the check is deleted.
//
// Threads: main thread only, like the UpdateChecker it downloads through.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include "updatechecker.h"

class FirmwareDownload : public QObject
{
    Q_OBJECT
public:
    // Why a package was not made ready. `path` and `detail` of the Result
    // say what the failure was about, as noted beside each.
    enum class Failure
    {
        None,
        NoChecksum,          // the service gave no digest; nothing downloaded
        NoDownloadDirectory, // path: the folder that could not be created
        NotAFile,            // detail: the URL, which names no plain file
        ExistingUnreadable,  // path: the file of that name, which cannot be read
        DownloadFailed,      // detail: why, from the checker
        DownloadUnreadable,  // the downloaded file could not be read back
        DigestMismatch,      // the download does not match the digest
        CannotSave,          // path: the wanted name; detail: the system's error
    };

    struct Result
    {
        Failure failure = Failure::None;
        QString path; // on success the verified package under its final name
        QString detail;
    };

    // Downloads through `checker`, which outlives this object.
    explicit FirmwareDownload(UpdateChecker *checker, QObject *parent = nullptr);

    // Gets `firmware` ready. Ends with one `finished`, at once when the
    // folder already holds the verified package or nothing can be fetched,
    // else when the download has been checked. One download's completion is
    // awaited at a time: a start that downloads takes over the completion of
    // one still pending, a start that ends at once leaves it be.
    void start(const ItemVersionInfo &firmware);

signals:
    void finished(const FirmwareDownload::Result &result);

private:
    void onDownloaded(const QString &file, const QString &target, const ItemVersionInfo &firmware);
    void finish(Failure failure, const QString &path = QString(),
                const QString &detail = QString());

    UpdateChecker *m_checker;
    // The one pending completion of the checker's download.
    QMetaObject::Connection m_pending;
};

// The main window's update offer, and the configuration tool it hands a
// firmware to, with the About box: the dialogs and the launch live here;
// the download and its check are FirmwareDownload's.
#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

#include "KvmMainWindow.h"
#include "ui_kvmmainwindow.h"
#include "updatechecker.h"
#include "velmolog.h"
#include "version.h"

namespace {

// The viewer's own version, which the update service's "software" is
// compared against.
const char *const ViewerVersion = VELMO_VERSION;

const char *const ConfigToolName = "CorvaneCaptureConfig";
// The product id the tool is narrowed to, whatever device is active.
const char *const ConfigToolPid = "3661";

// Version is built here from std::string. The device's version already is one, so only the QString
// texts from the update service have to pass through this.
std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

} // namespace

// Wires the whole path: the menu entry starts a check, its answer reaches onVersionInfo(), an
// accepted firmware goes to FirmwareDownload, and the outcome comes back to onFirmwareReady(). The
// menu entry's action and m_updateChecker must exist before this runs, since both are connected
// here and the checker is also handed to the download.
void KvmMainWindow::setupUpdateOffer()
{
    connect(ui->checkUpdatesAction, &QAction::triggered, [this] {
        // Off while a check runs, so a second click cannot start another. onVersionInfo() switches
        // it on again.
        ui->checkUpdatesAction->setEnabled(false);
        m_updateChecker->checkVersion();
    });
    // versionError needs no handler: versionInfo follows it in every case
    // and enables the menu entry again.
    connect(m_updateChecker, &UpdateChecker::versionInfo,
            [this](const VersionInfo &info) { onVersionInfo(info); });
    // The window is the parent and so deletes it; there is no delete to add elsewhere.
    m_firmwareDownload = new FirmwareDownload(m_updateChecker, this);
    // The lambda is connected without a receiver object, so the connection lasts until the sender
    // goes or this handle is disconnected.
    m_downloadConnection =
        connect(m_firmwareDownload, &FirmwareDownload::finished,
                [this](const FirmwareDownload::Result &result) { onFirmwareReady(result); });
}

// Ends in one of three ways: the failure box, the up-to-date box, or the offers. With both offers
// due, the software box comes first and the firmware box once it is closed. Each exec() blocks
// here until the person answers.
void KvmMainWindow::onVersionInfo(const VersionInfo &info)
{
    // Ahead of every box and early return, so that no way out leaves the entry greyed.
    ui->checkUpdatesAction->setEnabled(true);

    // The person asked: the check ends in an answer, whatever it is.
    const QString failure = m_updateChecker->versionErrorString();
    // After a failed check nothing in info is compared or shown.
    if (!failure.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, tr("Check for updates"),
                        tr("Velmo could not check for updates.\n\n%1").arg(failure),
                        QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("updateCheckFailedBox"));
        box.exec();
        return;
    }

    const ItemVersionInfo &software = info.software;
    // Strictly older only: an equal version is no offer. An empty version means the service named
    // none, and is tested first so that it never reaches the comparison.
    const bool newerSoftware =
        !software.version.isEmpty() && Version(ViewerVersion) < Version(utf8(software.version));
    const ItemVersionInfo &firmware = info.firmware;
    // Needs both sides: without a known device version there is nothing to compare the offered
    // firmware with, so none is offered.
    const bool newerFirmware = !firmware.version.isEmpty() && !m_currentDevice.version.empty() &&
                               Version(m_currentDevice.version) < Version(utf8(firmware.version));
    if (!newerSoftware && !newerFirmware) {
        QString text = tr("<h3>Velmo is up to date</h3><p>Velmo version: %1</p>")
                           .arg(QString::fromLatin1(ViewerVersion));
        // The firmware line is left out when no device version is known. The text is markup
        // because of its headings, hence the escaping of what the device reported.
        if (!m_currentDevice.version.empty())
            text += tr("<p>Firmware version of the Tovrin 3.0: %1</p>")
                        .arg(QString::fromStdString(m_currentDevice.version).toHtmlEscaped());
        QMessageBox box(QMessageBox::Information, tr("Check for updates"), text, QMessageBox::Ok,
                        this);
        box.setObjectName(QStringLiteral("upToDateBox"));
        box.exec();
        return;
    }

    // No return in this branch: a firmware offer may still follow. The software itself is not
    // fetched here, the box only shows its link.
    if (newerSoftware) {
        // The texts come from the network: shown as text, never as markup.
        QMessageBox box(QMessageBox::Information, tr("Software update available"),
                        tr("<h3>A new version of the Corvane Tovrin 3.0 Control Application is "
                           "available</h3><p>New version: %1</p><p>Current version: %2</p>"
                           "<p>Download link: <a href=\"%3\">%3</a></p>")
                            .arg(software.version.toHtmlEscaped(),
                                 QString::fromLatin1(ViewerVersion), software.url.toHtmlEscaped()),
                        QMessageBox::NoButton, this);
        box.addButton(tr("Close"), QMessageBox::RejectRole);
        box.exec();
    }

    if (!newerFirmware)
        return;
    // One arg() call with all three values fills the places in a single pass, so a "%3" inside a
    // version text stays as it is instead of being replaced by the link. Chained calls would not
    // keep that apart.
    QMessageBox box(QMessageBox::Information, tr("Firmware update available"),
                    tr("<h3>A new version of the Corvane Tovrin 3.0 firmware is available</h3>"
                       "<p>New version: %1</p><p>Current version: %2</p>"
                       "<p>Download link: <a href=\"%3\">%3</a></p>")
                        .arg(firmware.version.toHtmlEscaped(),
                             QString::fromStdString(m_currentDevice.version).toHtmlEscaped(),
                             firmware.url.toHtmlEscaped()),
                    QMessageBox::NoButton, this);
    // The box owns both buttons; the pointers are kept to tell afterwards which one was clicked.
    QPushButton *upgrade = box.addButton(tr("Upgrade"), QMessageBox::AcceptRole);
    QPushButton *close = box.addButton(tr("Close"), QMessageBox::RejectRole);
    box.setDefaultButton(upgrade);
    // Escape and closing the window count as Close, so leaving the box that way downloads nothing.
    box.setEscapeButton(close);
    box.exec();
    // exec() returns no standard button for buttons added by text and role, so the clicked pointer
    // decides.
    if (box.clickedButton() != upgrade)
        return;
    // The outcome arrives through finished, in onFirmwareReady().
    m_firmwareDownload->start(firmware);
}

// Only Failure::None starts the tool; every other case ends in a message. There is no default, so
// a compiler that checks enum switches can point out a newly added Failure that has no case here.
void KvmMainWindow::onFirmwareReady(const FirmwareDownload::Result &result)
{
    // For messages only; the tool is given result.path unchanged.
    const QString target = QDir::toNativeSeparators(result.path);
    switch (result.failure) {
    case FirmwareDownload::Failure::None:
        startCorvaneCaptureConfig(result.path, false);
        return;
    case FirmwareDownload::Failure::NoChecksum:
        firmwareNotInstalled(tr("The update server gave no checksum for the firmware, so the "
                                "download could not be verified. Nothing was downloaded and the "
                                "configuration tool was not started."));
        return;
    // For this failure result.path has to name the folder, since the message shows it as such.
    case FirmwareDownload::Failure::NoDownloadDirectory:
        firmwareNotInstalled(tr("The download folder %1 could not be created.").arg(target));
        return;
    case FirmwareDownload::Failure::NotAFile:
        firmwareNotInstalled(
            tr("The firmware's address does not name a file:\n%1").arg(result.detail));
        return;
    case FirmwareDownload::Failure::ExistingUnreadable:
        firmwareNotInstalled(tr("The firmware file %1 exists but cannot be read.").arg(target));
        return;
    case FirmwareDownload::Failure::DownloadFailed:
        firmwareNotInstalled(tr("The firmware could not be downloaded:\n%1").arg(result.detail));
        return;
    case FirmwareDownload::Failure::DownloadUnreadable:
        firmwareNotInstalled(tr("The downloaded firmware could not be read back."));
        return;
    case FirmwareDownload::Failure::DigestMismatch:
        firmwareNotInstalled(tr("The downloaded firmware does not match the checksum the "
                                "update server gave for it. It was deleted and the "
                                "configuration tool was not started."));
        return;
    case FirmwareDownload::Failure::CannotSave:
        firmwareNotInstalled(
            tr("The firmware could not be saved as %1:\n%2").arg(target, result.detail));
        return;
    }
}

void KvmMainWindow::firmwareNotInstalled(const QString &reason)
{
    QMessageBox::warning(this, tr("Firmware update"), reason);
}

QString KvmMainWindow::configToolProgram() const
{
    // Beside the viewer, wherever the user started it from: a relative path
    // would run whatever program of that name the working directory holds.
    return QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(),
                                       QString::fromLatin1(ConfigToolName));
}

// For a device with serial A1B2C3D4, firmware /tmp/fw.bin and autoUpdate false this gives: -pid
// 3661 -serial A1B2C3D4 -firmware /tmp/fw.bin. Option and value are separate entries and no shell
// reads them, so a path with spaces needs no quotes.
QStringList KvmMainWindow::configToolArguments(const QString &firmware, bool autoUpdate) const
{
    QStringList args{QStringLiteral("-pid"), QString::fromLatin1(ConfigToolPid)};
    if (hasCurrentDevice())
        args << QStringLiteral("-serial") << QString::fromStdString(m_currentDevice.serial);
    // An empty path drops the option and its value together, so the tool never sees -firmware
    // without a file.
    if (!firmware.isEmpty())
        args << QStringLiteral("-firmware") << firmware;
    if (autoUpdate)
        args << QStringLiteral("-update");
    return args;
}

void KvmMainWindow::startCorvaneCaptureConfig(const QString &firmware, bool autoUpdate)
{
    const QString program = configToolProgram();
    const QStringList args = configToolArguments(firmware, autoUpdate);
    qCDebug(lcVelmoWindow) << program << args;
    // Detached, the tool outlives the viewer. True means only that the process was launched; how
    // the tool fares afterwards is not seen here.
    const bool started = QProcess::startDetached(program, args);
    qCDebug(lcVelmoWindow) << "Run status:" << (started ? "true" : "false");
    if (!started)
        QMessageBox::warning(this, tr("Configuration tool"),
                             tr("The configuration tool could not be started:\n%1")
                                 .arg(QDir::toNativeSeparators(program)));
}

void KvmMainWindow::showAbout()
{
    // Only the title goes through tr(); the body reads the same in every language.
    QMessageBox::about(
        this, tr("About Corvane Tovrin 3.0 Control Application"),
        QStringLiteral("<p>Corvane\u2019s Tovrin 3.0\u2122 lets you use your local keyboard, "
                       "monitor, and mouse to view and control any target computer.</p>"
                       "<p>Copyright \u00a9 The Corvane Company Inc. All rights reserved. "
                       "Corvane and Tovrin are trademarks of The Corvane Company Inc.</p>"
                       "<p>Version: %1</p>"
                       // The Qt the program runs on, not the one it was built with.
                       "<p>Based on Qt %2</p>"
                       "<p></p>"
                       "<p>For more information see: <a href=\"%3\">%3</a></p>")
            .arg(QString::fromLatin1(ViewerVersion), QString::fromLatin1(qVersion()),
                 QStringLiteral("https://www.corvane.com/tovrin")));
}

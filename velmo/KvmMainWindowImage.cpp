// The main window's still images: the last unscaled frame saved as a PNG
// file, copied to the clipboard or printed.
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QImageWriter>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QSettings>
#include <QStatusBar>

#include "KvmMainWindow.h"
#include "kvmmainwindow_p.h"
#include "ui_kvmmainwindow.h"

using namespace mainwindow;

namespace {

// A deep copy of the kept frame, or a null image when there is none. The
// lock covers only the copy of the reference: capture never waits for the
// pixel copy, let alone for a dialog.
QImage get_image(const KvmSamplePtr &inFrame, std::mutex *frameMutex)
{
    // This local reference keeps the frame alive after the lock is released, even if capture
    // replaces the shared one meanwhile.
    KvmSamplePtr frame;
    {
        std::lock_guard<std::mutex> lock(*frameMutex);
        frame = inFrame;
    }
    // An empty or unbacked frame counts as no picture, so callers have only the null image to test
    // for.
    if (!frame || frame->width() == 0 || frame->height() == 0 || frame->size() == 0 ||
        !frame->data())
        return QImage();
    QImage::Format format = QImage::Format_Invalid;
    // There is no default case: a value not listed leaves Format_Invalid, from which QImage builds
    // a null image, and its copy is null too.
    switch (frame->format()) {
    case KvmSampleFormat::Argb32:
        format = QImage::Format_ARGB32;
        break;
    case KvmSampleFormat::Rgb24:
        format = QImage::Format_RGB888;
        break;
    case KvmSampleFormat::None:
        return QImage();
    }
    // The wrapper only borrows the frame's memory. The line size must be passed because QImage
    // would otherwise assume rows padded to 4 bytes: an RGB888 row of 1366 pixels holds 4098 bytes
    // but would be read as 4100, slanting the picture.
    const QImage wrapped(frame->data(), int(frame->width()), int(frame->height()),
                         qsizetype(frame->lineSize()), format);
    // The copy owns its pixels, so it stays valid once the frame is released on return.
    return wrapped.copy(wrapped.rect());
}

} // namespace

// Writes through a temporary file that replaces the target only on commit, so a failed save leaves
// an existing file as it was. The error text is set only when the result is false.
bool save_png(const QImage &image, const QString &file, QString *error)
{
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = out.errorString();
        return false;
    }
    // The format is named outright, so the content is PNG whatever suffix the user typed.
    QImageWriter writer(&out, "PNG");
    if (!writer.write(image)) {
        *error = writer.errorString();
        out.cancelWriting();
        return false;
    }
    // Some write errors show up only here, when buffered data is flushed and the file renamed, so
    // success is not known earlier.
    if (!out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

void KvmMainWindow::setupStillImageActions()
{
    connect(ui->exportImageAction, &QAction::triggered, this, &KvmMainWindow::exportImage);
    connect(ui->copyImageToClipboardAction, &QAction::triggered, this,
            &KvmMainWindow::copyImageToClipboard);
    connect(ui->printAction, &QAction::triggered, this, &KvmMainWindow::print);
    connect(ui->printPreviewAction, &QAction::triggered, this, &KvmMainWindow::printPreview);
    connect(ui->saveToFileAction, &QAction::triggered, this, &KvmMainWindow::exportImage);
    connect(ui->copyToClipboardAction, &QAction::triggered, this,
            &KvmMainWindow::copyImageToClipboard);
    connect(ui->printPanelAction, &QAction::triggered, this, &KvmMainWindow::print);
}

// Returns the picture, or a null image after telling the user why; callers then just return
// without a message of their own.
QImage KvmMainWindow::stillImage()
{
    QImage image = get_image(m_frame, &m_frameMutex);
    if (image.isNull()) {
        statusBar()->showMessage(
            m_currentDevice == KvmDeviceInfo()
                ? tr("There is no picture to save, copy or print: no device is connected.")
                : tr("There is no picture to save, copy or print: the device sends no picture "
                     "yet (is the target computer on and its cable plugged in?)."),
            5000);
    }
    return image;
}

void KvmMainWindow::exportImage()
{
    // Taken before the dialog opens, so the file shows the screen as it was when the user asked,
    // however long the dialog stays open.
    QImage image = stillImage();
    if (image.isNull())
        return;
    QFileDialog dialog(this, tr("Export Image..."), QString(),
                       QStringLiteral("Portable Network Graphics (*.png)"));
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setLabelText(QFileDialog::Accept, tr("Export"));
    // The size in the name is the frame's own: a 1280x720 picture gives a name ending in
    // _1280x720.png.
    dialog.selectFile(QStringLiteral("kvm_print_screen_%1_%2x%3.png")
                          .arg(QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss"))
                          .arg(image.width())
                          .arg(image.height()));
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Company, App);
        const QByteArray state = settings.value("export/dialog_state").toByteArray();
        if (!state.isEmpty())
            dialog.restoreState(state);
        const QByteArray geometry = settings.value("export/dialog_geometry").toByteArray();
        if (!geometry.isEmpty())
            dialog.restoreGeometry(geometry);
        // Set after the restored state, so this folder decides where the dialog opens. On a first
        // run all three values are empty and the defaults stay.
        const QString dir = settings.value("export/dialog_work_dir").toString();
        if (!dir.isEmpty())
            dialog.setDirectory(dir);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;

    const QString file = dialog.selectedFiles().constFirst();
    QString error;
    if (!save_png(image, file, &error)) {
        qWarning() << "Cannot save" << file << ":" << error;
        QMessageBox::warning(this, tr("Export Image..."),
                             tr("The screen could not be saved to %1:\n%2")
                                 .arg(QDir::toNativeSeparators(file), error));
        return;
    }
    // Reached only after a successful save: a cancelled or failed export leaves the remembered
    // folder and layout unchanged.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Company, App);
    settings.setValue("export/dialog_state", dialog.saveState());
    settings.setValue("export/dialog_geometry", dialog.saveGeometry());
    settings.setValue("export/dialog_work_dir", dialog.directory().absolutePath());
}

void KvmMainWindow::copyImageToClipboard()
{
    // With no picture the clipboard keeps what it held.
    const QImage image = stillImage();
    if (!image.isNull())
        QApplication::clipboard()->setImage(image, QClipboard::Clipboard);
}

void KvmMainWindow::print()
{
    QImage image = stillImage();
    if (image.isNull())
        return;
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        printRender(image, dialog.printer());
}

void KvmMainWindow::printPreview()
{
    QImage image = stillImage();
    if (image.isNull())
        return;
    QPrinter printer(QPrinter::HighResolution);
    QPrintPreviewDialog dialog(&printer, this);
    // The preview may ask for the page repeatedly while exec() runs. Capturing the local image by
    // reference works because exec() returns before the image goes out of scope.
    connect(
        &dialog, &QPrintPreviewDialog::paintRequested, this,
        [this, &image](QPrinter *p) { printRender(image, p); }, Qt::DirectConnection);
    dialog.exec();
}

void KvmMainWindow::printRender(QImage &image, QPrinter *printer)
{
    QPainter painter(printer);
    const QRect rect = painter.viewport();
    // The largest size with the picture's proportions that fits the page: 1920x1080 on a 4800x6800
    // viewport becomes 4800x2700, placed at the top left.
    const QSize size = image.size().scaled(rect.size(), Qt::KeepAspectRatio);
    painter.setViewport(rect.x(), rect.y(), size.width(), size.height());
    // With the window set to the image's own pixels, drawing at 0,0 unscaled fills the viewport
    // chosen above; the painter does the scaling.
    painter.setWindow(image.rect());
    painter.drawImage(0, 0, image);
}

// The main window's paste as keystrokes: the clipboard's text typed on the
// target through the same keyboard reports the view sends.
#include <chrono>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "ui_kvmmainwindow.h"

namespace {

// How long a status-bar notice about a paste stays.
constexpr int NoticeMs = 5000;
// Untypable characters listed by name; a text in another script could have
// hundreds, and the user needs the gist, not all of them.
constexpr std::size_t ListedCharacters = 20;

} // namespace

void KvmMainWindow::setupPaste()
{
    m_pasteTyper = new PasteTyper(this);
    // Each state lasts the typer's interval at the device too, whatever
    // delays the reports on their way (a capture re-open holds them back,
    // and they must not then arrive in a burst).
    connect(m_pasteTyper, &PasteTyper::keyboardReport, m_controller,
            [this](const KvmKeyboardReport &report) {
                m_controller->sendHeldKeyboardReport(
                    report, std::chrono::milliseconds(m_pasteTyper->interval()));
            });
    connect(ui->pasteAsKeystrokesAction, &QAction::triggered, this,
            &KvmMainWindow::pasteAsKeystrokes);
    setupPasteLayout();
    // Host+V. The callback runs inside the view's host-key logic, which
    // still walks its combination after the callback returns: the paste, which
    // resets that state, starts once it is done.
    ui->kvmView->addHostAction({Hid::KEY_V}, [this] {
        QMetaObject::invokeMethod(
            this, [this] { pasteAsKeystrokes(); }, Qt::QueuedConnection);
    });
}

void KvmMainWindow::pasteAsKeystrokes()
{
    if (m_pasteTyper->isActive() || m_pasteQuestion)
        return;
    if (!hasCurrentDevice()) {
        statusBar()->showMessage(tr("No device to type the clipboard's text on."), NoticeMs);
        return;
    }
    const QString text = QApplication::clipboard()->text(QClipboard::Clipboard);
    if (text.isEmpty()) {
        statusBar()->showMessage(tr("The clipboard holds no text to type."), NoticeMs);
        return;
    }
    const paste::Plan plan = pastePlan(text);
    if (plan.unsupported.empty()) {
        startPasteTyping(plan.keys);
        return;
    }

    QStringList names;
    for (std::size_t i = 0; i < plan.unsupported.size() && i < ListedCharacters; ++i)
        names << paste::describe(plan.unsupported[i]);
    QString list = names.join(QStringLiteral(", "));
    if (plan.unsupported.size() > ListedCharacters)
        list += tr(" and %n more", nullptr, int(plan.unsupported.size() - ListedCharacters));
    // Not modal in its own event loop: Host+V opens it from inside a key
    // event, and the device may go while the user reads.
    auto *box = new QMessageBox(QMessageBox::Question, tr("Paste Text as Keystrokes"),
                                tr("These characters cannot be typed with %1:\n\n%2\n\n"
                                   "Skip them and type the rest, or stop without typing anything?")
                                    .arg(pasteLayoutTitle(), list),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("pasteUnsupportedBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *skip = box->addButton(tr("Skip Them"), QMessageBox::AcceptRole);
    skip->setObjectName(QStringLiteral("pasteSkipButton"));
    QPushButton *stop = box->addButton(tr("Stop"), QMessageBox::RejectRole);
    stop->setObjectName(QStringLiteral("pasteStopButton"));
    box->setDefaultButton(skip);
    box->setEscapeButton(stop);
    // The device the user was asked about is still the one: its removal and
    // the choice of another close the question unanswered (stopPaste).
    connect(box, &QMessageBox::finished, this, [this, box, skip, keys = plan.keys] {
        m_pasteQuestion = nullptr;
        if (box->clickedButton() != skip)
            return;
        if (keys.empty()) {
            statusBar()->showMessage(tr("Nothing in the clipboard can be typed."), NoticeMs);
            return;
        }
        startPasteTyping(keys);
    });
    m_pasteQuestion = box;
    box->open();
}

void KvmMainWindow::startPasteTyping(const std::vector<paste::Key> &keys)
{
    KvmWidget *view = ui->kvmView;
    // The user's own keys must not mix into the text, and the pointer must
    // be free to reach Cancel: control goes back to the host for the paste.
    // The focus-out first, as when the user switches windows, so the view
    // lets go of what is held on the target and forgets the host key that
    // Host+V still holds (its release will go to the progress dialog, and a
    // view that still thought it held would take the next keys as a host
    // combination).
    if (view->isGrabbingActive()) {
        QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(view, &out);
        view->releaseInput();
    }
    if (!m_pasteTyper->start(keys))
        return;

    auto *progress = new QProgressDialog(tr("Typing the clipboard's text on the target..."),
                                         tr("Cancel"), 0, m_pasteTyper->total(), this);
    progress->setObjectName(QStringLiteral("pasteProgress"));
    progress->setWindowTitle(tr("Paste Text as Keystrokes"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    connect(progress, &QProgressDialog::canceled, this, [this] { stopPaste(); });
    connect(m_pasteTyper, &PasteTyper::progress, progress, &QProgressDialog::setValue);
    connect(m_pasteTyper, &PasteTyper::finished, progress, [this, progress] {
        // Closing would report a cancel; and this may run inside the
        // dialog's own cancel handling, so the dialog goes later.
        progress->disconnect();
        disconnect(m_pasteTyper, nullptr, progress, nullptr);
        progress->hide();
        progress->deleteLater();
    });
    m_pasteProgress = progress;
    progress->show();
}

void KvmMainWindow::stopPaste()
{
    if (m_pasteQuestion) {
        // Its answer no longer matters: whatever it was about is gone.
        m_pasteQuestion->disconnect(this);
        m_pasteQuestion->close();
    }
    m_pasteTyper->stop();
}

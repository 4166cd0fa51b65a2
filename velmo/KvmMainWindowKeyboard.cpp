// The main window's keyboard menu and host actions: the host-key choice and
// its hint in the status bar, the key combinations the host would swallow
// (menu entries and Host+key), and the mouse emulation the options choose.
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "kvmmainwindow_p.h"
#include "ui_kvmmainwindow.h"
#include "velmolog.h"

using namespace mainwindow;

namespace {

// Only marked for translation here; updateStatusBar translates it when shown and puts the host
// key's name in %1. The context must stay the class name, or tr() there would not find the text.
const char *const DefaultStatusText = QT_TRANSLATE_NOOP(
    "KvmMainWindow", "Press %1 key or click Left Mouse button to control target computer.");
const char *const GrabbingStatusText = QT_TRANSLATE_NOOP(
    "KvmMainWindow", "Controlling target computer. Press %1 key to return to host.");

// Builds a report with one key and a set of modifiers; everything else stays zero, meaning not
// pressed.
KvmKeyboardReport keyboardReport(uint8_t modifiers, uint8_t key)
{
    KvmKeyboardReport report{};
    // Relies on the modifiers being the first byte of the report: a change to that struct's layout
    // would break every combination sent from here.
    std::memcpy(&report, &modifiers, 1);
    report.keys[0] = key;
    return report;
}

// Covers the four keys offered by setupHostKeyMenu; a key added there needs a name here, or the
// status bar calls it Unknown.
QString host_key_name(int key)
{
    switch (key) {
    case Hid::KEY_LeftControl:
        return QStringLiteral("Left Ctrl");
    case Hid::KEY_LeftAlt:
        return QStringLiteral("Left Alt");
    case Hid::KEY_RightControl:
        return QStringLiteral("Right Ctrl");
    case Hid::KEY_RightAlt:
        return QStringLiteral("Right Alt");
    default:
        return QStringLiteral("Unknown");
    }
}

} // namespace

// Puts the combination after a tab, which Qt menus show in the shortcut column without binding a
// real shortcut: "Show Menu" and "M" give "Show Menu", a tab, then "Host+M". An empty key or
// "None" returns the text alone.
QString host_action_title(const QString &text, const QString &key)
{
    if (key.isEmpty() || key.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return text;
    if (key.compare(QLatin1String("Meta"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("%1 \tHost+%2").arg(text, QStringLiteral("Win"));
    // Both values go into one arg() call, so a percent sign in the text is not taken for a marker.
    return QStringLiteral("%1 \tHost+%2")
        .arg(text, QKeySequence(key).toString(QKeySequence::NativeText));
}

void KvmMainWindow::setupHostKeyMenu()
{
    m_hostKeyGroup = new QActionGroup(this);
    m_hostKeyGroup->setExclusive(true);
    const std::pair<QAction *, int> hostKeys[] = {
        {ui->hostKeyRightControlSelectAction, Hid::KEY_RightControl},
        {ui->hostKeyRightAltSelectAction, Hid::KEY_RightAlt},
        {ui->hostKeyLeftControlSelectAction, Hid::KEY_LeftControl},
        {ui->hostKeyLeftAltSelectAction, Hid::KEY_LeftAlt},
    };
    for (const auto &[action, key] : hostKeys) {
        m_hostKeyGroup->addAction(action);
        // The key code travels with the action, so the one handler below serves all four entries.
        action->setData(key);
    }
    connect(m_hostKeyGroup, &QActionGroup::triggered, this, [this](QAction *action) {
        if (!action->isChecked())
            return;
        ui->kvmView->setHostKey(Hid::HidKey(action->data().toUInt()));
        // The hint names the host key, so it must be refreshed after the view has taken the new
        // one.
        updateStatusBar();
    });
    updateStatusBar();
}

// Reads the host key and the grabbing state from the view each time, so it must be called again
// after either changes. The hint label must already exist.
void KvmMainWindow::updateStatusBar()
{
    const QString name = host_key_name(ui->kvmView->hostKey());
    const char *text = ui->kvmView->isGrabbingActive() ? GrabbingStatusText : DefaultStatusText;
    m_statusHint->setText(tr(text).arg(name));
}

// These titles only display the keys. Host+M and Host+T are bound in setupHostActions and Host+V
// in setupPaste, so a changed letter must be changed in both places.
void KvmMainWindow::applyHostActionTitles()
{
    ui->showMenuAction->setText(host_action_title(tr("Show Menu"), QStringLiteral("M")));
    ui->showToolbarAction->setText(host_action_title(tr("Show Toolbar"), QStringLiteral("T")));
    ui->toggleFullScreenAction->setText(
        host_action_title(tr("Toggle Full Screen"), QStringLiteral("F")));
    ui->pasteAsKeystrokesAction->setText(
        host_action_title(tr("&Paste Text as Keystrokes"), QStringLiteral("V")));
}

void KvmMainWindow::setupMouseEmulation()
{
    m_mouseEmulationGroup = new QActionGroup(this);
    m_mouseEmulationGroup->setExclusive(true);
    const std::pair<QAction *, int> mouseTypes[] = {
        {ui->genericMouseDeviceAction, int(GenericMouse)},
        {ui->touchPenDeviceAction, int(Pen)},
        {ui->touchTouchScreenDeviceAction, int(TouchScreen)},
    };
    for (const auto &[action, type] : mouseTypes) {
        m_mouseEmulationGroup->addAction(action);
        action->setData(type);
    }
    connect(m_mouseEmulationGroup, &QActionGroup::triggered, this,
            &KvmMainWindow::selectMouseEmulation);
}

// The generic mouse makes the view relative and sends no report. Pen and touch screen first send
// their type to the device, then make the view absolute.
void KvmMainWindow::selectMouseEmulation(QAction *action)
{
    qCDebug(lcVelmoWindow) << "Selected Mouse Emulation: " << action->text();
    const unsigned type = action->data().toUInt();
    KvmMouseType mouseType = Relative;
    if (type != GenericMouse) {
        if (action->isChecked()) {
            KvmTouchTypeReport report{};
            report.reportType = KvmTouchType(type);
            emit m_controller->sendTouchTypeReport(report);
        }
        mouseType = Absolute;
    }
    updateUi();
    ui->kvmView->setMouseType(mouseType);
}

void KvmMainWindow::setupHostActions()
{
    KvmWidget *view = ui->kvmView;
    // Checks the action when the tool bar is hidden and unchecks it when shown, so each press asks
    // for the opposite of what is on screen. The menu bar works the same way.
    view->addHostAction({Hid::KEY_T},
                        [this] { ui->showToolbarAction->setChecked(ui->toolBar->isHidden()); });
    view->addHostAction({Hid::KEY_M},
                        [this] { ui->showMenuAction->setChecked(menuBar()->isHidden()); });

    // One row describes both a Host+key combination and its menu entry, so the two run the same
    // function. The key text is only for display; the keys themselves bind the combination.
    struct Command
    {
        std::vector<Hid::HidKey> keys;
        const char *text; // menu entry, none when null
        const char *keyText;
        std::function<void()> run;
    };
    // A combination that works with either Shift or Alt key needs a row for each. The second has
    // null text, so the menu does not list it twice.
    const Command commands[] = {
        {{Hid::KEY_DeleteForward},
         QT_TR_NOOP("Send Ctrl+Alt+Del"),
         "Del",
         [this] { sendCtrlAltDel(); }},
        {{Hid::KEY_Tab}, QT_TR_NOOP("Send Alt+Tab"), "Tab", [this] { sendAltTab(false); }},
        {{Hid::KEY_LeftShift, Hid::KEY_Tab},
         QT_TR_NOOP("Send Alt+Shift+Tab"),
         "Shift+Tab",
         [this] { sendAltTab(true); }},
        {{Hid::KEY_RightShift, Hid::KEY_Tab}, nullptr, nullptr, [this] { sendAltTab(true); }},
        {{Hid::KEY_LeftGUI}, QT_TR_NOOP("Send GUI key"), "Meta", [this] { sendGui(); }},
        {{Hid::KEY_LeftAlt, Hid::KEY_Space},
         QT_TR_NOOP("Send Alt+Space"),
         "Alt+Space",
         [this] { sendAltSpace(true); }},
        {{Hid::KEY_RightAlt, Hid::KEY_Space}, nullptr, nullptr, [this] { sendAltSpace(false); }},
    };
    for (const Command &c : commands) {
        view->addHostAction(c.keys, c.run);
        if (!c.text)
            continue;
        QAction *action = ui->menuKeyboard->addAction(
            host_action_title(tr(c.text), QString::fromLatin1(c.keyText)));
        // The connection keeps its own copy of the function, so the entry still works after this
        // local table is gone.
        connect(action, &QAction::triggered, this, c.run);
    }
    setupPaste();
}

void KvmMainWindow::toggleReport(const KvmKeyboardReport &report)
{
    // The target must see the keys held for a moment, not a press and a
    // release within the same poll of its keyboard. The hold is kept by the
    // input line, at the device; this thread goes on at once.
    m_controller->sendHeldKeyboardReport(report, std::chrono::milliseconds(50));
    // An empty report releases everything; without it the target would go on seeing the keys held
    // down.
    m_controller->sendKeyboardReport(KvmKeyboardReport{});
}

void KvmMainWindow::sendCtrlAltDel()
{
    // 0x05 is 0x01 for left Ctrl plus 0x04 for left Alt in the HID modifier byte.
    toggleReport(keyboardReport(0x05, Hid::KEY_DeleteForward));
}

void KvmMainWindow::sendAltTab(bool shift)
{
    // 0x04 is left Alt, and 0x06 adds 0x02 for left Shift. The target gets left Shift even when
    // the user pressed the right one.
    toggleReport(keyboardReport(shift ? 0x06 : 0x04, Hid::KEY_Tab));
}

void KvmMainWindow::sendGui()
{
    // GUI is itself a modifier, 0x08, so the key slot stays 0, which means no key.
    toggleReport(keyboardReport(0x08, 0));
}

void KvmMainWindow::sendAltSpace(bool left)
{
    // Unlike Shift in sendAltTab, the side is kept: 0x04 is left Alt and 0x40 right Alt, which
    // many layouts treat as AltGr. The menu entry sends the left one.
    toggleReport(keyboardReport(left ? 0x04 : 0x40, Hid::KEY_Space));
}

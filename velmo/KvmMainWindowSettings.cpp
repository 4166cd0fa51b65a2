// The main window's settings kept between runs: geometry, the options and
// host-key menus, the view menu's choices, and the pace of paste as keystrokes.
#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QMenuBar>
#include <QSettings>

#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "kvmmainwindow_p.h"
#include "settingsguard.h"
#include "ui_kvmmainwindow.h"
#include "velmolog.h"

using namespace mainwindow;

void KvmMainWindow::saveSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Company, App);
    settings.setValue("mainGeometry", saveGeometry());
    settings.setValue("mainState", saveState(0));
    settings.setValue("mouse/show_host_cursor", ui->showHostCursorAction->isChecked());
    settings.setValue("mouse/send_buttons_via_touch",
                      ui->sendMouseButtonsViaTouchInterfaceAction->isChecked());
    if (QAction *a = m_mouseEmulationGroup->checkedAction())
        settings.setValue("mouse/emulation_type", a->data().toUInt());
    if (QAction *a = m_hostKeyGroup->checkedAction())
        settings.setValue("keyboard/host_key", int(a->data().toUInt() & 0xff));
    settings.setValue("ui/show_device_list", ui->alwaysShowDeviceListAction->isChecked());
    settings.setValue("ui/show_menu", ui->showMenuAction->isChecked());
}

void KvmMainWindow::restoreSettings()
{
    // Before anything reads a value: a file Qt cannot read without a huge
    // allocation would end every start.
    settingsguard::setAsideIfUnreadable(
        QSettings(QSettings::NativeFormat, QSettings::UserScope, Company, App).fileName());
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Company, App);
    restoreGeometry(settings.value("mainGeometry").toByteArray());
    restoreState(settings.value("mainState").toByteArray(), 0);
    ui->showHostCursorAction->setChecked(settings.value("mouse/show_host_cursor", false).toBool());
    ui->sendMouseButtonsViaTouchInterfaceAction->setChecked(
        settings.value("mouse/send_buttons_via_touch", false).toBool());

    unsigned type = settings.value("mouse/emulation_type", unsigned(GenericMouse)).toUInt();
    if (type != Pen && type != TouchScreen)
        type = GenericMouse;
    qCDebug(lcVelmoWindow) << "Mouse Device Type Restored:" << type;
    for (QAction *action : m_mouseEmulationGroup->actions()) {
        if (action->data().toUInt() == type) {
            action->setChecked(true);
            selectMouseEmulation(action);
            break;
        }
    }

    const unsigned hostKey =
        settings.value("keyboard/host_key", int(ui->kvmView->hostKey())).toUInt() & 0xff;
    for (QAction *action : m_hostKeyGroup->actions()) {
        if ((action->data().toUInt() & 0xff) == hostKey) {
            action->setChecked(true);
            break;
        }
    }
    ui->kvmView->setHostKey(Hid::HidKey(hostKey));
    updateStatusBar();

    ui->alwaysShowDeviceListAction->setChecked(
        settings.value("ui/show_device_list", false).toBool());
    ui->showMenuAction->setChecked(settings.value("ui/show_menu", true).toBool());
    menuBar()->setHidden(!ui->showMenuAction->isChecked());
    ui->showToolbarAction->setChecked(!ui->toolBar->isHidden());
    if (windowState().testFlag(Qt::WindowFullScreen))
        setFullScreen(true);
    // Read, never written: the pace of paste as keystrokes, for a target
    // that drops keys at the default pace (or a user who wants it faster).
    m_pasteTyper->setInterval(settings.value("paste/keyDelayMs", 0).toInt());
    restoreScaleMode(settings);
}

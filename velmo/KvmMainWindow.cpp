/*
 * Builds the viewer's window and turns the controller's device signals into one active device.
 * Input reports go from the view straight to the controller, while frames come back through a
 * direct connection that passes them to the view and keeps the latest for still images. Attached
 * devices sit in one model shared by the toolbar combo box, the Devices menu and the chooser, and
 * a choice in one of them ends in activateDevice. Arrivals and removals pass through
 * tryActivateDevice, whose one-second timer settles which page shows and whether a lone device is
 * opened unasked.
 */
#include "KvmMainWindow.h"

#include <algorithm>
#include <mutex>

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QStackedLayout>
#include <QStatusBar>

#include "KvmController.h"
#include "KvmWidget.h"
#include "devicelistdialog.h"
#include "devicelistmodel.h"
#include "kvmmainwindow_p.h"
#include "menuviewsimple.h"
#include "nodevicedialog.h"
#include "ui_kvmmainwindow.h"
#include "updatechecker.h"
#include "velmolog.h"
#include "viewvisibility.h"

using namespace mainwindow;

KvmMainWindow::KvmMainWindow(QWidget *parent)
    : QMainWindow(parent), m_deviceListModel(new DeviceListModel(this)), ui(new Ui_KvmMainWindow),
      m_controller(new KvmController(this)), m_updateChecker(new UpdateChecker(this))
{
    // The images live in a static library, whose registration the linker
    // would otherwise leave out.
    Q_INIT_RESOURCE(velmo);
    // Comes first because it creates the widgets, pages and actions that the later steps work on;
    // restoreSettings comes last, when their connections are in place.
    setupUi();
    setupScaleMenu();
    setupHostActions();
    setupFrameHandler();
    // Frames nobody can see are taken from the device but not converted.
    auto *visibility = new ViewVisibility(ui->kvmView, this);
    // The signal reports later changes, so the present state is handed over once here.
    m_controller->setVideoShown(visibility->isShown());
    connect(visibility, &ViewVisibility::shownChanged, m_controller, &KvmController::setVideoShown);
    restoreSettings();
}

KvmMainWindow::~KvmMainWindow()
{
    // The controller and its threads go first: a frame hand-off already
    // running in the video thread uses ui, the view, m_frameMutex and m_frame,
    // and disconnecting does not wait for it. Deleting the controller joins
    // the video thread; only then may those go.
    // Nothing the user held may stay pressed on the target once the viewer
    // is gone. Deleting the controller delivers what is queued for the
    // device before its worker stops.
    stopPaste();
    ui->kvmView->releaseTargetInput();
    // As a child of the window the controller would otherwise be deleted in QObject's destructor,
    // after m_frame and m_frameMutex, members of this class, are gone.
    delete m_controller;
    m_controller = nullptr;
    disconnect(m_frameHandlerConnection);
    // The view outlives this class's part of the object: a focus change
    // while QWidget's destructor closes the window would otherwise reach
    // slots of a window that is no longer one.
    ui->kvmView->disconnect(this);
    delete ui;
}

bool KvmMainWindow::hasCurrentDevice() const
{
    // A default-constructed KvmDeviceInfo stands for no device, so assigning one to
    // m_currentDevice is how the active device is cleared.
    return !(m_currentDevice == KvmDeviceInfo());
}

void KvmMainWindow::setupUi()
{
    ui->setupUi(this);
    m_statusHint = new QLabel;
    m_statusHint->setObjectName(QStringLiteral("hostKeyHint"));
    statusBar()->addWidget(m_statusHint, 1);
    setupStreamStatus();
    m_deviceList = new QComboBox;
    m_deviceList->setModel(m_deviceListModel);
    m_deviceList->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Row -1 means nothing is chosen; a combo box picks a row by itself once its model has some.
    m_deviceList->setCurrentIndex(-1);

    connect(m_controller, &KvmController::deviceAdded,
            [this](KvmDeviceInfo info) { onDeviceAdded(info); });
    connect(m_controller, &KvmController::deviceRemoved,
            [this](KvmDeviceInfo info) { onDeviceRemoved(info); });
    // The activated signal comes from the user's choice and not from setCurrentIndex, so
    // activateDevice can move the combo box to its row without being called again.
    connect(m_deviceList, QOverload<int>::of(&QComboBox::activated), [this](int index) {
        if (index >= 0)
            activateDevice(index);
        ui->kvmView->setFocus(Qt::OtherFocusReason);
    });
    connect(&m_deviceActivateTimer, &QTimer::timeout, [this] { onDeviceActivateTimeout(); });
    connect(ui->alwaysShowDeviceListAction, &QAction::toggled, [this] { tryShowDeviceList(); });
    // Starting a running timer restarts it, so devices that arrive close together are judged as
    // one group: with one at 0 ms and another at 400 ms, and none active, the timeout comes once,
    // at 1400 ms.
    m_deviceActivateTimer.setSingleShot(true);
    m_deviceActivateTimer.setInterval(1000);

    // A widget in a toolbar is shown and hidden through the action that insertWidget returns, so
    // that action is kept for tryShowDeviceList.
    m_deviceListAction = ui->toolBar->insertWidget(ui->sendCtrlAltDelAction, m_deviceList);
    m_deviceListAction->setVisible(false);

    ui->menuDevices->clear();
    ui->menuDevices->setModel(m_deviceListModel);
    ui->menuDevices->groupActions(true);
    connect(ui->menuDevices, &MenuViewSimple::triggered, this,
            QOverload<const QModelIndex &>::of(&KvmMainWindow::activateDevice));

    m_devicesDialog = new DeviceListDialog(m_deviceListModel, this);
    m_noDeviceDialog = new NoDeviceDialog(this);
    m_mainViewLayout = new QStackedLayout;
    // The view moves from the form's layout into the stack, its page 0.
    ui->horizontalLayout->removeWidget(ui->kvmView);
    ui->horizontalLayout->addLayout(m_mainViewLayout);
    m_mainViewLayout->addWidget(ui->kvmView);
    // The order of these calls gives the page numbers that switchMainLayout and its callers use: 1
    // is the chooser, 2 the no-device panel.
    m_mainViewLayout->addWidget(m_devicesDialog);
    m_mainViewLayout->addWidget(m_noDeviceDialog);
    switchMainLayout(2);
    connect(m_devicesDialog, &DeviceListDialog::selected, this,
            QOverload<const QModelIndex &>::of(&KvmMainWindow::activateDevice));

    ui->menuKeyboard->clear();
    setupHostKeyMenu();

    connect(ui->kvmView, &KvmWidget::keyboardReport, m_controller,
            &KvmController::sendKeyboardReport);
    connect(ui->kvmView, &KvmWidget::mouseReport, m_controller, &KvmController::sendMouseReport);
    connect(ui->kvmView, &KvmWidget::touchReport, m_controller, &KvmController::sendTouchReport);
    connect(ui->kvmView, &KvmWidget::inputGrabbingActivated, this, &KvmMainWindow::updateStatusBar);
    connect(ui->kvmView, &KvmWidget::inputGrabbingDeactivated, this,
            &KvmMainWindow::updateStatusBar);
    connect(m_controller, &KvmController::inputScreenResolution,
            [this](KvmInputScreenResolutionReport report) {
                ui->kvmView->setInputScreenResolution(QSize(report.width, report.height));
            });
    connect(m_controller, &KvmController::deviceClosed,
            [this](KvmDeviceInfo info) { onDeviceClosed(info); });
    connect(m_controller, &KvmController::deviceSelected,
            [this](KvmDeviceInfo info) { onDeviceSelected(info); });
    connect(ui->kvmView, &KvmWidget::toggleFullScreen, this, &KvmMainWindow::toggleFullScreen);
    connect(ui->showHostCursorAction, &QAction::toggled,
            [this](bool checked) { ui->kvmView->showHostCursor(checked); });
    connect(ui->sendMouseButtonsViaTouchInterfaceAction, &QAction::toggled,
            [this](bool checked) { ui->kvmView->sendMouseButtonsViaTouchInterface(checked); });
    connect(m_controller, &KvmController::fatalError, this,
            [this](const QString &reason) { onFatalError(reason); });
    setupAccessRefusals();

    setupMouseEmulation();

    connect(ui->sendCtrlAltDelAction, &QAction::triggered, this, &KvmMainWindow::sendCtrlAltDel);
    setupStillImageActions();
    connect(ui->exitAction, &QAction::triggered, this, &QWidget::close);
    connect(ui->runConfigurationToolAction, &QAction::triggered, [this] {
        qCDebug(lcVelmoWindow) << "Run Corvane Capture Config";
        startCorvaneCaptureConfig(QString(), false);
    });
    connect(ui->aboutAction, &QAction::triggered, [this] { showAbout(); });
    setupUpdateOffer();
    applyHostActionTitles();
    connect(ui->showMenuAction, &QAction::toggled,
            [this](bool checked) { menuBar()->setHidden(!checked); });
    connect(ui->showToolbarAction, &QAction::toggled,
            [this](bool checked) { ui->toolBar->setHidden(!checked); });
    connect(ui->toggleFullScreenAction, &QAction::toggled,
            [this](bool checked) { setFullScreen(checked); });
    connect(ui->reconnectRemoteUsbAction, &QAction::triggered, m_controller,
            &KvmController::sendReenumerateSlaveReport);
}

void KvmMainWindow::setupFrameHandler()
{
    // Runs in the video thread for every frame; the view's handleFrame is
    // built for that, and m_frame is shared with the main thread under m_frameMutex.
    m_frameHandlerConnection = connect(
        m_controller, &KvmController::frame, ui->kvmView,
        [this](const KvmSamplePtr &sample, size_t &viewportWidth, size_t &viewportHeight,
               const KvmSamplePtr *original) {
            // The viewport size goes back through references to the emitter's variables, which
            // works because the connection is direct; a queued call would come too late to fill
            // them.
            QSize viewportsize(-1, -1);
            ui->kvmView->handleFrame(sample, viewportsize);
            // A size left at -1 is reported as 0; converted to size_t unclamped, it would become a
            // huge number.
            viewportWidth = size_t(std::max(0, viewportsize.width()));
            viewportHeight = size_t(std::max(0, viewportsize.height()));
            // Locked after handleFrame has returned, so the main thread waits at most for a
            // pointer assignment and not for the handling of a frame.
            std::lock_guard<std::mutex> lock(m_frameMutex);
            // When the sample was scaled for the view, the original comes along and is the one
            // kept.
            m_frame = original ? *original : sample;
        },
        Qt::DirectConnection);
}

void KvmMainWindow::onDeviceAdded(const KvmDeviceInfo &info)
{
    m_deviceListModel->addDevice(info);
    // A combo box that was empty selects its first row by itself when one is inserted. That would
    // look like a choice nobody made, so it is undone in the combo box and the chooser.
    if (m_deviceListModel->rowCount() == 1) {
        m_deviceList->setCurrentIndex(-1);
        m_devicesDialog->updateIndex(QModelIndex());
    }
    tryActivateDevice();
}

void KvmMainWindow::onDeviceRemoved(const KvmDeviceInfo &info)
{
    // The count is read before the device leaves the model, so 1 means the last one is going. With
    // A active and B idle, removing B skips this block and A carries on; removing A clears the
    // choice, and the timer started by tryActivateDevice then activates B if it may be opened.
    if (info == m_currentDevice || m_deviceListModel->rowCount() == 1) {
        stopPaste();
        // Nothing is left to control: the grab ends with the hint.
        ui->kvmView->releaseTargetInput();
        ui->kvmView->releaseInput();
        m_deviceList->setCurrentIndex(-1);
        m_devicesDialog->updateIndex(QModelIndex());
        m_currentDevice = KvmDeviceInfo();
        forgetStream();
        updateUi();
    }
    // Plugged again, it is tried again.
    forgetRefusal(info);
    m_deviceListModel->removeDevice(info);
    tryActivateDevice();
}

void KvmMainWindow::onDeviceActivateTimeout()
{
    // Picks the page first: none usable shows the no-device panel, one the view, more the chooser.
    // With two devices attached and one refused, the count is 1, so the view appears and the other
    // device is activated below.
    tryShowDeviceDialog();
    // A device this user may not open is no choice: the one that can be
    // opened is, as if it were alone.
    if (usableDeviceCount() == 1)
        activateDevice(firstUsableDevice());
}

void KvmMainWindow::onDeviceClosed(const KvmDeviceInfo &)
{
    ui->kvmView->resetFrame();
    {
        // The video thread writes m_frame too. Emptying it keeps still images from using a picture
        // of the closed device.
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_frame.reset();
    }
    m_currentDevice = KvmDeviceInfo();
    updateUi();
    qCDebug(lcVelmoWindow) << "DeviceClosed";
}

void KvmMainWindow::onFatalError(const QString &reason)
{
    // The first reason is the one shown; later errors neither open a second box nor replace its
    // text.
    if (m_fatalErrorShown)
        return;
    m_fatalErrorShown = true;
    qWarning() << "Cannot go on:" << reason;
    // Not modal in its own event loop: the program ends through the main
    // event loop once the user has read why.
    auto *box = new QMessageBox(QMessageBox::Critical, tr("Video capture failed"),
                                tr("The video of the device cannot be captured, so Velmo will "
                                   "close.\n\n%1")
                                    .arg(reason),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("fatalErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The finished signal comes however the box is dismissed, by its button or by Escape, so the
    // program ends in either case.
    connect(box, &QMessageBox::finished, this, [] { QCoreApplication::exit(1); });
    box->open();
}

void KvmMainWindow::onDeviceSelected(const KvmDeviceInfo &info)
{
    // If A's closing is reported after B was chosen, onDeviceClosed has cleared m_currentDevice
    // and B is put back here. A choice that still stands is kept, even if this signal names
    // another device.
    if (!hasCurrentDevice())
        m_currentDevice = info;
    // The emulation type is sent again for each selected device. The generic mouse needs no
    // report, and with no action checked nothing is sent.
    if (QAction *checked = m_mouseEmulationGroup->checkedAction()) {
        const int type = checked->data().toInt();
        if (type != GenericMouse) {
            KvmTouchTypeReport report{};
            report.reportType = KvmTouchType(type);
            emit m_controller->sendTouchTypeReport(report);
        }
    }
    updateUi();
    qCDebug(lcVelmoWindow) << "DeviceSelected";
}

void KvmMainWindow::tryActivateDevice()
{
    // With a device active the timer stays off, so a further arrival does not disturb it.
    if (!hasCurrentDevice())
        m_deviceActivateTimer.start();
    tryShowDeviceList();
    // An empty list needs no settling time: the no-device panel appears at once.
    if (m_deviceList->count() == 0)
        switchMainLayout(2);
}

void KvmMainWindow::tryShowDeviceDialog()
{
    const int count = usableDeviceCount();
    // Refused devices are not counted, so the chooser opens only when there is a real choice to
    // make. For a single usable device the view is shown, and onDeviceActivateTimeout activates
    // it.
    if (count < 2) {
        switchMainLayout(count == 0 ? 2 : 0);
        return;
    }
    if (!hasCurrentDevice()) {
        switchMainLayout(1);
        m_devicesDialog->show();
        m_devicesDialog->raise();
        m_devicesDialog->activateWindow();
    } else {
        switchMainLayout(0);
    }
}

void KvmMainWindow::tryShowDeviceList()
{
    m_deviceListAction->setVisible(ui->alwaysShowDeviceListAction->isChecked());
}

void KvmMainWindow::activateDevice(int idx)
{
    // Catches the -1 that firstUsableDevice returns when there is none. Rows of the combo box are
    // rows of the model, since it shows that model directly.
    if (idx < 0 || idx >= m_deviceList->count())
        return;
    activateDevice(m_deviceList->model()->index(idx, 0));
}

void KvmMainWindow::activateDevice(const QModelIndex &index)
{
    // Only the row counts, so the menu, the chooser and the combo box may pass an index of
    // whichever column they use. An invalid index has row -1 and is dropped.
    const int row = index.row();
    if (row < 0 || row >= m_deviceListModel->rowCount())
        return;
    const QModelIndex checkIndex = m_deviceListModel->index(row, 1);
    m_deviceListModel->setData(checkIndex, Qt::Checked, Qt::CheckStateRole);
    // m_currentDevice must still hold the previous device here, to find the check mark to remove.
    // When the same device is chosen again both indexes are equal and its mark stays.
    if (hasCurrentDevice()) {
        const QModelIndex current = m_deviceListModel->index(m_currentDevice, 1);
        if (current.isValid() && current != checkIndex)
            m_deviceListModel->setData(current, Qt::Unchecked, Qt::CheckStateRole);
    }

    const QVariant value = m_deviceList->model()->data(m_deviceList->model()->index(row, 0),
                                                       DeviceListModel::ItemValueRole);
    const KvmDeviceInfo info =
        value.canConvert<KvmDeviceInfo>() ? value.value<KvmDeviceInfo>() : KvmDeviceInfo();

    // The keys held now were pressed on the device being left.
    if (!(info == m_currentDevice)) {
        stopPaste();
        ui->kvmView->releaseTargetInput();
    }
    forgetStream();
    emit m_controller->selectDevice(info);
    // The choice counts at once, before deviceSelected confirms it: onDeviceRefused compares
    // against it to tell whether the user asked for the refused device, and tryShowDeviceDialog
    // then leaves the chooser closed.
    m_currentDevice = info;
    updateStreamStatus();

    m_deviceList->setCurrentIndex(row);
    m_devicesDialog->updateIndex(index);
    if (m_mainViewLayout->currentIndex() != 0)
        switchMainLayout(0);
}

void KvmMainWindow::switchMainLayout(int idx)
{
    if (idx < 0)
        return;
    qCDebug(lcVelmoWindow) << "Switch Main Layout from" << m_mainViewLayout->currentIndex() << "to"
                           << idx;
    m_mainViewLayout->setCurrentIndex(idx);
    // Setting the page that is already current does nothing in the layout, so the visibility of
    // both panels is set here on every call with a known page.
    switch (idx) {
    case 0:
        m_devicesDialog->hide();
        m_noDeviceDialog->hide();
        break;
    case 1:
        m_devicesDialog->show();
        m_noDeviceDialog->hide();
        break;
    case 2:
        m_noDeviceDialog->show();
        m_devicesDialog->hide();
        break;
    default:
        break;
    }
}

void KvmMainWindow::updateUi()
{
    const bool isDeviceConnected = hasCurrentDevice();
    // Pen and touch screen report absolute positions; the two options that depend on this are
    // disabled for the generic mouse.
    const bool isAbsoluteMouse = !ui->genericMouseDeviceAction->isChecked();
    ui->reconnectRemoteUsbAction->setEnabled(isDeviceConnected);
    ui->pasteAsKeystrokesAction->setEnabled(isDeviceConnected);
    ui->showHostCursorAction->setEnabled(isAbsoluteMouse);
    ui->sendMouseButtonsViaTouchInterfaceAction->setEnabled(isAbsoluteMouse);
    updateStreamStatus();
    qCDebug(lcVelmoWindow) << "IS DEVICE CONNECTED:" << (isDeviceConnected ? "true" : "false");
}

void KvmMainWindow::setFullScreen(bool fullScreen)
{
    const bool present = windowState().testFlag(Qt::WindowFullScreen);
    bool bars = fullScreen;
    // The exclusive or flips just the full-screen bit, so a maximized window is still maximized
    // after leaving full screen.
    if (fullScreen == present)
        bars = present;
    else
        setWindowState(windowState() ^ Qt::WindowFullScreen);
    ui->statusBar->setHidden(bars);
    menuBar()->setHidden(bars);
    // Called from toggleFullScreen, this changes the action, whose toggled signal enters
    // setFullScreen once more. The window state already matches by then, so the same bars are set
    // again, and the second setChecked changes nothing and ends the round.
    ui->toggleFullScreenAction->setChecked(fullScreen);
}

void KvmMainWindow::toggleFullScreen()
{
    setFullScreen(!windowState().testFlag(Qt::WindowFullScreen));
}

void KvmMainWindow::closeEvent(QCloseEvent *event)
{
    // Done while the controller still exists, so the key releases that end a paste can reach the
    // device.
    stopPaste();
    saveSettings();
    QMainWindow::closeEvent(event);
}

void KvmMainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // Must follow retranslateUi, which sets the plain titles again and so removes the host
        // combinations from them.
        applyHostActionTitles();
    }
    QMainWindow::changeEvent(event);
}

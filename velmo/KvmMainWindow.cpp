#include "KvmMainWindow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QUrl>

#include "KvmController.h"
#include "KvmWidget.h"
#include "devicelistdialog.h"
#include "devicelistmodel.h"
#include "menuviewsimple.h"
#include "nodevicedialog.h"
#include "ui_kvmmainwindow.h"
#include "updatechecker.h"
#include "velmolog.h"
#include "version.h"
#include "viewvisibility.h"

namespace {

const char *const DefaultStatusText = QT_TRANSLATE_NOOP(
    "KvmMainWindow", "Press %1 key or click Left Mouse button to control target computer.");
const char *const GrabbingStatusText = QT_TRANSLATE_NOOP(
    "KvmMainWindow", "Controlling target computer. Press %1 key to return to host.");

const char *const Company = "The Corvane Company Inc";
const char *const App = "Velmo";

// What the mouse emulation actions carry: the digitizer kind the device
// emulates, or none (the generic, relative mouse).
enum MouseDeviceType : unsigned
{
    Pen = 0,
    TouchScreen = 1,
    GenericMouse = 255,
};

// The viewer's own version, which the update service's "software" is
// compared against.
const char *const ViewerVersion = "0.99.26";

const char *const ConfigToolName = "CorvaneCaptureConfig";
// The product id the tool is narrowed to, whatever device is active.
const char *const ConfigToolPid = "3661";

KvmKeyboardReport keyboardReport(uint8_t modifiers, uint8_t key)
{
    KvmKeyboardReport report{};
    std::memcpy(&report, &modifiers, 1);
    report.keys[0] = key;
    return report;
}

// A deep copy of the kept frame, or a null image when there is none. The
// lock covers only the copy of the reference: capture never waits for the
// pixel copy, let alone for a dialog.
QImage get_image(const KvmSamplePtr &inFrame, std::mutex *frameMutex)
{
    KvmSamplePtr frame;
    {
        std::lock_guard<std::mutex> lock(*frameMutex);
        frame = inFrame;
    }
    if (!frame || frame->width() == 0 || frame->height() == 0 || frame->size() == 0 ||
        !frame->data())
        return QImage();
    QImage::Format format = QImage::Format_Invalid;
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
    const QImage wrapped(frame->data(), int(frame->width()), int(frame->height()),
                         qsizetype(frame->lineSize()), format);
    return wrapped.copy(wrapped.rect());
}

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

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

} // namespace

QString host_action_title(const QString &text, const QString &key)
{
    if (key.isEmpty() || key.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return text;
    if (key.compare(QLatin1String("Meta"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("%1 \tHost+%2").arg(text, QStringLiteral("Win"));
    return QStringLiteral("%1 \tHost+%2")
        .arg(text, QKeySequence(key).toString(QKeySequence::NativeText));
}

KvmMainWindow::KvmMainWindow(QWidget *parent)
    : QMainWindow(parent), m_deviceListModel(new DeviceListModel(this)), ui(new Ui_KvmMainWindow),
      m_controller(new KvmController(this)), m_updateChecker(new UpdateChecker(this))
{
    // The images live in a static library, whose registration the linker
    // would otherwise leave out.
    Q_INIT_RESOURCE(velmo);
    setupUi();
    setupHostActions();
    setupFrameHandler();
    // Frames nobody can see are taken from the device but not converted.
    auto *visibility = new ViewVisibility(ui->kvmView, this);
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
    delete m_controller;
    m_controller = nullptr;
    disconnect(m_frameHandlerConnection);
    delete ui;
}

bool KvmMainWindow::hasCurrentDevice() const
{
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
    m_deviceList->setCurrentIndex(-1);

    connect(m_controller, &KvmController::deviceAdded,
            [this](KvmDeviceInfo info) { onDeviceAdded(info); });
    connect(m_controller, &KvmController::deviceRemoved,
            [this](KvmDeviceInfo info) { onDeviceRemoved(info); });
    connect(m_deviceList, QOverload<int>::of(&QComboBox::activated), [this](int index) {
        if (index >= 0)
            activateDevice(index);
        ui->kvmView->setFocus(Qt::OtherFocusReason);
    });
    connect(&m_deviceActivateTimer, &QTimer::timeout, [this] { onDeviceActivateTimeout(); });
    connect(ui->alwaysShowDeviceListAction, &QAction::toggled, [this] { tryShowDeviceList(); });
    m_deviceActivateTimer.setSingleShot(true);
    m_deviceActivateTimer.setInterval(1000);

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
    m_mainViewLayout->addWidget(m_devicesDialog);
    m_mainViewLayout->addWidget(m_noDeviceDialog);
    switchMainLayout(2);
    connect(m_devicesDialog, &DeviceListDialog::selected, this,
            QOverload<const QModelIndex &>::of(&KvmMainWindow::activateDevice));

    ui->menuKeyboard->clear();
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
        action->setData(key);
    }
    connect(m_hostKeyGroup, &QActionGroup::triggered, this, [this](QAction *action) {
        if (!action->isChecked())
            return;
        ui->kvmView->setHostKey(Hid::HidKey(action->data().toUInt()));
        updateStatusBar();
    });
    updateStatusBar();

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

    connect(ui->sendCtrlAltDelAction, &QAction::triggered, this, &KvmMainWindow::sendCtrlAltDel);
    connect(ui->exportImageAction, &QAction::triggered, this, &KvmMainWindow::exportImage);
    connect(ui->copyImageToClipboardAction, &QAction::triggered, this,
            &KvmMainWindow::copyImageToClipboard);
    connect(ui->printAction, &QAction::triggered, this, &KvmMainWindow::print);
    connect(ui->printPreviewAction, &QAction::triggered, this, &KvmMainWindow::printPreview);
    connect(ui->saveToFileAction, &QAction::triggered, this, &KvmMainWindow::exportImage);
    connect(ui->copyToClipboardAction, &QAction::triggered, this,
            &KvmMainWindow::copyImageToClipboard);
    connect(ui->printPanelAction, &QAction::triggered, this, &KvmMainWindow::print);
    connect(ui->exitAction, &QAction::triggered, this, &QWidget::close);
    connect(ui->runConfigurationToolAction, &QAction::triggered, [this] {
        qCDebug(lcVelmoWindow) << "Run Corvane Capture Config";
        startCorvaneCaptureConfig(QString(), false);
    });
    connect(ui->aboutAction, &QAction::triggered, [this] { showAbout(); });
    connect(ui->checkUpdatesAction, &QAction::triggered, [this] {
        ui->checkUpdatesAction->setEnabled(false);
        m_updateChecker->checkVersion();
    });
    // versionError needs no handler: versionInfo follows it in every case
    // and enables the menu entry again.
    connect(m_updateChecker, &UpdateChecker::versionInfo,
            [this](const VersionInfo &info) { onVersionInfo(info); });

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

void KvmMainWindow::applyHostActionTitles()
{
    ui->showMenuAction->setText(host_action_title(tr("Show Menu"), QStringLiteral("M")));
    ui->showToolbarAction->setText(host_action_title(tr("Show Toolbar"), QStringLiteral("T")));
    ui->toggleFullScreenAction->setText(
        host_action_title(tr("Toggle Full Screen"), QStringLiteral("F")));
    ui->pasteAsKeystrokesAction->setText(
        host_action_title(tr("&Paste Text as Keystrokes"), QStringLiteral("V")));
}

void KvmMainWindow::setupFrameHandler()
{
    // Runs in the video thread for every frame; the view's handleFrame is
    // built for that, and m_frame is shared with the main thread under m_frameMutex.
    m_frameHandlerConnection = connect(
        m_controller, &KvmController::frame, ui->kvmView,
        [this](const KvmSamplePtr &sample, size_t &viewportWidth, size_t &viewportHeight,
               const KvmSamplePtr *original) {
            QSize viewportsize(-1, -1);
            ui->kvmView->handleFrame(sample, viewportsize);
            viewportWidth = size_t(std::max(0, viewportsize.width()));
            viewportHeight = size_t(std::max(0, viewportsize.height()));
            std::lock_guard<std::mutex> lock(m_frameMutex);
            m_frame = original ? *original : sample;
        },
        Qt::DirectConnection);
}

void KvmMainWindow::onDeviceAdded(const KvmDeviceInfo &info)
{
    m_deviceListModel->addDevice(info);
    if (m_deviceListModel->rowCount() == 1) {
        m_deviceList->setCurrentIndex(-1);
        m_devicesDialog->updateIndex(QModelIndex());
    }
    tryActivateDevice();
}

void KvmMainWindow::onDeviceRemoved(const KvmDeviceInfo &info)
{
    if (info == m_currentDevice || m_deviceListModel->rowCount() == 1) {
        stopPaste();
        ui->kvmView->releaseTargetInput();
        m_deviceList->setCurrentIndex(-1);
        m_devicesDialog->updateIndex(QModelIndex());
        m_currentDevice = KvmDeviceInfo();
        forgetStream();
        updateUi();
    }
    m_deviceListModel->removeDevice(info);
    tryActivateDevice();
}

void KvmMainWindow::onDeviceActivateTimeout()
{
    tryShowDeviceDialog();
    if (m_deviceList->count() == 1)
        activateDevice(0);
}

void KvmMainWindow::onDeviceClosed(const KvmDeviceInfo &)
{
    ui->kvmView->resetFrame();
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_frame.reset();
    }
    m_currentDevice = KvmDeviceInfo();
    updateUi();
    qCDebug(lcVelmoWindow) << "DeviceClosed";
}

void KvmMainWindow::onFatalError(const QString &reason)
{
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
    connect(box, &QMessageBox::finished, this, [] { QCoreApplication::exit(1); });
    box->open();
}

void KvmMainWindow::onDeviceSelected(const KvmDeviceInfo &info)
{
    if (!hasCurrentDevice())
        m_currentDevice = info;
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

void KvmMainWindow::tryActivateDevice()
{
    if (!hasCurrentDevice())
        m_deviceActivateTimer.start();
    tryShowDeviceList();
    if (m_deviceList->count() == 0)
        switchMainLayout(2);
}

void KvmMainWindow::tryShowDeviceDialog()
{
    const int count = m_deviceList->count();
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
    if (idx < 0 || idx >= m_deviceList->count())
        return;
    activateDevice(m_deviceList->model()->index(idx, 0));
}

void KvmMainWindow::activateDevice(const QModelIndex &index)
{
    const int row = index.row();
    if (row < 0 || row >= m_deviceListModel->rowCount())
        return;
    const QModelIndex checkIndex = m_deviceListModel->index(row, 1);
    m_deviceListModel->setData(checkIndex, Qt::Checked, Qt::CheckStateRole);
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
    m_currentDevice = info;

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
    const bool isAbsoluteMouse = !ui->genericMouseDeviceAction->isChecked();
    ui->reconnectRemoteUsbAction->setEnabled(isDeviceConnected);
    ui->pasteAsKeystrokesAction->setEnabled(isDeviceConnected);
    ui->showHostCursorAction->setEnabled(isAbsoluteMouse);
    ui->sendMouseButtonsViaTouchInterfaceAction->setEnabled(isAbsoluteMouse);
    qCDebug(lcVelmoWindow) << "IS DEVICE CONNECTED:" << (isDeviceConnected ? "true" : "false");
}

void KvmMainWindow::updateStatusBar()
{
    const QString name = host_key_name(ui->kvmView->hostKey());
    const char *text = ui->kvmView->isGrabbingActive() ? GrabbingStatusText : DefaultStatusText;
    m_statusHint->setText(tr(text).arg(name));
}

QString capture_format_text(QSize size, double rate)
{
    if (size.width() <= 0 || size.height() <= 0)
        return QString();
    const QString dimensions = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    if (!(rate > 0.0))
        return dimensions;
    // Three decimals keep 23.976 and 59.94 apart from 24 and 60; the zeros
    // they leave ("60.000", "59.940") are dropped.
    QString hz = QString::number(rate, 'f', 3);
    while (hz.endsWith(QLatin1Char('0')) && hz.contains(QLatin1Char('.')))
        hz.chop(1);
    if (hz.endsWith(QLatin1Char('.')))
        hz.chop(1);
    return KvmMainWindow::tr("%1 @ %2 Hz").arg(dimensions, hz);
}

void KvmMainWindow::setupStreamStatus()
{
    m_captureLabel = new QLabel;
    m_captureLabel->setObjectName(QStringLiteral("captureFormat"));
    m_rateLabel = new QLabel;
    m_rateLabel->setObjectName(QStringLiteral("framesShown"));
    statusBar()->addPermanentWidget(m_captureLabel);
    statusBar()->addPermanentWidget(m_rateLabel);
    connect(m_controller, &KvmController::captureFormat, this, [this](QSize size, double rate) {
        m_captureText = capture_format_text(size, rate);
        updateStreamStatus();
    });
    connect(ui->kvmView, &KvmWidget::streamStateChanged, this, &KvmMainWindow::updateStreamStatus);
    connect(ui->kvmView, &KvmWidget::framesShownPerSecond, this, [this](int fps) {
        m_framesPerSecond = fps;
        updateStreamStatus();
    });
    updateStreamStatus();
}

void KvmMainWindow::updateStreamStatus()
{
    // Without a signal the capture mode is only what the device was asked
    // for, and the view says why nothing moves; a stall keeps its mode and
    // shows its rate fall to 0.
    const KvmWidget::StreamState state = ui->kvmView->streamState();
    const bool stream =
        state == KvmWidget::StreamState::Streaming || state == KvmWidget::StreamState::Stalled;
    const QString capture = stream ? m_captureText : QString();
    QString rate;
    if (state == KvmWidget::StreamState::Stalled)
        rate = tr("%1 fps").arg(0);
    else if (stream && m_framesPerSecond >= 0)
        rate = tr("%1 fps").arg(m_framesPerSecond);
    m_captureLabel->setText(capture);
    m_captureLabel->setVisible(!capture.isEmpty());
    m_rateLabel->setText(rate);
    m_rateLabel->setVisible(!rate.isEmpty());
}

void KvmMainWindow::forgetStream()
{
    m_captureText.clear();
    m_framesPerSecond = -1;
    ui->kvmView->resetStreamStatus();
    updateStreamStatus();
}

void KvmMainWindow::setFullScreen(bool fullScreen)
{
    const bool present = windowState().testFlag(Qt::WindowFullScreen);
    bool bars = fullScreen;
    if (fullScreen == present)
        bars = present;
    else
        setWindowState(windowState() ^ Qt::WindowFullScreen);
    ui->statusBar->setHidden(bars);
    menuBar()->setHidden(bars);
    ui->toggleFullScreenAction->setChecked(fullScreen);
}

void KvmMainWindow::toggleFullScreen()
{
    setFullScreen(!windowState().testFlag(Qt::WindowFullScreen));
}

void KvmMainWindow::closeEvent(QCloseEvent *event)
{
    stopPaste();
    saveSettings();
    QMainWindow::closeEvent(event);
}

void KvmMainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        applyHostActionTitles();
    }
    QMainWindow::changeEvent(event);
}

// --- Host combinations and the keyboard menu --------------------------------

void KvmMainWindow::setupHostActions()
{
    KvmWidget *view = ui->kvmView;
    view->addHostAction({Hid::KEY_T},
                        [this] { ui->showToolbarAction->setChecked(ui->toolBar->isHidden()); });
    view->addHostAction({Hid::KEY_M},
                        [this] { ui->showMenuAction->setChecked(menuBar()->isHidden()); });

    struct Command
    {
        std::vector<Hid::HidKey> keys;
        const char *text; // menu entry, none when null
        const char *keyText;
        std::function<void()> run;
    };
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
        connect(action, &QAction::triggered, this, c.run);
    }
    setupPaste();
}

void KvmMainWindow::toggleReport(const KvmKeyboardReport &report)
{
    emit m_controller->sendKeyboardReport(report);
    // The target must see the keys held for a moment, not a press and a
    // release within the same poll of its keyboard.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    emit m_controller->sendKeyboardReport(KvmKeyboardReport{});
}

void KvmMainWindow::sendCtrlAltDel()
{
    toggleReport(keyboardReport(0x05, Hid::KEY_DeleteForward));
}

void KvmMainWindow::sendAltTab(bool shift)
{
    toggleReport(keyboardReport(shift ? 0x06 : 0x04, Hid::KEY_Tab));
}

void KvmMainWindow::sendGui()
{
    toggleReport(keyboardReport(0x08, 0));
}

void KvmMainWindow::sendAltSpace(bool left)
{
    toggleReport(keyboardReport(left ? 0x04 : 0x40, Hid::KEY_Space));
}

// --- Settings -----------------------------------------------------------------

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
}

// --- Still image ----------------------------------------------------------------

void KvmMainWindow::exportImage()
{
    QImage image = get_image(m_frame, &m_frameMutex);
    if (image.isNull())
        return;
    QFileDialog dialog(this, tr("Export Image..."), QString(),
                       QStringLiteral("Portable Network Graphics (*.png)"));
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setLabelText(QFileDialog::Accept, tr("Export"));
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
        const QString dir = settings.value("export/dialog_work_dir").toString();
        if (!dir.isEmpty())
            dialog.setDirectory(dir);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;

    const QString file = dialog.selectedFiles().constFirst();
    QImageWriter writer(file, "PNG");
    writer.setQuality(100);
    if (!writer.write(image)) {
        qWarning() << "Cannot save" << file << ":" << writer.errorString();
        QMessageBox::warning(this, tr("Export Image..."),
                             tr("The screen could not be saved to %1:\n%2")
                                 .arg(QDir::toNativeSeparators(file), writer.errorString()));
        return;
    }
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Company, App);
    settings.setValue("export/dialog_state", dialog.saveState());
    settings.setValue("export/dialog_geometry", dialog.saveGeometry());
    settings.setValue("export/dialog_work_dir", dialog.directory().absolutePath());
}

void KvmMainWindow::copyImageToClipboard()
{
    const QImage image = get_image(m_frame, &m_frameMutex);
    if (!image.isNull())
        QApplication::clipboard()->setImage(image, QClipboard::Clipboard);
}

void KvmMainWindow::print()
{
    QImage image = get_image(m_frame, &m_frameMutex);
    if (image.isNull())
        return;
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        printRender(image, dialog.printer());
}

void KvmMainWindow::printPreview()
{
    QImage image = get_image(m_frame, &m_frameMutex);
    if (image.isNull())
        return;
    QPrinter printer(QPrinter::HighResolution);
    QPrintPreviewDialog dialog(&printer, this);
    connect(
        &dialog, &QPrintPreviewDialog::paintRequested, this,
        [this, &image](QPrinter *p) { printRender(image, p); }, Qt::DirectConnection);
    dialog.exec();
}

void KvmMainWindow::printRender(QImage &image, QPrinter *printer)
{
    QPainter painter(printer);
    const QRect rect = painter.viewport();
    const QSize size = image.size().scaled(rect.size(), Qt::KeepAspectRatio);
    painter.setViewport(rect.x(), rect.y(), size.width(), size.height());
    painter.setWindow(image.rect());
    painter.drawImage(0, 0, image);
}

// --- Configuration tool and About box -------------------------------------------

QString KvmMainWindow::configToolProgram() const
{
    // Beside the viewer, wherever the user started it from: a relative path
    // would run whatever program of that name the working directory holds.
    return QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(),
                                       QString::fromLatin1(ConfigToolName));
}

QStringList KvmMainWindow::configToolArguments(const QString &firmware, bool autoUpdate) const
{
    QStringList args{QStringLiteral("-pid"), QString::fromLatin1(ConfigToolPid)};
    if (hasCurrentDevice())
        args << QStringLiteral("-serial") << QString::fromStdString(m_currentDevice.serial);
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
    const bool started = QProcess::startDetached(program, args);
    qCDebug(lcVelmoWindow) << "Run status:" << (started ? "true" : "false");
    if (!started)
        QMessageBox::warning(this, tr("Configuration tool"),
                             tr("The configuration tool could not be started:\n%1")
                                 .arg(QDir::toNativeSeparators(program)));
}

void KvmMainWindow::showAbout()
{
    QMessageBox::about(
        this, tr("About Corvane Tovrin 3.0 Control Application"),
        QStringLiteral("<p>Corvane\u2019s Tovrin 3.0\u2122 lets you use your local keyboard, "
                       "monitor, and mouse to view and control any target computer.</p>"
                       "<p>Copyright \u00a9 The Corvane Company Inc. All rights reserved. "
                       "Corvane and Tovrin are trademarks of The Corvane Company Inc.</p>"
                       "<p>Version: %1</p>"
                       "<p>Based on Qt %2</p>"
                       "<p></p>"
                       "<p>For more information see: <a href=\"%3\">%3</a></p>")
            .arg(QStringLiteral("0.99.26"), QStringLiteral("5.9.1"),
                 QStringLiteral("https://www.corvane.com/tovrin")));
}

// --- Update offer -------------------------------------------------------------------

void KvmMainWindow::onVersionInfo(const VersionInfo &info)
{
    ui->checkUpdatesAction->setEnabled(true);

    const ItemVersionInfo &software = info.software;
    if (!software.version.isEmpty() && Version(ViewerVersion) < Version(utf8(software.version))) {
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

    const ItemVersionInfo &firmware = info.firmware;
    if (firmware.version.isEmpty() || m_currentDevice.version.empty() ||
        !(Version(m_currentDevice.version) < Version(utf8(firmware.version))))
        return;
    QMessageBox box(QMessageBox::Information, tr("Firmware update available"),
                    tr("<h3>A new version of the Corvane Tovrin 3.0 firmware is available</h3>"
                       "<p>New version: %1</p><p>Current version: %2</p>"
                       "<p>Download link: <a href=\"%3\">%3</a></p>")
                        .arg(firmware.version.toHtmlEscaped(),
                             QString::fromStdString(m_currentDevice.version).toHtmlEscaped(),
                             firmware.url.toHtmlEscaped()),
                    QMessageBox::NoButton, this);
    QPushButton *upgrade = box.addButton(tr("Upgrade"), QMessageBox::AcceptRole);
    QPushButton *close = box.addButton(tr("Close"), QMessageBox::RejectRole);
    box.setDefaultButton(upgrade);
    box.setEscapeButton(close);
    box.exec();
    if (box.clickedButton() != upgrade)
        return;
    upgradeFirmware(firmware);
}

void KvmMainWindow::upgradeFirmware(const ItemVersionInfo &firmware)
{
    // Only a file whose digest the service announced goes to the tool: the
    // tool writes it into the device, and a file nobody vouched for could be
    // anything. Without a digest there is nothing to check, so nothing is
    // downloaded either.
    if (firmware.hash.isEmpty()) {
        qCDebug(lcVelmoUpdate) << "Firmware hash missing: not downloaded";
        firmwareNotInstalled(tr("The update server gave no checksum for the firmware, so the "
                                "download could not be verified. Nothing was downloaded and the "
                                "configuration tool was not started."));
        return;
    }
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        qCDebug(lcVelmoUpdate) << "Can't create download directory";
        firmwareNotInstalled(
            tr("The download folder %1 could not be created.").arg(QDir::toNativeSeparators(dir)));
        return;
    }
    const QString name = UpdateChecker::plainFileName(QUrl(firmware.url));
    if (name.isEmpty()) {
        qCDebug(lcVelmoUpdate) << "Firmware URL names no plain file:" << firmware.url;
        firmwareNotInstalled(
            tr("The firmware's address does not name a file:\n%1").arg(firmware.url));
        return;
    }
    const QString target = dir + QLatin1Char('/') + name;
    if (QFileInfo::exists(target)) {
        QString computed;
        switch (check_file_hash(target, firmware.hash, &computed)) {
        case 0:
            startCorvaneCaptureConfig(target, false);
            return;
        case -1:
            qCDebug(lcVelmoUpdate) << "File downloaded but inaccessible";
            firmwareNotInstalled(tr("The firmware file %1 exists but cannot be read.")
                                     .arg(QDir::toNativeSeparators(target)));
            return;
        default:
            qCDebug(lcVelmoUpdate) << "File already downloaded but hash mismatch:" << computed
                                   << "vs expected" << firmware.hash;
            break;
        }
    }

    disconnect(m_downloadConnection);
    m_downloadConnection = connect(m_updateChecker, &UpdateChecker::downloadCompleted,
                                   [this, target, firmware](const QString &file) {
                                       onFirmwareDownloaded(file, target, firmware);
                                   });
    m_updateChecker->download(firmware.url, target);
}

void KvmMainWindow::onFirmwareDownloaded(QString file, QString target, ItemVersionInfo firmware)
{
    // Copies, not references: this drops the connection whose closure holds them.
    disconnect(m_downloadConnection);
    if (file.isEmpty()) {
        firmwareNotInstalled(tr("The firmware could not be downloaded:\n%1")
                                 .arg(m_updateChecker->downloadErrorString()));
        return;
    }
    QString computed;
    const int checked =
        firmware.hash.isEmpty() ? 1 : check_file_hash(file, firmware.hash, &computed);
    if (checked != 0) {
        // The wrong file goes: it never had the final name, and under its
        // temporary one it would only be litter.
        QFile::remove(file);
        if (checked < 0) {
            qCDebug(lcVelmoUpdate) << "File downloaded but inaccessible";
            firmwareNotInstalled(tr("The downloaded firmware could not be read back."));
        } else {
            qCDebug(lcVelmoUpdate) << "File downloaded but hash mismatch:" << computed
                                   << "vs expected" << firmware.hash;
            firmwareNotInstalled(tr("The downloaded firmware does not match the checksum the "
                                    "update server gave for it. It was deleted and the "
                                    "configuration tool was not started."));
        }
        return;
    }
    // rename(2) replaces an older file of that name in one step.
    if (std::rename(QFile::encodeName(file).constData(), QFile::encodeName(target).constData()) !=
        0) {
        const int err = errno;
        qCDebug(lcVelmoUpdate) << "Can't move" << file << "to" << target << ":"
                               << std::strerror(err);
        QFile::remove(file);
        firmwareNotInstalled(
            tr("The firmware could not be saved as %1:\n%2")
                .arg(QDir::toNativeSeparators(target), QString::fromLocal8Bit(std::strerror(err))));
        return;
    }
    startCorvaneCaptureConfig(target, false);
}

void KvmMainWindow::firmwareNotInstalled(const QString &reason)
{
    QMessageBox::warning(this, tr("Firmware update"), reason);
}

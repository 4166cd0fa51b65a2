/*
 * Runs the updater dialog: a scan fills the device list, selecting a row loads the open page from
 * that device, a timer polls the input signal, and the update button starts a flash. Scans,
 * settings and user mode requests and updates first lock the device controls with
 * setControlsAllowUserAccess(false), and their completion slots unlock them. The error slots do
 * not unlock; they record or report the failure, so the code relies on a completion following an
 * error. m_updating, set from the button to the completion, holds back the status poll and refuses
 * to close the window.
 */
#include "updaterepair.h"

#include <cstddef>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

#include "configdevicetask.h"
#include "devicescanner.h"
#include "toollog.h"
#include "ui_updaterepair.h"
#include "updatetask.h"
#include "usbfunctions.h"

namespace {

constexpr int kStatusIntervalMs = 2000;
const char *const kFirmwarePathKey = "firmware/path";

// A text field of the status reply: NUL-terminated within the field, or as
// long as the field when the device filled it up.
QString fieldText(const char *field, std::size_t capacity)
{
    // The bound is tested before the byte is read, so a full field without a NUL is not read past
    // its end.
    std::size_t length = 0;
    while (length < capacity && field[length] != '\0')
        ++length;
    return QString::fromLatin1(field, int(length));
}

} // namespace

// The resources live in a static library: referencing their initialiser keeps
// the linker from dropping them.
static void initResources()
{
    // The macro declares the function it calls, so it has to be used outside any namespace; hence
    // a static function here and not one in the anonymous namespace above.
    Q_INIT_RESOURCE(corupdater);
}

UpdateRepair::UpdateRepair(QWidget *parent, const DeviceFilter &filter, const QString &firmwarePath,
                           bool autoUpdate, bool usbAvailable)
    : QDialog(parent), ui(std::make_unique<Ui_UpdateRepair>()), m_filter(filter),
      m_autoUpdate(autoUpdate), m_usbAvailable(usbAvailable)
{
    // Must come before setupUi(), since a form can load only resources that are already
    // registered.
    initResources();
    m_scanner = new DeviceScanner(this);
    m_updateTask = new UpdateTask(this);
    m_configTask = new ConfigDeviceTask(this);
    // The three actions share one configuration task, so it has to exist before them; the
    // destructor deletes them before it.
    m_flagsAction = new FlagsConfigAction(m_configTask, this);
    m_inputStatusAction = new InputStatusConfigAction(m_configTask, this);
    m_userModeAction = new UserModeConfigAction(m_configTask, this);

    ui->setupUi(this);
    ui->userModeErrorLabel->hide();
    // setupUi() has already connected the on_..._... slots by name, so a non-empty path set here
    // runs on_firmwareLineEdit_textChanged() and enables the update button.
    ui->firmwareLineEdit->setText(firmwarePath);
    ui->labelDoNotInterrupt->hide();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    connect(m_scanner, &DeviceScanner::newDevice, this, &UpdateRepair::onNewDevice);
    connect(m_scanner, &DeviceScanner::complete, this, &UpdateRepair::onScanComplete);
    connect(m_scanner, &DeviceScanner::error, this, &UpdateRepair::onScanError);
    connect(m_updateTask, &UpdateTask::progress, this, &UpdateRepair::onUpdateProgress);
    connect(m_updateTask, &UpdateTask::complete, this, &UpdateRepair::onUpdateComplete);
    connect(m_updateTask, &UpdateTask::error, this, &UpdateRepair::onUpdateError);
    connect(m_updateTask, &UpdateTask::firstWrite, this, &UpdateRepair::onUpdateFirstWrite);
    connect(m_flagsAction, &ConfigDeviceBase::getRequestComplete, this,
            &UpdateRepair::onGetDeviceFlagsComplete);
    connect(m_flagsAction, &ConfigDeviceBase::setRequestComplete, this,
            &UpdateRepair::onSetDeviceFlagsComplete);
    connect(m_flagsAction, &ConfigDeviceBase::error, this, &UpdateRepair::onDeviceFlagsError);
    // A device that does not know the status request answers with an empty
    // reply, which the label shows; of the errors only a device gone is told.
    connect(m_inputStatusAction, &ConfigDeviceBase::getRequestComplete, this,
            &UpdateRepair::onGetDeviceInputStatusComplete);
    connect(m_inputStatusAction, &ConfigDeviceBase::error, this, &UpdateRepair::onInputStatusError);
    connect(&m_statusTimer, &QTimer::timeout, this, &UpdateRepair::onInputStatusTimer);
    connect(m_userModeAction, &ConfigDeviceBase::getRequestComplete, this,
            &UpdateRepair::onGetUserModeComplete);
    connect(m_userModeAction, &ConfigDeviceBase::setRequestComplete, this,
            &UpdateRepair::onSetUserModeComplete);
    connect(m_userModeAction, &ConfigDeviceBase::error, this, &UpdateRepair::onUserModeError);

    m_statusTimer.setInterval(kStatusIntervalMs);
    // When USB is available, scanDevices() below stops this timer again, and it stays stopped
    // until the scan completes.
    m_statusTimer.start();
    ui->updateProgress->hide();
    tryEnableDeviceControls();
    scanDevices();

    if (!m_usbAvailable) {
        // Once the window is up, so the box has it as its parent on screen.
        QTimer::singleShot(0, this, [this] {
            QMessageBox::critical(this, tr("USB Error"),
                                  tr("The USB library could not be initialised, so no device "
                                     "can be listed or updated."));
        });
    }
}

UpdateRepair::~UpdateRepair()
{
    // Left to QObject's own clean-up of children, the workers would go only after this class's
    // members, ui among them, are destroyed. Hence the explicit deletes.
    m_statusTimer.stop();
    // The workers end first, while every slot they may still reach exists;
    // the update task's destructor waits for a running update to finish.
    delete m_userModeAction;
    delete m_inputStatusAction;
    delete m_flagsAction;
    delete m_configTask;
    delete m_updateTask;
    delete m_scanner;
}

QString UpdateRepair::rowText(const DeviceDescription &desc)
{
    // The last arg() call fills %3, %4 and %5 in one pass, so a percent sign in a device string is
    // not taken for a placeholder. Product "Cam", serial "A1", version "2.0" and IDs 0x1234 and
    // 0xab give "Cam (A1, 2.0) [1234:00ab]".
    QString text = QStringLiteral("%4 (%3, %5) [%1:%2]")
                       .arg(desc.vendorId, 4, 16, QLatin1Char('0'))
                       .arg(desc.productId, 4, 16, QLatin1Char('0'))
                       .arg(desc.serialNumber, desc.productName, desc.firmwareVersion);
    if (!desc.modeText.isEmpty())
        text += QStringLiteral(" (%1)").arg(desc.modeText);
    return text;
}

QString UpdateRepair::inputStatusText(const ConfigDeviceDataPtr &ptr, uint16_t size)
{
    if (!ptr || size == 0)
        return tr("request not supported");
    const InputStatusInfo info = InputStatusConfigAction::fromReply(ptr, size);
    // A zero in any one of the three counts as no signal, whatever the other fields hold.
    if (info.width == 0 || info.height == 0 || info.frameRate == 0)
        return tr("no signal");
    // The rate is in thousandths: 60000 is shown as "60", while 59940 leaves a remainder and is
    // shown as "59.94".
    const QString rate = info.frameRate % 1000 == 0
                             ? QString::number(info.frameRate / 1000)
                             : QString::number(double(info.frameRate) / 1000.0, 'f', 2);
    QString first = fieldText(info.firstText, sizeof(info.firstText));
    QString last = fieldText(info.lastText, sizeof(info.lastText));
    if (first.isEmpty())
        first = tr("unknown");
    if (last.isEmpty())
        last = tr("unknown");
    return QStringLiteral("%1 %2x%3%4@%5, %6")
        .arg(first)
        .arg(info.width)
        .arg(info.height)
        .arg(info.interlaced ? QStringLiteral("i") : QStringLiteral("p"))
        .arg(rate)
        .arg(last);
}

void UpdateRepair::scanDevices()
{
    ui->devicesList->clear();
    ui->inputSignalLabel->setText(tr("device not selected"));
    ui->updateProgress->hide();
    if (!m_usbAvailable) {
        // Nothing to scan with: an empty list the user can still look at.
        setControlsAllowUserAccess(true);
        return;
    }
    // Also stops the status poll; onScanComplete() gives both back.
    setControlsAllowUserAccess(false);
    // scan is a signal of the scanner: emitting it hands the work over, and the rows come back one
    // by one through onNewDevice().
    emit m_scanner->scan();
}

void UpdateRepair::on_rescanDevicesButton_clicked()
{
    scanDevices();
}

void UpdateRepair::onNewDevice(const DeviceDescription &desc)
{
    qCDebug(lcToolWindow) << "New device" << desc.productName;
    if (!m_filter.accepts(desc.vendorId, desc.productId, desc.serialNumber)) {
        qCDebug(lcToolWindow) << "New device filterred out";
        return;
    }
    auto *item = new QListWidgetItem(rowText(desc));
    // The whole description travels with its row. currentDevice() reads it from there, so list and
    // data cannot get out of step.
    item->setData(Qt::UserRole, QVariant::fromValue(desc));
    ui->devicesList->addItem(item);
}

void UpdateRepair::onScanComplete()
{
    // The unlock has to precede the selection below, whose handler loads the open page only if the
    // controls are enabled.
    setControlsAllowUserAccess(true);
    // A row is selected automatically only if it is the sole one. With none or several, a
    // requested automatic update stays pending, and a later rescan that lists a single device
    // starts it.
    if (ui->devicesList->count() != 1)
        return;
    {
        // The handler runs once, below, not also from the selection signal.
        const QSignalBlocker blocker(ui->devicesList);
        ui->devicesList->setCurrentRow(0);
    }
    on_devicesList_itemSelectionChanged();
    if (m_autoUpdate && !ui->firmwareLineEdit->text().isEmpty()) {
        // Cleared before the start, so that a later rescan does not flash the device again.
        m_autoUpdate = false;
        on_updateButton_clicked();
    }
}

// Reports the problem and nothing more; the controls stay locked until onScanComplete().
void UpdateRepair::onScanError(const QString &text)
{
    QMessageBox::warning(this, tr("Device Scanning Error"), text);
}

void UpdateRepair::setControlsAllowUserAccess(bool allow)
{
    m_allowUserAccess = allow;
    tryEnableDeviceControls();
    // m_updating outranks allow: a settings reply that arrives during an update sets the access
    // flag but leaves the poll stopped. start() also restarts a running timer, so the next poll
    // comes a full interval after the latest unlock.
    if (allow && !m_updating)
        m_statusTimer.start();
    else
        m_statusTimer.stop();
}

void UpdateRepair::tryEnableDeviceControls()
{
    const bool enabled = m_allowUserAccess && hasCurrentDevice();
    // Disabling the tab widget disables its pages as well, so tryLoadDeviceSettings() finds the
    // page disabled and sends nothing while access is locked.
    ui->tabWidget->setEnabled(enabled);
    if (!enabled)
        return;
    // The bits are applied again at each unlock, which undoes any enabling or disabling of these
    // controls done elsewhere. A slot that wants a different state has to set it after
    // setControlsAllowUserAccess(true).
    const std::bitset<32> caps = currentDevice().capabilities;
    ui->tabSettings->setEnabled(caps.test(DeviceDescription::SettingsCapability));
    ui->keepAspectRatioCheckBox->setEnabled(caps.test(DeviceDescription::AspectRatioCapability));
    ui->performanceModeCheckBox->setEnabled(
        caps.test(DeviceDescription::PerformanceModeCapability));
    ui->audioSelectorCheckBox->setEnabled(caps.test(DeviceDescription::AudioSelectorCapability));
    ui->tabUserMode->setEnabled(caps.test(DeviceDescription::UserModesCapability));
}

bool UpdateRepair::hasCurrentDevice() const
{
    return ui->devicesList->currentItem() != nullptr;
}

DeviceDescription UpdateRepair::currentDevice() const
{
    const QListWidgetItem *item = ui->devicesList->currentItem();
    // Without a current row the caller gets a default-constructed description, so callers that
    // need a real device check hasCurrentDevice() first.
    return item ? item->data(Qt::UserRole).value<DeviceDescription>() : DeviceDescription();
}

void UpdateRepair::on_devicesList_itemSelectionChanged()
{
    clearDevicePages();
    // For an accessible device the label starts empty and is filled by the reply to the next
    // status poll.
    ui->inputSignalLabel->setText(!hasCurrentDevice()            ? tr("device not selected")
                                  : currentDevice().accessDenied ? tr("no access to the device")
                                                                 : QString());
    // Has to come before the load, which skips a disabled page: the enabled state must already be
    // that of the new device.
    tryEnableDeviceControls();
    tryLoadDeviceSettings();
    ui->updateProgress->hide();
}

void UpdateRepair::clearDevicePages()
{
    ui->keepAspectRatioCheckBox->setChecked(false);
    ui->performanceModeCheckBox->setChecked(false);
    ui->audioSelectorCheckBox->setChecked(false);
    for (QGroupBox *box : {ui->userMode1, ui->userMode2, ui->userMode3})
        box->setChecked(false);
    for (QSpinBox *spin : {ui->userMode1Width, ui->userMode1Height, ui->userMode2Width,
                           ui->userMode2Height, ui->userMode3Width, ui->userMode3Height})
        spin->setValue(0);
    ui->userModeErrorLabel->clear();
    ui->userModeErrorLabel->hide();
}

void UpdateRepair::on_tabWidget_currentChanged(int index)
{
    Q_UNUSED(index);
    // Values are not cached: opening a page reads them from the device again.
    tryLoadDeviceSettings();
}

void UpdateRepair::tryLoadDeviceSettings()
{
    if (!hasCurrentDevice())
        return;
    // A page, not its tab, is disabled: the tab bar would otherwise move to
    // another tab by itself and start that tab's request.
    QWidget *tab = ui->tabWidget->currentWidget();
    if (!tab->isEnabled())
        return;
    if (tab == ui->tabSettings) {
        DeviceDescription desc;
        if (!prepareConfigurationDeviceRequest(desc))
            return;
        // Reset for each request, or an earlier failure would make the completion slot discard
        // this good reply.
        m_settingsError = false;
        m_flagsAction->request(desc);
    } else if (tab == ui->tabUserMode) {
        startUserModes(false);
    }
}

bool UpdateRepair::prepareConfigurationDeviceRequest(DeviceDescription &desc)
{
    if (!hasCurrentDevice()) {
        QMessageBox::warning(this, tr("Corvane Updater"),
                             tr("Please select a device from the list"));
        return false;
    }
    // From here the caller must start a request, because its completion slot is what unlocks the
    // controls.
    setControlsAllowUserAccess(false);
    desc = currentDevice();
    qCDebug(lcToolWindow) << "Selected device:" << desc.productName;
    return true;
}

void UpdateRepair::onGetDeviceFlagsComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size)
{
    Q_UNUSED(request);
    // Unlocks before looking at the reply, so a failed or empty one also gives the controls back.
    // In that case the check boxes keep their present state.
    setControlsAllowUserAccess(true);
    if (m_settingsError || !ptr || size == 0)
        return;
    const uint8_t flags = FlagsConfigAction::fromReply(ptr, size);
    ui->keepAspectRatioCheckBox->setChecked(flags & ConfigFlags::PreserveAspectRatio);
    ui->performanceModeCheckBox->setChecked(flags & ConfigFlags::PerformanceMode);
    ui->audioSelectorCheckBox->setChecked(flags & ConfigFlags::AudioSelector);
    ui->tabSettings->setEnabled(true);
}

void UpdateRepair::on_updateSettingsButton_clicked()
{
    DeviceDescription desc;
    if (!prepareConfigurationDeviceRequest(desc))
        return;
    m_settingsError = false;
    // The byte is built from zero, so bits other than these three are sent as 0. A check box
    // disabled for lack of the capability still contributes the state it shows.
    uint8_t flags = 0;
    if (ui->keepAspectRatioCheckBox->isChecked())
        flags |= ConfigFlags::PreserveAspectRatio;
    if (ui->performanceModeCheckBox->isChecked())
        flags |= ConfigFlags::PerformanceMode;
    if (ui->audioSelectorCheckBox->isChecked())
        flags |= ConfigFlags::AudioSelector;
    m_flagsAction->store(desc, flags);
}

void UpdateRepair::onSetDeviceFlagsComplete(uint8_t request)
{
    Q_UNUSED(request);
    // Runs the same way after a failed write; onDeviceFlagsError() has told the user by itself.
    setControlsAllowUserAccess(true);
    ui->tabSettings->setEnabled(true);
}

void UpdateRepair::onDeviceFlagsError(uint8_t request, const QString &text)
{
    Q_UNUSED(request);
    qCDebug(lcToolWindow) << "Setting/getting flags error" << text;
    // Set before the box opens: critical() runs its own event loop, in which the completion slot
    // may already be called and must find the flag.
    m_settingsError = true;
    QMessageBox::critical(this, tr("Device Access Error"), text);
}

// Starts a chain of three requests, for indexes 0, 1 and 2. Each completion slot sends the next
// one, and the controls stay locked until the chain ends or fails.
void UpdateRepair::startUserModes(bool store)
{
    DeviceDescription desc;
    if (!prepareConfigurationDeviceRequest(desc))
        return;
    m_userModeError = false;
    // storeUserMode() sets this to true; while it is false, onUserModeError() treats a failure as
    // one of reading.
    m_storingUserModes = false;
    m_userModeIndex = 0;
    // The device is kept for the whole chain, so its later steps do not depend on which row is
    // current by then.
    m_userModeDevice = desc;
    if (store)
        storeUserMode();
    else
        requestUserMode();
}

void UpdateRepair::requestUserMode()
{
    m_userModeAction->request(m_userModeDevice, m_userModeIndex);
}

void UpdateRepair::storeUserMode()
{
    m_storingUserModes = true;
    QGroupBox *const boxes[] = {ui->userMode1, ui->userMode2, ui->userMode3};
    QSpinBox *const widths[] = {ui->userMode1Width, ui->userMode2Width, ui->userMode3Width};
    QSpinBox *const heights[] = {ui->userMode1Height, ui->userMode2Height, ui->userMode3Height};
    // The last field means disabled, the reverse of the check mark: a checked box with 1280 and
    // 720 is sent as {1280, 720, 0}, an unchecked one as {1280, 720, 1}.
    const UserMode mode{uint16_t(widths[m_userModeIndex]->value()),
                        uint16_t(heights[m_userModeIndex]->value()),
                        uint8_t(boxes[m_userModeIndex]->isChecked() ? 0 : 1)};
    m_userModeAction->store(m_userModeDevice, mode, m_userModeIndex);
}

void UpdateRepair::on_updateUserModesButton_clicked()
{
    startUserModes(true);
}

void UpdateRepair::onGetUserModeComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size)
{
    Q_UNUSED(request);
    // The first failed or empty reply ends the chain, and the remaining modes are not asked for.
    // An empty reply without an error leaves the page enabled.
    if (m_userModeError || !ptr || size == 0) {
        setControlsAllowUserAccess(true);
        if (m_userModeError) {
            // Has to follow the unlock above, which would otherwise enable the page again from the
            // capability bits.
            ui->tabUserMode->setEnabled(false);
            // No box for a read, but the grey page says why it is grey.
            ui->userModeErrorLabel->show();
        }
        return;
    }
    QGroupBox *const boxes[] = {ui->userMode1, ui->userMode2, ui->userMode3};
    QSpinBox *const widths[] = {ui->userMode1Width, ui->userMode2Width, ui->userMode3Width};
    QSpinBox *const heights[] = {ui->userMode1Height, ui->userMode2Height, ui->userMode3Height};
    const UserMode mode = UserModeConfigAction::fromReply(ptr, size);
    boxes[m_userModeIndex]->setChecked(mode.disabled == 0);
    widths[m_userModeIndex]->setValue(mode.width);
    heights[m_userModeIndex]->setValue(mode.height);
    // Index 2 is the last of the three modes. Until then the controls stay locked while the next
    // request goes out.
    if (m_userModeIndex == 2) {
        setControlsAllowUserAccess(true);
        return;
    }
    ++m_userModeIndex;
    requestUserMode();
}

void UpdateRepair::onSetUserModeComplete(uint8_t request)
{
    Q_UNUSED(request);
    // A failure stops the chain without undoing it: if index 1 fails, mode 0 has already been sent
    // and index 2 is not tried.
    if (m_userModeError || m_userModeIndex == 2) {
        setControlsAllowUserAccess(true);
        return;
    }
    ++m_userModeIndex;
    storeUserMode();
}

void UpdateRepair::onUserModeError(uint8_t request, const QString &text)
{
    Q_UNUSED(request);
    qCDebug(lcToolWindow) << "Setting/getting user mode error" << text;
    // Set ahead of the box for the same reason as m_settingsError: the completion may be handled
    // while the box is open.
    m_userModeError = true;
    if (m_storingUserModes) {
        QMessageBox::critical(this, tr("Device Access Error"), text);
    } else {
        // The label is only filled here; onGetUserModeComplete() makes it visible. The index
        // counts from 0, so a failure at index 0 is reported as user mode 1.
        ui->userModeErrorLabel->setText(
            tr("User mode %1 could not be read: %2").arg(m_userModeIndex + 1).arg(text));
    }
}

void UpdateRepair::onInputStatusTimer()
{
    // The poll does not lock the controls, so it can run beside the user's work; an update,
    // however, must have the device to itself.
    if (!m_usbAvailable || m_updating || !hasCurrentDevice())
        return;
    const DeviceDescription desc = currentDevice();
    // Nothing can reach a refused device; its row says so.
    if (desc.accessDenied)
        return;
    // Noted at the time of asking, so the reply can be matched against the row selected when it
    // arrives.
    m_statusDevice = desc;
    m_statusError.clear();
    m_inputStatusAction->request(desc);
}

void UpdateRepair::onInputStatusError(uint8_t request, const QString &text)
{
    Q_UNUSED(request);
    m_statusError = text;
}

void UpdateRepair::onGetDeviceInputStatusComplete(uint8_t request, ConfigDeviceDataPtr ptr,
                                                  uint16_t size)
{
    Q_UNUSED(request);
    // Taken out before the early return below, so that the error of a dropped reply cannot be
    // attached to the next one.
    const QString error = std::exchange(m_statusError, QString());
    // A reply that comes back after a rescan emptied the list, or after
    // another row was selected, is not about the row shown.
    if (!hasCurrentDevice() || currentDevice() != m_statusDevice)
        return;
    // The error signal carries only text, so a vanished device is recognised by comparing with the
    // text made for that libusb code. Any other failure without a reply falls through to
    // inputStatusText() and reads "request not supported".
    if (!ptr && error == usb::open_failure_text(LIBUSB_ERROR_NO_DEVICE, QString())) {
        ui->inputSignalLabel->setText(tr("device disconnected"));
        return;
    }
    ui->inputSignalLabel->setText(inputStatusText(ptr, size));
}

void UpdateRepair::on_firmwareSelectButton_clicked()
{
    QSettings settings;
    const QString file = QFileDialog::getOpenFileName(this, tr("Select firmware update file"),
                                                      settings.value(kFirmwarePathKey).toString(),
                                                      tr("Firmware files (*.fw);; All (*)"));
    // Empty means the dialog was cancelled; the path field and the remembered folder stay as they
    // were.
    if (file.isEmpty())
        return;
    ui->firmwareLineEdit->setText(file);
    // Keeps only the folder, with symbolic links resolved, as the starting place of the next
    // dialog.
    settings.setValue(kFirmwarePathKey, QFileInfo(file).canonicalPath());
}

void UpdateRepair::on_firmwareLineEdit_textChanged(const QString &text)
{
    ui->updateButton->setEnabled(!text.isEmpty());
}

void UpdateRepair::on_updateButton_clicked()
{
    // An earlier update may have left its result text as the format; this brings the percentage
    // back.
    ui->updateProgress->setFormat(QStringLiteral("%p%"));
    if (!hasCurrentDevice()) {
        QMessageBox::warning(this, tr("Corvane Updater"),
                             tr("Please select a device from the list"));
        return;
    }
    if (ui->firmwareLineEdit->text().isEmpty()) {
        QMessageBox::warning(this, tr("Corvane Updater"), tr("Please select the firmware file"));
        return;
    }
    // Until onUpdateComplete() clears this, the poll cannot restart and closing is refused. The
    // checks above return before it is set, since no completion would follow them.
    m_updating = true;
    m_updateWrote = false;
    setControlsAllowUserAccess(false);
    const DeviceDescription desc = currentDevice();
    qCDebug(lcToolWindow) << "Selected device:" << desc.productName;
    m_updateError = false;
    // setControlsAllowUserAccess() reaches only the tab widget; disabling the dialog covers
    // everything outside it too.
    setEnabled(false);
    ui->updateProgress->show();
    ui->labelDoNotInterrupt->setText(tr("DO NOT INTERRUPT"));
    ui->labelDoNotInterrupt->show();
    // reset() puts the value below the minimum, which is how onUpdateError() recognises an update
    // that failed before reporting any progress.
    ui->updateProgress->reset();
    emit m_updateTask->start(desc, ui->firmwareLineEdit->text());
}

void UpdateRepair::onUpdateProgress(int percent)
{
    ui->updateProgress->setValue(percent);
}

void UpdateRepair::onUpdateFirstWrite()
{
    // Has to arrive before an error of the same update, because onUpdateError() chooses its
    // message and the banner by it.
    m_updateWrote = true;
}

void UpdateRepair::onUpdateError(const QString &text)
{
    qCDebug(lcToolWindow) << "Update error" << text;
    QProgressBar *progress = ui->updateProgress;
    // A reset bar shows no text at all, whatever its format.
    if (progress->value() < progress->minimum())
        progress->setValue(progress->minimum());
    progress->setFormat(tr("Update Error"));
    // Set before any box opens, so that onUpdateComplete() does not announce success if it is
    // called from the box's event loop.
    m_updateError = true;
    if (m_quitRequested) {
        qWarning().noquote() << tr("Update Error") << text;
        return;
    }
    if (!m_updateWrote) {
        // Refused before anything went to the device: nothing to retry on
        // its account, and the banner stays as the last update left it.
        ui->labelDoNotInterrupt->setText(tr("Do not disconnect. Retry. Call Support."));
        // If an earlier update failed after writing and this one is refused before writing, the
        // device still needs a retry and the banner stays. Without such an earlier failure it is
        // hidden.
        ui->labelDoNotInterrupt->setVisible(m_retryNeeded);
        QMessageBox::critical(this, tr("Update Error"),
                              text + QStringLiteral("\n\n") + tr("The device was not changed."));
        return;
    }
    // Remembered across updates; only one that completes without an error clears it.
    m_retryNeeded = true;
    ui->labelDoNotInterrupt->setText(tr("Do not disconnect. Retry. Call Support."));
    QMessageBox::critical(this, tr("Update Error"), text);
}

void UpdateRepair::onUpdateComplete()
{
    // Called after a failed update too. The error text and banner set by onUpdateError() are then
    // left alone, and only the clean-up below runs.
    if (!m_updateError) {
        ui->updateProgress->setFormat(tr("Update Completed"));
        ui->labelDoNotInterrupt->hide();
        m_retryNeeded = false;
    }
    // Must be cleared first: otherwise the next call would leave the poll stopped, and close()
    // would be refused once more by closeEvent().
    m_updating = false;
    setControlsAllowUserAccess(true);
    setEnabled(true);
    if (m_closeRequested)
        close();
    // A box left open from before the signal would keep the program alive;
    // the last window closed ends the event loop.
    if (m_quitRequested)
        QApplication::closeAllWindows();
}

bool UpdateRepair::quitAfterUpdate()
{
    // Not just a test: during an update it also records the close request, which
    // onUpdateComplete() carries out.
    if (!refuseCloseWhileUpdating())
        return false;
    // Set before the interruption, so that an error it causes is logged and not put in a box that
    // would wait for an answer.
    m_quitRequested = true;
    m_updateTask->interrupt();
    return true;
}

bool UpdateRepair::refuseCloseWhileUpdating()
{
    if (!m_updating)
        return false;
    m_closeRequested = true;
    // The bar goes on replacing %p with the current value, so at 40 the text begins with "40% -
    // updating".
    ui->updateProgress->setFormat(
        tr("%p% - updating: the window closes when the update has ended"));
    return true;
}

void UpdateRepair::closeEvent(QCloseEvent *event)
{
    if (refuseCloseWhileUpdating()) {
        // An ignored close event keeps the window open; onUpdateComplete() calls close() later.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void UpdateRepair::reject()
{
    // Escape calls reject() without a close event, so closeEvent() alone would not catch it.
    if (refuseCloseWhileUpdating())
        return;
    QDialog::reject();
}

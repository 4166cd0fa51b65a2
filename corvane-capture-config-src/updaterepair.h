// The tool's only window: lists the devices the scanner finds, reads and
// writes their settings and user modes, polls their input signal and runs
// firmware updates. Main thread; it reaches its three workers (scanner,
// configuration, update) only through queued signals and never calls USB
// itself.
#pragma once

#include <cstdint>
#include <memory>

#include <QDialog>
#include <QSharedPointer>
#include <QTimer>

#include "configdeviceactionbase.h"
#include "devicedescription.h"
#include "devicefilter.h"

class ConfigDeviceTask;
class DeviceScanner;
class QListWidgetItem;
class UpdateTask;
class Ui_UpdateRepair;

class UpdateRepair : public QDialog
{
    Q_OBJECT
public:
    using DeviceFilter = ::DeviceFilter;

    // usbAvailable false: the USB library did not come up, so the window
    // says so once, lists nothing and starts no USB request at all.
    UpdateRepair(QWidget *parent, const DeviceFilter &filter, const QString &firmwarePath,
                 bool autoUpdate, bool usbAvailable = true);
    ~UpdateRepair() override;

    // The text of a device's row in the list.
    static QString rowText(const DeviceDescription &desc);
    // The input signal label for a status reply (a null or empty payload is
    // a device that does not know the request).
    static QString inputStatusText(const ConfigDeviceDataPtr &ptr, uint16_t size);

    // The program has been asked to quit (SIGTERM, SIGINT, SIGHUP). During
    // an update: taken as a close request, and the update stops after the
    // block under way with its flash session closed; then every window
    // closes, without a message box, which ends the event loop. Returns false when no
    // update runs, so the caller may end the process at once.
    bool quitAfterUpdate();

public slots:
    // Escape: refused while an update runs, like a close.
    void reject() override;

protected:
    // A close (the title bar, Alt+F4, a logout's request) while an update
    // runs is refused and remembered: the window closes once it has ended,
    // so nobody takes a vanished window for a finished update.
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_firmwareSelectButton_clicked();
    void on_rescanDevicesButton_clicked();
    void on_updateButton_clicked();
    void on_tabWidget_currentChanged(int index);
    void on_updateSettingsButton_clicked();
    void on_devicesList_itemSelectionChanged();
    void on_firmwareLineEdit_textChanged(const QString &text);
    void on_updateUserModesButton_clicked();

    void onNewDevice(const DeviceDescription &desc);
    void onScanComplete();
    void onScanError(const QString &text);
    void onUpdateProgress(int percent);
    void onUpdateComplete();
    void onUpdateError(const QString &text);
    void onUpdateFirstWrite();
    void onGetDeviceFlagsComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void onSetDeviceFlagsComplete(uint8_t request);
    void onDeviceFlagsError(uint8_t request, const QString &text);
    void onGetDeviceInputStatusComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void onInputStatusTimer();
    void onInputStatusError(uint8_t request, const QString &text);
    void onGetUserModeComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void onSetUserModeComplete(uint8_t request);
    void onUserModeError(uint8_t request, const QString &text);

private:
    void scanDevices();
    void setControlsAllowUserAccess(bool allow);
    void tryEnableDeviceControls();
    void tryLoadDeviceSettings();
    // False (after a warning) when no row is current; otherwise blocks
    // further requests until the reply and gives the selected device.
    bool prepareConfigurationDeviceRequest(DeviceDescription &desc);
    bool hasCurrentDevice() const;
    DeviceDescription currentDevice() const;
    // Empties the Settings and User Modes pages, so a newly selected device
    // never shows the values of the one before.
    void clearDevicePages();
    // The update is under way: says so where the progress is shown.
    bool refuseCloseWhileUpdating();
    void startUserModes(bool store);
    void requestUserMode();
    void storeUserMode();

    std::unique_ptr<Ui_UpdateRepair> ui;
    DeviceScanner *m_scanner = nullptr;
    UpdateTask *m_updateTask = nullptr;
    ConfigDeviceTask *m_configTask = nullptr;
    FlagsConfigAction *m_flagsAction = nullptr;
    InputStatusConfigAction *m_inputStatusAction = nullptr;
    UserModeConfigAction *m_userModeAction = nullptr;

    bool m_allowUserAccess = false;
    bool m_settingsError = false;
    bool m_updateError = false;
    bool m_userModeError = false;
    bool m_storingUserModes = false;
    // From the update button to the update task's complete(): a reply to a
    // request started before the update must not restart the status poll
    // while the device is being flashed.
    bool m_updating = false;
    // The running update has sent a request that can change the device.
    bool m_updateWrote = false;
    // An update that failed after changing the device left it to be retried:
    // the red banner says so until an update ends well.
    bool m_retryNeeded = false;
    bool m_closeRequested = false;
    // A quit signal came during the update: nobody is there to answer a box.
    bool m_quitRequested = false;
    // The device the status request in flight asked for; its reply is shown
    // only while that device is still the selected one.
    DeviceDescription m_statusDevice;
    QString m_statusError;
    uint16_t m_userModeIndex = 0;
    DeviceDescription m_userModeDevice;
    const DeviceFilter m_filter;
    bool m_autoUpdate = false;
    const bool m_usbAvailable;
    QTimer m_statusTimer;
};

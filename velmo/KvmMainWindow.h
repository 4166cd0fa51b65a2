// The viewer's top-level window: owns the device list model, the controller
// and the three pages of the central area (video view, chooser, no-device
// panel), decides which attached device is active and keeps the last
// unscaled frame for still images.
//
// One class, one source file per concern:
//   KvmMainWindow.cpp              construction and device activation
//   KvmMainWindowKeyboard.cpp      keyboard menu, host key, mouse emulation
//   KvmMainWindowImage.cpp         still images: export, clipboard, printing
//   KvmMainWindowSettings.cpp      settings kept between runs
//   KvmMainWindowPaste.cpp         paste as keystrokes
//   KvmMainWindowPasteLayout.cpp   the target's keyboard layout for the paste
//   KvmMainWindowScale.cpp         the picture's scale mode, the window sized to the target
//   KvmMainWindowStreamStatus.cpp  capture mode and frame rate in the status bar
//   KvmMainWindowUpdate.cpp        update offer, configuration tool, About box
// What they share beyond this header is in kvmmainwindow_p.h.
//
// Threads: everything runs in the main thread except the frame hand-off,
// which runs in the video thread and shares only m_frame (under m_frameMutex)
// and the view's handleFrame. The destructor deletes the controller first,
// which joins the video thread, before anything the hand-off uses goes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <QImage>
#include <QMainWindow>
#include <QMetaObject>
#include <QModelIndex>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "firmwaredownload.h"
#include "kvmmeta.h"
#include "kvmsystem.h"
#include "pastetyper.h"

class QActionGroup;
class QComboBox;
class QLabel;
class QMenu;
class QMessageBox;
class QPrinter;
class QProgressDialog;
class QSettings;
class QStackedLayout;
namespace paste {
class Layout;
}
class DeviceListDialog;
class DeviceListModel;
class KvmController;
class NoDeviceDialog;
class Ui_KvmMainWindow;
class UpdateChecker;

// The menu title of a command that also has a host combination: the text,
// then a tab and "Host+<key>" in the shortcut column.
QString host_action_title(const QString &text, const QString &key);

// Writes `image` to `file` as a PNG with the format's default compression
// (lossless; the same pixels in a fraction of the size of an uncompressed
// one). Through a QSaveFile: the file is replaced only once the image has
// been written whole, so a failed save never destroys an existing file.
// False with the reason in `error`.
bool save_png(const QImage &image, const QString &file, QString *error);

// The capture mode as the status bar shows it: "1920x1080 @ 60 Hz", a
// fractional rate with its decimals ("59.94"); only the size when the rate is
// not known, and nothing without a size.
QString capture_format_text(QSize size, double rate);

class KvmMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit KvmMainWindow(QWidget *parent = nullptr);
    ~KvmMainWindow() override;

    // Starts the configuration tool that sits beside the viewer, narrowed
    // to the product (and to the active device), with `firmware` preselected
    // when given. Tells the user when it cannot be started.
    void startCorvaneCaptureConfig(const QString &firmware, bool autoUpdate);
    // The tool's program and arguments as startCorvaneCaptureConfig builds them.
    QString configToolProgram() const;
    QStringList configToolArguments(const QString &firmware, bool autoUpdate) const;

public slots:
    void toggleFullScreen();
    void sendCtrlAltDel();
    void sendAltTab(bool shift);
    void sendGui();
    void sendAltSpace(bool left);
    void exportImage();
    void copyImageToClipboard();
    void print();
    void printPreview();
    void printRender(QImage &image, QPrinter *printer);
    void activateDevice(const QModelIndex &index);
    void activateDevice(int idx);
    // The user picked the generic mouse (relative) or a pen or touch-screen
    // digitizer (absolute); also used when the stored choice is restored.
    void selectMouseEmulation(QAction *action);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The unscaled picture for Save, Copy and Print; null (after saying so in
    // the status bar) while there is none, so none of them does nothing in
    // silence.
    QImage stillImage();
    void setupUi();
    // Parts of setupUi that belong to one concern, called at their place in it.
    void setupHostKeyMenu();
    void setupMouseEmulation();
    void setupStillImageActions();
    void setupUpdateOffer();
    void setupHostActions();
    void setupFrameHandler();
    void applyHostActionTitles();
    // Sends `report`, then 50 ms later the release of every key.
    void toggleReport(const KvmKeyboardReport &report);
    void saveSettings();
    void restoreSettings();
    void showAbout();

    // The update offer: announces a newer viewer, offers a newer firmware
    // for the active device and hands a verified download to the tool.
    void onVersionInfo(const VersionInfo &info);
    void onFirmwareReady(const FirmwareDownload::Result &result);
    // Tells the user why the firmware was not handed to the tool.
    void firmwareNotInstalled(const QString &reason);

    void onDeviceAdded(const KvmDeviceInfo &info);
    void onDeviceRemoved(const KvmDeviceInfo &info);
    void onDeviceActivateTimeout();
    void onDeviceClosed(const KvmDeviceInfo &info);
    void onDeviceSelected(const KvmDeviceInfo &info);
    // The device cannot be used and the program cannot go on: tells the user
    // why, then ends the event loop with status 1.
    void onFatalError(const QString &reason);

    // Devices the system will not let this user open (KvmMainWindowAccess.cpp):
    // named on the no-device page, or in a message box when the user chose one;
    // they never stand in the way of the others.
    void setupAccessRefusals();
    void onDeviceRefused(const KvmDeviceInfo &info, const QString &node, int error);
    void onDeviceAccessible(const KvmDeviceInfo &info);
    void forgetRefusal(const KvmDeviceInfo &info);
    bool isRefused(const KvmDeviceInfo &info) const;
    // The attached devices that may be opened, and the combo row of the
    // first of them (-1: none).
    int usableDeviceCount() const;
    int firstUsableDevice() const;
    void updateNoDevicePage();

    void tryActivateDevice();
    void tryShowDeviceList();
    void tryShowDeviceDialog();
    void switchMainLayout(int idx);
    void updateUi();
    void updateStatusBar();
    // The active device's serial, and the capture mode and the frames shown
    // per second while the view shows a stream, beside the host-key hint.
    void setupStreamStatus();
    void updateStreamStatus();
    // The next stream is another one: its mode and rate are not known yet.
    void forgetStream();
    void setFullScreen(bool fullScreen);
    bool hasCurrentDevice() const;

    // Paste as keystrokes (KvmMainWindowPaste.cpp): Edit › Paste Text as
    // Keystrokes and Host+V type the clipboard's text on the target.
    void setupPaste();
    void pasteAsKeystrokes();
    void startPasteTyping(const std::vector<paste::Key> &keys);
    // Ends typing with nothing held on the target (the device is removed or
    // another is chosen, the window closes, the user cancelled); also drops a
    // pending question. Not when the device is only closed: the worker
    // closes it to reopen the same device (a new input size, a capture
    // error), in order with the reports, so typing goes on across that.
    void stopPaste();
    // The target's keyboard layout for the paste (KvmMainWindowPasteLayout.cpp):
    // the setting "paste/layout" and Edit › Paste Layout. Empty: the
    // built-in US map.
    void setupPasteLayout();
    void setPasteLayout(const QString &name);
    void choosePasteLayout();
    void rebuildPasteLayoutMenu();
    paste::Plan pastePlan(const QString &text) const;
    QString pasteLayoutTitle() const;
    // The picture's scale (KvmMainWindowScale.cpp): View › Scale and the
    // setting "view/scale" (fit, actual, integer; anything else is fit).
    void setupScaleMenu();
    void restoreScaleMode(const QSettings &settings);
    void setScaleMode(const QString &name);
    void resizeToTarget();

    DeviceListModel *m_deviceListModel;
    Ui_KvmMainWindow *ui;
    KvmController *m_controller;
    KvmDeviceInfo m_currentDevice;
    QMetaObject::Connection m_frameHandlerConnection;
    // Protects m_frame. A std::mutex, which the thread sanitizer follows
    // (QMutex waits on futexes it cannot see).
    std::mutex m_frameMutex;
    KvmSamplePtr m_frame;
    UpdateChecker *m_updateChecker;
    // The firmware download's completion, made once: which download is
    // pending, and that a new offer replaces it, is FirmwareDownload's.
    QMetaObject::Connection m_downloadConnection;
    FirmwareDownload *m_firmwareDownload = nullptr;
    QComboBox *m_deviceList = nullptr;
    QAction *m_deviceListAction = nullptr;
    QTimer m_deviceActivateTimer;
    NoDeviceDialog *m_noDeviceDialog = nullptr;
    DeviceListDialog *m_devicesDialog = nullptr;
    QStackedLayout *m_mainViewLayout = nullptr;
    QActionGroup *m_hostKeyGroup = nullptr;
    QActionGroup *m_mouseEmulationGroup = nullptr;
    bool m_fatalErrorShown = false;
    struct Refusal
    {
        KvmDeviceInfo info;
        QString node;
        int error = 0;
    };
    std::vector<Refusal> m_refused;
    QPointer<QMessageBox> m_refusedBox;
    // The host-key hint. A widget of the status bar rather than its message:
    // the menus' status tips replace the message and then clear it, and the
    // hint would be gone until the next change of grabbing.
    QLabel *m_statusHint = nullptr;
    // Paste as keystrokes: the typer, its progress dialog while it types and
    // the question about untypable characters while that is open.
    PasteTyper *m_pasteTyper = nullptr;
    QPointer<QProgressDialog> m_pasteProgress;
    QPointer<QMessageBox> m_pasteQuestion;
    QString m_pasteLayoutName;                          // as setxkbmap writes it; empty: US
    std::shared_ptr<const paste::Layout> m_pasteLayout; // its keymap; null for US or unknown
    QMenu *m_pasteLayoutMenu = nullptr;
    QActionGroup *m_scaleGroup = nullptr;
    QLabel *m_serialLabel = nullptr;  // "activeSerial"
    QLabel *m_serialDot = nullptr;    // between the serial and what follows
    QLabel *m_captureLabel = nullptr; // "captureFormat"
    QLabel *m_rateDot = nullptr;      // between the rate and what precedes it
    QLabel *m_rateLabel = nullptr;    // "framesShown"
    QString m_captureText;            // the open device's mode; empty when not known
    int m_framesPerSecond = -1;       // the last second's; -1: none measured yet
};

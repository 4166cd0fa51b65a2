// The main window's services against virtual Tovrin 3 devices: settings
// kept between runs, the keyboard menu and the host combinations, the still
// image (file, clipboard, printing), the configuration tool launch, and
// screenshots of the window's states for a person to look at.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPageSize>
#include <QPointer>
#include <QPrinter>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "test_sample.h"
#include "vdev_test_main.h"

namespace {

using Clock = std::chrono::steady_clock;

// X11 keycodes: the view translates native codes as on a real X server.
enum Keycode : quint32
{
    Host = 105, // Right Control
    Delete = 119,
    Tab = 23,
    LeftShift = 50,
    RightShift = 62,
    LeftGui = 133,
    LeftAlt = 64,
    RightAlt = 108,
    Space = 65,
    KeyF = 41,
    KeyM = 58,
    KeyT = 28,
};

void sendKey(QWidget *to, quint32 keycode, bool press)
{
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, keycode, 0,
                    0);
    QApplication::sendEvent(to, &event);
}

// Host held around the keys, each pressed in order and released in reverse.
void hostCombination(QWidget *to, const std::vector<quint32> &keys)
{
    sendKey(to, Host, true);
    for (quint32 k : keys)
        sendKey(to, k, true);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        sendKey(to, *k, false);
    sendKey(to, Host, false);
}

QString hex(const std::vector<uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex();
}

// Runs `act` (which opens a modal dialog) and hands each modal dialog that
// shows to `handle` until `handle` says it is done with it; a dialog still
// open half a second after that is handed over again, and one still open
// after 30 s is closed as a failure, so a test never hangs on a dialog.
// False when no modal dialog came up.
bool withModal(const std::function<void()> &act, const std::function<bool(QWidget *)> &handle)
{
    bool seen = false;
    QPointer<QWidget> finished;
    QElapsedTimer sinceFinished;
    QElapsedTimer total;
    total.start();
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        if (total.elapsed() > 30000) {
            ADD_FAILURE() << "a modal dialog is still open after 30 s";
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->reject();
            else
                w->close();
            return;
        }
        if (w == finished && sinceFinished.elapsed() < 500)
            return;
        seen = true;
        if (handle(w)) {
            finished = w;
            sinceFinished.start();
        }
    });
    poll.start();
    act();
    poll.stop();
    return seen;
}

class Services : public VirtualDeviceTest
{
protected:
    void SetUp() override { viewerSettings().clear(); }
    void TearDown() override
    {
        win.reset();
        VirtualDeviceTest::TearDown();
    }

    void open()
    {
        win = std::make_unique<KvmMainWindow>();
        win->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    }
    // Closes as the user does (the window saves its settings), then goes.
    void closeWindow()
    {
        win->close();
        win.reset();
    }
    // Opens the window on one plugged device and waits until it is active.
    void openOnDevice(const std::string &serial)
    {
        handle = plug(serial, "2");
        open();
        ASSERT_TRUE(waitForActiveDevice());
    }

    // True once the window has a device in use: "Reconnect remote USB" is
    // enabled exactly then. A signal spy made after the window would miss a
    // selection that came while the window was still being shown.
    bool waitForActiveDevice()
    {
        return waitUntil(
            [this] { return win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled(); },
            10000);
    }
    KvmController *controller() const { return win->findChild<KvmController *>(); }
    KvmWidget *view() const { return win->findChild<KvmWidget *>("kvmView"); }
    QAction *action(const char *name) const { return win->findChild<QAction *>(name); }
    QString hint() const { return win->findChild<QLabel *>("hostKeyHint")->text(); }
    QToolBar *toolBar() const { return win->findChild<QToolBar *>("toolBar"); }

    // Keyboard reports (id 1) the device recorded, as hex.
    QStringList deviceKeyboardReports() const
    {
        QStringList out;
        for (const vt::HidReportRecord &r : g_bed->hidReports(handle))
            if (r.kind == vt::HidReportKind::Output && !r.bytes.empty() && r.bytes[0] == 1)
                out << hex(r.bytes);
        return out;
    }
    // When the device took each of them in (its usbfs submit times).
    std::vector<vt::Clock::time_point> deviceKeyboardTimes() const
    {
        std::vector<vt::Clock::time_point> out;
        for (const vt::HidReportRecord &r : g_bed->hidReports(handle))
            if (r.kind == vt::HidReportKind::Output && !r.bytes.empty() && r.bytes[0] == 1)
                out.push_back(r.time);
        return out;
    }

    // Hands the window a frame as the capture does: `sample` scaled for the
    // view, `original` the unscaled frame the window keeps.
    void handFrame(const KvmSamplePtr &sample, const KvmSamplePtr &original)
    {
        size_t w = 0, h = 0;
        emit controller()->frame(sample, w, h, &original);
    }

    std::unique_ptr<KvmMainWindow> win;
    int handle = 0;
};

// --- Settings ------------------------------------------------------------------

// Catches defaults that differ from the design on a fresh start (including
// Show Menu / Show Toolbar unchecked while both bars show, which left the
// user a way to hide the menu bar but none to see that it was shown).
TEST_F(Services, FreshStoreGivesTheDefaults)
{
    open();
    EXPECT_TRUE(action("genericMouseDeviceAction")->isChecked());
    EXPECT_TRUE(action("hostKeyRightControlSelectAction")->isChecked());
    EXPECT_EQ(view()->hostKey(), Hid::KEY_RightControl);
    EXPECT_EQ(view()->mouseType(), Relative);
    EXPECT_FALSE(win->menuBar()->isHidden());
    EXPECT_FALSE(toolBar()->isHidden());
    EXPECT_TRUE(action("showMenuAction")->isChecked());
    EXPECT_TRUE(action("showToolbarAction")->isChecked());
    EXPECT_FALSE(action("alwaysShowDeviceListAction")->isChecked());
    EXPECT_FALSE(action("showHostCursorAction")->isChecked());
    EXPECT_FALSE(action("sendMouseButtonsViaTouchInterfaceAction")->isChecked());
    EXPECT_EQ(win->size(), QSize(945, 610));
}

struct StoredCase
{
    const char *name;
    QVariant emulation; // "mouse/emulation_type"
    QVariant hostKey;   // "keyboard/host_key"
    const char *checkedEmulation;
    KvmMouseType mouseType;
    const char *checkedHostKey;
    int viewHostKey;
    const char *hintKey;
};

class StoredSettings : public Services, public testing::WithParamInterface<StoredCase>
{
};

// Catches stored values applied wrongly: an out-of-range emulation type that
// is not the generic mouse, a host key without a menu entry that is dropped
// instead of applied (and named "Unknown"), a pen choice that does not make
// the pointer absolute.
TEST_P(StoredSettings, AreAppliedAtStart)
{
    const StoredCase &c = GetParam();
    {
        QSettings s = viewerSettings();
        s.setValue("mouse/emulation_type", c.emulation);
        s.setValue("keyboard/host_key", c.hostKey);
    }
    open();
    EXPECT_TRUE(action(c.checkedEmulation)->isChecked());
    EXPECT_EQ(view()->mouseType(), c.mouseType);
    EXPECT_TRUE(action(c.checkedHostKey)->isChecked());
    EXPECT_EQ(int(view()->hostKey()), c.viewHostKey);
    EXPECT_EQ(hint(), QStringLiteral("Press %1 key or click Left Mouse button to control target "
                                     "computer.")
                          .arg(c.hintKey));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredSettings,
    testing::Values(StoredCase{"Pen", 0u, 230, "touchPenDeviceAction", Absolute,
                               "hostKeyRightAltSelectAction", 230, "Right Alt"},
                    StoredCase{"TouchScreen", 1u, 224, "touchTouchScreenDeviceAction", Absolute,
                               "hostKeyLeftControlSelectAction", 224, "Left Ctrl"},
                    StoredCase{"OutOfRange", 7u, 226, "genericMouseDeviceAction", Relative,
                               "hostKeyLeftAltSelectAction", 226, "Left Alt"},
                    StoredCase{"UnknownHostKey", 255u, 225, "genericMouseDeviceAction", Relative,
                               "hostKeyRightControlSelectAction", 225, "Unknown"}),
    [](const testing::TestParamInfo<StoredCase> &p) { return std::string(p.param.name); });

struct HostileCase
{
    const char *name;
    const char *text; // the whole settings file
};

class HostileSettings : public Services, public testing::WithParamInterface<HostileCase>
{
};

// A count that makes Qt's reader reserve gigabytes ended every start with
// std::bad_alloc. Catches an abort, stored values applied from a file that
// was refused, the bad file thrown away (or left in place to fail again),
// and a file kept without a word naming it.
TEST_P(HostileSettings, StartWithDefaultsAndKeepTheFile)
{
    const HostileCase &c = GetParam();
    const QString path = viewerSettings().fileName();
    {
        QFile f(path);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
    }
    QStringList warnings;
    static QStringList *s_warnings = nullptr;
    s_warnings = &warnings;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &m) {
            if (type == QtWarningMsg && m.contains(QStringLiteral("Settings file")))
                s_warnings->append(m);
        });
    open();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(action("genericMouseDeviceAction")->isChecked());
    EXPECT_EQ(view()->hostKey(), Hid::KEY_RightControl);
    EXPECT_FALSE(action("showHostCursorAction")->isChecked());
    EXPECT_FALSE(win->menuBar()->isHidden());
    const QString kept = path + QStringLiteral(".unreadable");
    QFile aside(kept);
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << kept.toStdString();
    EXPECT_EQ(aside.readAll(), QByteArray(c.text));
    ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warnings.at(0).contains(kept)) << warnings.at(0).toStdString();
    // The next start reads the defaults the window saved, with no word.
    closeWindow();
    EXPECT_FALSE(viewerSettings().value("mouse/show_host_cursor").toBool());
    QFile::remove(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSettings,
    testing::Values(HostileCase{"ListOfTwoToThe31",
                                "[General]\nmainState=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n"
                                "[mouse]\nemulation_type=1\nshow_host_cursor=true\n"},
                    HostileCase{
                        "StringListOfTwoToThe28",
                        "[keyboard]\nhost_key=230\n"
                        "[mouse]\nshow_host_cursor=@Variant(\\0\\0\\0\\v\\x10\\0\\0\\0)\n"}),
    [](const testing::TestParamInfo<HostileCase> &p) { return std::string(p.param.name); });

// Catches choices that are not written on close or not read back, and full
// screen that comes back with its bars showing.
TEST_F(Services, ChoicesSurviveARestart)
{
    open();
    action("touchTouchScreenDeviceAction")->trigger();
    action("showHostCursorAction")->setChecked(true);
    action("sendMouseButtonsViaTouchInterfaceAction")->setChecked(true);
    action("hostKeyLeftAltSelectAction")->trigger();
    action("alwaysShowDeviceListAction")->setChecked(true);
    action("showMenuAction")->setChecked(false);
    win->toggleFullScreen();
    ASSERT_TRUE(win->isFullScreen());
    closeWindow();

    open();
    EXPECT_TRUE(action("touchTouchScreenDeviceAction")->isChecked());
    EXPECT_EQ(view()->mouseType(), Absolute);
    EXPECT_TRUE(view()->isShowHostCursor());
    EXPECT_TRUE(view()->isMouseButtonsSendsViaTouchInterface());
    EXPECT_EQ(view()->hostKey(), Hid::KEY_LeftAlt);
    EXPECT_TRUE(action("alwaysShowDeviceListAction")->isChecked());
    EXPECT_FALSE(action("showMenuAction")->isChecked());
    EXPECT_TRUE(win->isFullScreen());
    EXPECT_TRUE(win->menuBar()->isHidden());
    EXPECT_TRUE(win->statusBar()->isHidden());
    EXPECT_TRUE(action("toggleFullScreenAction")->isChecked());
}

// Catches a hidden menu bar, a hidden toolbar or full screen that the
// keyboard cannot undo (the user may have no menu left to click), and check
// marks that disagree with what shows.
TEST_F(Services, HiddenBarsAndFullScreenCanBeUndoneFromTheKeyboard)
{
    {
        QSettings s = viewerSettings();
        s.setValue("ui/show_menu", false);
    }
    open();
    EXPECT_TRUE(win->menuBar()->isHidden());
    EXPECT_FALSE(action("showMenuAction")->isChecked());

    hostCombination(view(), {KeyM});
    EXPECT_FALSE(win->menuBar()->isHidden());
    EXPECT_TRUE(action("showMenuAction")->isChecked());

    hostCombination(view(), {KeyT});
    EXPECT_TRUE(toolBar()->isHidden());
    EXPECT_FALSE(action("showToolbarAction")->isChecked());
    hostCombination(view(), {KeyT});
    EXPECT_FALSE(toolBar()->isHidden());
    EXPECT_TRUE(action("showToolbarAction")->isChecked());

    hostCombination(view(), {KeyF});
    EXPECT_TRUE(win->isFullScreen());
    EXPECT_TRUE(win->menuBar()->isHidden());
    hostCombination(view(), {KeyF});
    EXPECT_FALSE(win->isFullScreen());
    EXPECT_FALSE(win->menuBar()->isHidden());
    EXPECT_FALSE(win->statusBar()->isHidden());
    EXPECT_FALSE(view()->isGrabbingActive()) << "a host combination toggled grabbing";
}

// Catches the host-key hint lost to the menus' status tips, which replace the
// status bar's message and then clear it.
TEST_F(Services, HostKeyHintOutlivesStatusTips)
{
    open();
    const QString before = hint();
    QStatusTipEvent tip(QStringLiteral("Save screen to file"));
    QApplication::sendEvent(win.get(), &tip);
    QStatusTipEvent cleared{QString()};
    QApplication::sendEvent(win.get(), &cleared);
    EXPECT_EQ(hint(), before);
    EXPECT_TRUE(win->findChild<QLabel *>("hostKeyHint")->isVisible());
}

// --- Keyboard menu and host combinations ---------------------------------------------

struct KeysCase
{
    const char *name;
    const char *menuEntry;       // triggered instead of keys when set
    std::vector<quint32> before; // a completed combination first, same host press
    std::vector<quint32> keys;
    QStringList reports;  // the device's keyboard reports, hex
    bool commands = true; // the reports are command pairs
};

class KeyboardCommands : public Services, public testing::WithParamInterface<KeysCase>
{
};

const QString kReleased = QStringLiteral("010000000000000000");
const QString kAltTab = QStringLiteral("0104002b0000000000");

// Catches wrong report bytes for a command, a host combination that fires the
// wrong command (or none, or also reaches the target as keys), meta-key
// combinations that fire without a completed combination before them, and a
// press and release sent without the pause between them.
TEST_P(KeyboardCommands, SendTheirReportPair)
{
    const KeysCase &c = GetParam();
    openOnDevice("KBD1");
    // Grabbed: the meta-key cases send ordinary keys, which only a grabbed
    // view does.
    sendKey(view(), Host, true);
    sendKey(view(), Host, false);
    ASSERT_TRUE(view()->isGrabbingActive());

    const size_t before = deviceKeyboardReports().size();
    if (c.menuEntry) {
        QAction *entry = nullptr;
        for (QAction *a : win->findChild<QMenu *>("menuKeyboard")->actions())
            if (a->text().startsWith(QLatin1String(c.menuEntry)))
                entry = a;
        ASSERT_TRUE(entry) << c.menuEntry;
        entry->trigger();
    } else {
        sendKey(view(), Host, true);
        for (quint32 k : c.before)
            sendKey(view(), k, true);
        for (auto k = c.before.rbegin(); k != c.before.rend(); ++k)
            sendKey(view(), *k, false);
        for (quint32 k : c.keys)
            sendKey(view(), k, true);
        for (auto k = c.keys.rbegin(); k != c.keys.rend(); ++k)
            sendKey(view(), *k, false);
        sendKey(view(), Host, false);
    }
    EXPECT_TRUE(view()->isGrabbingActive()) << "the host key toggled grabbing";
    EXPECT_TRUE(waitUntil([&] { return deviceKeyboardReports() == c.reports; }, 5000))
        << deviceKeyboardReports().join(' ').toStdString();
    // Each command's press is held 50 ms at the device before its release
    // arrives (the bypass case sends ordinary keys, no command).
    const std::vector<vt::Clock::time_point> times = deviceKeyboardTimes();
    ASSERT_EQ(times.size() - before, size_t(c.reports.size()));
    for (size_t i = before; c.commands && i + 1 < times.size(); i += 2)
        EXPECT_GE(times[i + 1] - times[i], std::chrono::milliseconds(50));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardCommands,
    testing::Values(
        KeysCase{"MenuCtrlAltDel", "Send Ctrl+Alt+Del", {}, {}, {"0105004c0000000000", kReleased}},
        KeysCase{"MenuAltTab", "Send Alt+Tab", {}, {}, {kAltTab, kReleased}},
        KeysCase{
            "MenuAltShiftTab", "Send Alt+Shift+Tab", {}, {}, {"0106002b0000000000", kReleased}},
        KeysCase{"MenuGui", "Send GUI key", {}, {}, {"010800000000000000", kReleased}},
        KeysCase{"MenuAltSpace", "Send Alt+Space", {}, {}, {"0104002c0000000000", kReleased}},
        KeysCase{"HostDelete", nullptr, {}, {Delete}, {"0105004c0000000000", kReleased}},
        KeysCase{"HostTab", nullptr, {}, {Tab}, {kAltTab, kReleased}},
        KeysCase{
            "HostLeftShiftTab", nullptr, {}, {LeftShift, Tab}, {"0106002b0000000000", kReleased}},
        KeysCase{
            "HostRightShiftTab", nullptr, {}, {RightShift, Tab}, {"0106002b0000000000", kReleased}},
        // A meta key right after the host key abandons the host press: the
        // keys go to the target as they are.
        KeysCase{"HostLeftAltSpaceBypass",
                 nullptr,
                 {},
                 {LeftAlt, Space},
                 {"010400000000000000", "0104002c0000000000", "010400000000000000", kReleased},
                 false},
        // After a completed combination the same host press runs them.
        KeysCase{"HostGuiAfterCombination",
                 nullptr,
                 {Tab},
                 {LeftGui},
                 {kAltTab, kReleased, "010800000000000000", kReleased}},
        KeysCase{"HostLeftAltSpaceAfterCombination",
                 nullptr,
                 {Tab},
                 {LeftAlt, Space},
                 {kAltTab, kReleased, "0104002c0000000000", kReleased}},
        KeysCase{"HostRightAltSpaceAfterCombination",
                 nullptr,
                 {Tab},
                 {RightAlt, Space},
                 {kAltTab, kReleased, "0140002c0000000000", kReleased}}),
    [](const testing::TestParamInfo<KeysCase> &p) { return std::string(p.param.name); });

// --- Still image --------------------------------------------------------------------

struct StillCase
{
    const char *name;
    KvmSampleFormat format;
};

class StillImage : public Services, public testing::WithParamInterface<StillCase>
{
};

// Catches a still image taken from the scaled frame instead of the unscaled
// one, rows read with the width instead of the stride, a colour format
// mix-up, and an image that shares the frame's memory (it must survive the
// frame).
TEST_P(StillImage, IsTheLastUnscaledFramePixelForPixel)
{
    open();
    auto original = std::make_shared<TestSample>(301, 203, GetParam().format);
    handFrame(std::make_shared<TestSample>(40, 30, GetParam().format), original);
    win->findChild<QAction *>("copyImageToClipboardAction")->trigger();
    const std::weak_ptr<KvmSample> gone = original;
    original.reset();
    handFrame(nullptr, nullptr);
    ASSERT_TRUE(gone.expired());

    const QImage still = QApplication::clipboard()->image();
    ASSERT_EQ(still.size(), QSize(301, 203));
    int wrong = 0;
    for (int y = 0; y < still.height(); ++y)
        for (int x = 0; x < still.width(); ++x)
            wrong += (still.pixel(x, y) & 0xffffff) != TestSample::codeOf(size_t(x), size_t(y));
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, StillImage,
                         testing::Values(StillCase{"Argb32", KvmSampleFormat::Argb32},
                                         StillCase{"Rgb24", KvmSampleFormat::Rgb24}),
                         [](const testing::TestParamInfo<StillCase> &p) {
                             return std::string(p.param.name);
                         });

// Catches a save that fails in silence (the user believes the screen was
// saved) and dialog settings written for a save that did not happen; and a
// good save that is not the still image or does not remember its folder.
TEST_F(Services, ExportSavesThePictureOrSaysWhyNot)
{
    open();
    auto original = std::make_shared<TestSample>(64, 48, KvmSampleFormat::Argb32);
    handFrame(original, original);
    QTemporaryDir dir;

    QString warning;
    QString suggested;
    auto exportTo = [&](const QString &file) {
        return withModal([&] { win->exportImage(); },
                         [&](QWidget *w) {
                             // The warning box is closeWarning's.
                             auto *dialog = qobject_cast<QFileDialog *>(w);
                             if (!dialog)
                                 return false;
                             if (suggested.isEmpty())
                                 suggested = dialog->selectedFiles().value(0);
                             // Typed as a user does: selectFile() leaves the
                             // name field alone while it has the focus.
                             dialog->setDirectory(QFileInfo(file).absolutePath());
                             if (auto *name = dialog->findChild<QLineEdit *>("fileNameEdit"))
                                 name->setText(QFileInfo(file).fileName());
                             if (dialog->selectedFiles() != QStringList{file})
                                 return false;
                             static_cast<QDialog *>(dialog)->accept();
                             return true;
                         });
    };
    QTimer closeWarning;
    closeWarning.setInterval(20);
    QObject::connect(&closeWarning, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            warning = box->text();
            box->accept();
        }
    });
    closeWarning.start();

    // Nothing can create a file there, root included.
    const QString bad = QStringLiteral("/proc/screen.png");
    ASSERT_TRUE(exportTo(bad));
    EXPECT_TRUE(waitUntil([&] { return !warning.isEmpty(); }, 5000));
    EXPECT_TRUE(warning.contains(QDir::toNativeSeparators(bad))) << warning.toStdString();
    EXPECT_FALSE(viewerSettings().contains("export/dialog_work_dir"));
    EXPECT_TRUE(QFileInfo(suggested).fileName().startsWith("kvm_print_screen_"));
    EXPECT_TRUE(suggested.endsWith("_64x48.png")) << suggested.toStdString();

    warning.clear();
    const QString good = dir.filePath("screen.png");
    ASSERT_TRUE(exportTo(good));
    closeWarning.stop();
    EXPECT_TRUE(warning.isEmpty()) << warning.toStdString();
    const QImage saved(good);
    ASSERT_EQ(saved.size(), QSize(64, 48));
    EXPECT_EQ(saved.pixel(63, 47) & 0xffffff, TestSample::codeOf(63, 47));
    EXPECT_EQ(viewerSettings().value("export/dialog_work_dir").toString(), dir.path());
}

// Catches a PNG written without compression (a 1080p desktop of a few
// colours takes megabytes instead of kilobytes), pixels that change on the
// way, and a failed save that destroys the file it was to replace.
TEST(StillImageFile, CompressedLosslessAndNeverDestroysTheOldFile)
{
    QImage desktop(1920, 1080, QImage::Format_ARGB32);
    desktop.fill(QColor(0x20, 0x40, 0x80));
    for (int y = 100; y < 300; ++y)
        for (int x = 200; x < 900; ++x)
            desktop.setPixel(x, y, qRgb(x & 0xff, y & 0xff, 0x33));
    QTemporaryDir dir;
    const QString file = dir.filePath("desktop.png");
    QString error;
    ASSERT_TRUE(save_png(desktop, file, &error)) << error.toStdString();
    // Stored without compression these pixels take over 8 MB.
    EXPECT_LT(QFileInfo(file).size(), 1024 * 1024);
    EXPECT_EQ(QImage(file).convertToFormat(QImage::Format_ARGB32), desktop);

    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    const QByteArray before = old.readAll();
    old.close();
    EXPECT_FALSE(save_png(QImage(), file, &error));
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"desktop.png"});
}

struct PrintCase
{
    const char *name;
    QSize image;
    // Where the picture should end on a portrait A4 page, as fractions of
    // the page: it fills one side and starts at the top-left corner.
    double right, bottom;
};

class Printing : public Services, public testing::WithParamInterface<PrintCase>
{
};

// Catches a printout that is centred, stretched out of proportion, or not
// scaled to the page (through the real PDF printer, rendered back to pixels).
TEST_P(Printing, PlacesTheImageTopLeftAtPageScale)
{
    const PrintCase &c = GetParam();
    if (QStandardPaths::findExecutable("pdftoppm").isEmpty())
        GTEST_SKIP() << "pdftoppm missing";
    open();
    QImage image(c.image, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 40));
    QTemporaryDir dir;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath("page.pdf"));
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setFullPage(true);
    win->printRender(image, &printer);
    ASSERT_TRUE(QFileInfo(dir.filePath("page.pdf")).size() > 0);

    QProcess render;
    render.start("pdftoppm", {"-r", "30", "-png", "-singlefile", dir.filePath("page.pdf"),
                              dir.filePath("page")});
    ASSERT_TRUE(render.waitForFinished(30000));
    const QImage page(dir.filePath("page.png"));
    ASSERT_FALSE(page.isNull());
    auto red = [&](double fx, double fy) {
        const QColor p = page.pixelColor(std::min(page.width() - 1, int(fx * page.width())),
                                         std::min(page.height() - 1, int(fy * page.height())));
        return p.red() > 150 && p.green() < 90 && p.blue() < 90;
    };
    const double right = std::min(c.right, 1.0);
    const double bottom = std::min(c.bottom, 1.0);
    EXPECT_TRUE(red(0.01, 0.01));
    EXPECT_TRUE(red(right - 0.03, bottom - 0.03));
    if (c.right < 1.0) {
        EXPECT_FALSE(red(c.right + 0.03, 0.01));
    }
    if (c.bottom < 1.0) {
        EXPECT_FALSE(red(0.01, c.bottom + 0.03));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Printing,
                         testing::Values(
                             // A4 is 210 x 297: a 4:1 image fills the width, a quarter of 210 high.
                             PrintCase{"Wide", QSize(400, 100), 2.0, 210.0 / 4 / 297},
                             // A 1:3 image fills the height, 297 / 3 wide.
                             PrintCase{"Tall", QSize(100, 300), 297.0 / 3 / 210, 2.0}),
                         [](const testing::TestParamInfo<PrintCase> &p) {
                             return std::string(p.param.name);
                         });

// Catches still-image commands that act without a frame (an empty dialog or
// picture after the device closed), and ones that then do nothing in silence.
TEST_F(Services, NoFrameNoDialog)
{
    open();
    QApplication::clipboard()->clear();
    QStatusBar *bar = win->statusBar();
    for (const char *name :
         {"exportImageAction", "printAction", "printPreviewAction", "copyImageToClipboardAction"}) {
        bar->clearMessage();
        bool dialog = withModal([&] { action(name)->trigger(); },
                                [](QWidget *w) {
                                    w->close();
                                    return true;
                                });
        EXPECT_FALSE(dialog) << name;
        EXPECT_EQ(
            bar->currentMessage(),
            QStringLiteral("There is no picture to save, copy or print: no device is connected."))
            << name;
    }
    EXPECT_TRUE(QApplication::clipboard()->image().isNull());
}

// --- Configuration tool -----------------------------------------------------------

// Catches arguments that differ from the tool's command line (serial without
// a device, firmware missing) and a tool run from the working directory
// instead of the viewer's own (a viewer started through PATH would run
// whatever program of that name the user's folder holds), and a failed start
// that the user is not told about.
TEST_F(Services, ConfigurationToolIsTheOneBesideTheViewer)
{
    open();
    EXPECT_EQ(win->configToolArguments(QString(), false), QStringList({"-pid", "3661"}));
    EXPECT_EQ(win->configToolArguments("/tmp/fw.zip", false),
              QStringList({"-pid", "3661", "-firmware", "/tmp/fw.zip"}));
    EXPECT_EQ(win->configToolArguments(QString(), true), QStringList({"-pid", "3661", "-update"}));
    win.reset();
    openOnDevice("TOOL1");
    EXPECT_EQ(win->configToolArguments("fw.zip", false),
              QStringList({"-pid", "3661", "-serial", "TOOL1", "-firmware", "fw.zip"}));

    QTemporaryDir dir;
    const QString beside = QCoreApplication::applicationDirPath() + "/CorvaneCaptureConfig";
    ASSERT_FALSE(QFileInfo::exists(beside)) << "a real tool sits beside the test";
    auto writeTool = [](const QString &path, const QString &marker) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" > \"$VELMO_TOOL_LOG\"\n")
                    .arg(marker)
                    .toUtf8());
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    };
    writeTool(beside, "beside");
    writeTool(dir.filePath("CorvaneCaptureConfig"), "workdir");
    const QString log = dir.filePath("tool.log");
    qputenv("VELMO_TOOL_LOG", log.toUtf8());
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    action("runConfigurationToolAction")->trigger();
    QDir::setCurrent(cwd);
    const bool ran = waitUntil([&] { return QFileInfo(log).size() > 0; }, 10000);
    QFile::remove(beside);
    ASSERT_TRUE(ran);
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().trimmed(), QByteArray("beside -pid 3661 -serial TOOL1"));

    QString warning;
    EXPECT_TRUE(withModal([&] { action("runConfigurationToolAction")->trigger(); },
                          [&](QWidget *w) {
                              if (auto *box = qobject_cast<QMessageBox *>(w)) {
                                  warning = box->text();
                                  box->accept();
                              }
                              return true;
                          }));
    EXPECT_TRUE(warning.contains(beside)) << warning.toStdString();
}

// --- Screenshots --------------------------------------------------------------------

// Saves the window's states and the About box where a person can look at
// them; fails when a state does not show what it should.
TEST_F(Services, Screenshots)
{
    QDir out(QStringLiteral(VELMO_SCREENSHOT_DIR));
    ASSERT_TRUE(out.mkpath("."));
    auto save = [&](QWidget *w, const char *name) {
        const QImage shot = w->grab().toImage();
        EXPECT_FALSE(shot.isNull()) << name;
        EXPECT_TRUE(shot.save(out.filePath(QStringLiteral("velmo-%1.png").arg(name)))) << name;
    };

    open();
    save(win.get(), "no-device");
    QString about;
    EXPECT_TRUE(withModal([&] { action("aboutAction")->trigger(); },
                          [&](QWidget *w) {
                              save(w, "about");
                              if (auto *box = qobject_cast<QMessageBox *>(w))
                                  about = box->text();
                              w->close();
                              return true;
                          }));
    EXPECT_TRUE(about.contains("<p>Version: 0.99.26</p>")) << about.toStdString();
    // The Qt it runs on.
    EXPECT_TRUE(about.contains(QStringLiteral("<p>Based on Qt %1</p>").arg(qVersion())))
        << about.toStdString();
    win.reset();

    plug("SHOTA1", "2");
    plug("SHOTB1", "3");
    open();
    ASSERT_TRUE(waitUntil(
        [&] {
            return win->findChild<QWidget *>("deviceListCombo") &&
                   win->findChild<QWidget *>("deviceListCombo")->isVisible();
        },
        5000));
    save(win.get(), "chooser");
    QSignalSpy selected(controller(), &KvmController::deviceSelected);
    win->activateDevice(0);
    ASSERT_TRUE(selected.wait(5000));
    // Frames painted at the view's present size: the picture is there (the
    // virtual target's first colour bar is white).
    auto framesShown = [this] {
        const QImage shot = view()->grab().toImage();
        const QRect area = view()->imageArea();
        const QColor c =
            shot.pixelColor(area.left() + area.width() / 16, area.top() + area.height() / 5);
        return area.width() > 64 && area.height() > 64 && area.right() < view()->width() &&
               std::min({c.red(), c.green(), c.blue()}) > 0xe0;
    };
    EXPECT_TRUE(waitUntil(framesShown, 8000));
    save(win.get(), "video");
    // Without a window manager (as under xvfb-run) the window keeps its size
    // in full screen; the bars go all the same.
    win->toggleFullScreen();
    EXPECT_TRUE(win->isFullScreen());
    EXPECT_TRUE(waitUntil([&] { return win->menuBar()->isHidden() && framesShown(); }, 5000));
    save(win.get(), "full-screen");
}

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

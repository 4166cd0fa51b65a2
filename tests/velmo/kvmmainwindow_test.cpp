// The main window against virtual Tovrin 3 devices: device activation, the
// three lists of devices, full screen, what the window shows, closing while
// frames flow, and a capture driver the program cannot go on with. Runs under
// AddressSanitizer and ThreadSanitizer as well.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "menuviewsimple.h"
#include "vdev_test_main.h"
#include "vt_screen.h"
#include "window_test_fixture.h"

namespace {

class Window : public WindowTest
{
protected:
    QString hint() const { return win->findChild<QLabel *>("hostKeyHint")->text(); }
    // True once the window has a device in use: "Reconnect remote USB" is
    // enabled exactly then. A signal spy made after the window would miss a
    // selection that came while the window was still being shown.
    bool waitForActiveDevice()
    {
        return waitUntil(
            [this] { return win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled(); },
            10000);
    }
    int page() const { return win->findChild<QStackedLayout *>()->currentIndex(); }
    KvmController *controller() const { return win->findChild<KvmController *>(); }
    MenuViewSimple *devicesMenu() const { return win->findChild<MenuViewSimple *>("menuDevices"); }
    QComboBox *toolbarCombo() const
    {
        return win->findChild<QToolBar *>("toolBar")->findChild<QComboBox *>();
    }
    QComboBox *chooserCombo() const { return win->findChild<QComboBox *>("deviceListCombo"); }

    QList<bool> menuChecks() const
    {
        QList<bool> checks;
        for (QAction *a : devicesMenu()->actions())
            checks << a->isChecked();
        return checks;
    }
    static QStringList comboTexts(const QComboBox *combo)
    {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }
};

} // namespace

// Catches a window that does not start on the no-device page, that activates
// the only device before or without the settle, or that shows no picture.
TEST_F(Window, OneDeviceIsActivatedAndItsScreenShown)
{
    plug("ONE1", "2");
    open();
    EXPECT_EQ(page(), 2);
    ASSERT_TRUE(waitUntil([&] { return page() == 0; }, 4000));
    ASSERT_TRUE(waitForActiveDevice());
    EXPECT_EQ(menuChecks(), QList<bool>{true});
    EXPECT_EQ(toolbarCombo()->currentIndex(), 0);
    EXPECT_TRUE(waitUntil([&] { return showsTargetScreen(); }, 5000));
    EXPECT_TRUE(win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled());
}

// Catches an early choice among several devices, lists that disagree, a pick
// that does not move the check mark, and a re-pick that clears it.
TEST_F(Window, SeveralDevicesWaitForTheUsersChoice)
{
    plug("TWO_A", "2");
    plug("TWO_B", "3");
    open();
    ASSERT_TRUE(waitUntil([&] { return page() == 1; }, 4000));
    QTest::qWait(1200);
    EXPECT_EQ(page(), 1);
    EXPECT_EQ(menuChecks(), QList<bool>({false, false}));

    QStringList menuTexts;
    for (QAction *a : devicesMenu()->actions())
        menuTexts << a->text();
    ASSERT_EQ(menuTexts.size(), 2);
    EXPECT_EQ(comboTexts(toolbarCombo()), menuTexts);
    EXPECT_EQ(comboTexts(chooserCombo()), menuTexts);

    chooserCombo()->setCurrentIndex(1);
    win->findChild<QPushButton *>("connectButton")->click();
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(menuChecks(), QList<bool>({false, true}));
    EXPECT_EQ(toolbarCombo()->currentIndex(), 1);

    devicesMenu()->actions().at(1)->trigger();
    EXPECT_EQ(menuChecks(), QList<bool>({false, true}));

    emit toolbarCombo()->activated(0);
    EXPECT_EQ(menuChecks(), QList<bool>({true, false}));
    EXPECT_EQ(chooserCombo()->currentIndex(), 0);
}

// Catches a chooser that shows no device chosen, whose Connect then does
// nothing.
TEST_F(Window, ChooserOffersTheFirstDevice)
{
    plug("PRE_A", "2");
    plug("PRE_B", "3");
    open();
    ASSERT_TRUE(waitUntil([&] { return page() == 1; }, 4000));
    EXPECT_EQ(chooserCombo()->currentIndex(), 0);
    win->findChild<QPushButton *>("connectButton")->click();
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(menuChecks(), QList<bool>({true, false}));
}

// Catches a last removal that waits for the settle before showing the
// no-device page, and a page that does not say what to do.
TEST_F(Window, LastDeviceGoneShowsTheNoDevicePageAtOnce)
{
    const int h = plug("GONE1", "2");
    open();
    ASSERT_TRUE(waitUntil([&] { return page() == 0; }, 4000));
    int pageAtRemoval = -1;
    QObject::connect(controller(), &KvmController::deviceRemoved, win.get(),
                     [&] { pageAtRemoval = page(); });
    g_bed->unplug(h);
    ASSERT_TRUE(waitUntil([&] { return pageAtRemoval != -1; }, 4000));
    EXPECT_EQ(pageAtRemoval, 2);
    auto *label = win->findChild<QLabel *>("noDeviceLabel");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "Please connect your Tovrin 3.0");
    // The label's white text is on screen, over the dark background.
    const QImage shot = label->grab().toImage();
    bool white = false;
    for (int y = 0; y < shot.height() && !white; ++y)
        for (int x = 0; x < shot.width() && !white; ++x)
            white = qGray(shot.pixel(x, y)) > 200;
    EXPECT_TRUE(white);
}

// Catches bars left visible in full screen, and a menu bar that stays hidden
// after full screen because "Show Menu" was unchecked meanwhile.
TEST_F(Window, FullScreenHidesMenuAndStatusBar)
{
    open();
    auto *fullScreen = win->findChild<QAction *>("toggleFullScreenAction");
    auto *showMenu = win->findChild<QAction *>("showMenuAction");
    EXPECT_EQ(fullScreen->text(), "Toggle Full Screen \tHost+F");
    EXPECT_EQ(showMenu->text(), "Show Menu \tHost+M");
    EXPECT_EQ(hint(),
              "Press Right Ctrl key or click Left Mouse button to control target computer.");

    fullScreen->setChecked(true);
    EXPECT_TRUE(win->isFullScreen());
    EXPECT_TRUE(win->menuBar()->isHidden());
    EXPECT_TRUE(win->statusBar()->isHidden());
    EXPECT_FALSE(win->findChild<QToolBar *>("toolBar")->isHidden());

    showMenu->setChecked(false);
    win->toggleFullScreen();
    EXPECT_FALSE(win->isFullScreen());
    EXPECT_FALSE(fullScreen->isChecked());
    EXPECT_FALSE(win->menuBar()->isHidden());
    EXPECT_FALSE(win->statusBar()->isHidden());
}

// Catches a form that drifts from the design: menu order and contents, action
// states and data, toolbar order, and images missing from the resources.
TEST_F(Window, FormMatchesTheDesign)
{
    open();
    EXPECT_EQ(win->windowTitle(), "Corvane Tovrin 3.0 Control Application");
    EXPECT_FALSE(win->windowIcon().isNull());
    EXPECT_TRUE(
        win->findChild<QWidget *>("centralWidget")->styleSheet().contains("qradialgradient"));

    QStringList menus;
    for (QAction *a : win->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, QStringList({"Fi&le", "Edit", "&View", "Tools", "Optio&ns", "Help"}));

    const auto names = [](const QWidget *w) {
        QStringList list;
        for (QAction *a : w->actions())
            list << (a->isSeparator() ? QString("|")
                     : a->menu()      ? a->menu()->objectName()
                                      : a->objectName());
        return list;
    };
    EXPECT_EQ(names(win->findChild<QMenu *>("menuFile")),
              QStringList({"exportImageAction", "|", "printAction", "printPreviewAction", "|",
                           "exitAction"}));
    EXPECT_EQ(names(win->findChild<QMenu *>("menuTools")),
              QStringList({"menuKeyboard", "menuDevices", "|", "reconnectRemoteUsbAction"}));
    EXPECT_EQ(names(win->findChild<QMenu *>("menuOptions")),
              QStringList({"genericMouseDeviceAction", "touchPenDeviceAction",
                           "touchTouchScreenDeviceAction", "showHostCursorAction",
                           "sendMouseButtonsViaTouchInterfaceAction", "|", "menuHost_key", "|",
                           "runConfigurationToolAction"}));
    QStringList keyboard;
    for (QAction *a : win->findChild<QMenu *>("menuKeyboard")->actions())
        keyboard << a->text();
    EXPECT_EQ(keyboard,
              QStringList({"Send Ctrl+Alt+Del \tHost+Del", "Send Alt+Tab \tHost+Tab",
                           "Send Alt+Shift+Tab \tHost+Shift+Tab", "Send GUI key \tHost+Win",
                           "Send Alt+Space \tHost+Alt+Space"}));
    EXPECT_TRUE(devicesMenu()->actions().isEmpty());

    QStringList toolbar = names(win->findChild<QToolBar *>("toolBar"));
    ASSERT_EQ(toolbar.size(), 5);
    toolbar.removeFirst(); // the device combo's action, hidden by default
    EXPECT_EQ(toolbar, QStringList({"sendCtrlAltDelAction", "saveToFileAction",
                                    "copyToClipboardAction", "printPanelAction"}));
    EXPECT_FALSE(toolbarCombo()->isVisible());
    for (const QString &name : toolbar)
        EXPECT_FALSE(win->findChild<QAction *>(name)->icon().isNull()) << name.toStdString();

    struct State
    {
        const char *name;
        bool checkable, checked, enabled;
        int data; // -1: none
    };
    const State states[] = {
        {"genericMouseDeviceAction", true, true, true, 255},
        {"touchPenDeviceAction", true, false, true, 0},
        {"touchTouchScreenDeviceAction", true, false, true, 1},
        {"showHostCursorAction", true, false, false, -1},
        {"sendMouseButtonsViaTouchInterfaceAction", true, false, false, -1},
        {"reconnectRemoteUsbAction", false, false, false, -1},
        {"hostKeyRightControlSelectAction", true, true, true, 228},
        {"hostKeyRightAltSelectAction", true, false, true, 230},
        {"hostKeyLeftControlSelectAction", true, false, true, 224},
        {"hostKeyLeftAltSelectAction", true, false, true, 226},
        {"alwaysShowDeviceListAction", true, false, true, -1},
        {"exitAction", false, false, true, -1},
    };
    for (const State &st : states) {
        auto *a = win->findChild<QAction *>(st.name);
        ASSERT_TRUE(a) << st.name;
        EXPECT_EQ(a->isCheckable(), st.checkable) << st.name;
        EXPECT_EQ(a->isChecked(), st.checked) << st.name;
        EXPECT_EQ(a->isEnabled(), st.enabled) << st.name;
        if (st.data >= 0) {
            EXPECT_EQ(a->data().toInt(), st.data) << st.name;
        }
        EXPECT_TRUE(a->shortcut().isEmpty()) << st.name;
    }

    win->findChild<QAction *>("alwaysShowDeviceListAction")->setChecked(true);
    EXPECT_TRUE(win->findChild<QToolBar *>("toolBar")->actions().first()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return toolbarCombo()->isVisible(); }, 2000));
}

// What the frame hand-off leaves behind, seen from the video thread. Global and
// captured by no lambda, so that nothing the test hands to the video thread
// needs Qt's connection lock (invisible to the thread sanitizer) to be seen.
struct HandOffWatch
{
    std::mutex mutex; // Protects kept.
    // The unscaled frame of the last hand-off: the one the window keeps.
    std::weak_ptr<KvmSample> kept;
    std::atomic<int> frames{0};
    // Written as a video thread ends: 1 while the window still keeps its
    // frame, 0 when the window had already let it go, -1 not yet.
    std::atomic<int> keptAtVideoEnd{-1};
};
HandOffWatch g_watch;

class VideoEndProbe : public QObject
{
public:
    ~VideoEndProbe() override
    {
        std::lock_guard<std::mutex> lock(g_watch.mutex);
        g_watch.keptAtVideoEnd = g_watch.kept.expired() ? 0 : 1;
    }
};

void watchHandOff(const KvmSamplePtr &, size_t &, size_t &, const KvmSamplePtr *original)
{
    if (original && *original) {
        std::lock_guard<std::mutex> lock(g_watch.mutex);
        g_watch.kept = *original;
    }
    ++g_watch.frames;
    // Once per video thread (a reopen starts a new one): an object of this
    // thread whose deferred deletion runs as the thread finishes, before
    // anyone waiting for the thread goes on.
    thread_local bool hooked = false;
    if (!hooked) {
        hooked = true;
        (new VideoEndProbe)->deleteLater();
    }
}

// Catches a window whose destructor lets go of what the frame hand-off uses
// (the form, the kept frame and its mutex) before the controller has joined
// the video thread, which may be inside a hand-off at that moment: the kept
// frame must still be there when the video thread ends. Several rounds at
// 60 fps, so that AddressSanitizer also sees closes that fall inside a
// hand-off.
TEST_F(Window, ClosingWhileFramesFlow)
{
    plug("FLOW1", "2");
    for (int round = 0; round < 5; ++round) {
        open();
        // Same receiver and kind as the window's own hand-off, so that it runs
        // right after it for every frame, the last one included.
        QObject::connect(controller(), &KvmController::frame, view(), &watchHandOff,
                         Qt::DirectConnection);
        QSignalSpy polled(controller(), &KvmController::inputScreenResolution);
        // The first poll reopens the device for the target's size; the video
        // thread after it is the one the close meets.
        ASSERT_TRUE(waitUntil([&] { return !polled.isEmpty(); }, 8000)) << "round " << round;
        const int before = g_watch.frames.load();
        ASSERT_TRUE(waitUntil([&] { return g_watch.frames.load() > before + 5; }, 8000))
            << "round " << round;
        g_watch.keptAtVideoEnd = -1;
        win.reset();
        EXPECT_EQ(g_watch.keptAtVideoEnd.load(), 1) << "round " << round;
    }
}

// Catches a driver that grants too few capture buffers ending the process from
// a worker thread (std::exit while the GUI runs) instead of through the main
// event loop with status 1, and an ending without a word to the user.
TEST_F(Window, TooFewCaptureBuffersEndTheEventLoopWithStatusOne)
{
    const int h = plug("FEW1", "2");
    g_bed->state(h)->maxBuffers.store(1);
    open();
    QString shown;
    QTimer answer;
    answer.setInterval(50);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *box = win->findChild<QMessageBox *>("fatalErrorBox");
        if (box && box->isVisible() && shown.isEmpty()) {
            shown = box->text();
            box->accept();
        }
    });
    answer.start();
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    const int status = QCoreApplication::exec();
    answer.stop();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(shown.contains("Velmo will close")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("video buffer")) << shown.toStdString();
    g_bed->state(h)->maxBuffers.store(0);
}

namespace {

using namespace windowtest;

// The reports of one kind and id the device received, as hex.
QStringList reports(int handle, vt::HidReportKind kind, uint8_t id)
{
    QStringList out;
    for (const vt::HidReportRecord &r : g_bed->hidReports(handle))
        if (r.kind == kind && !r.bytes.empty() && r.bytes[0] == id)
            out << QByteArray(reinterpret_cast<const char *>(r.bytes.data()), int(r.bytes.size()))
                       .toHex();
    return out;
}

QStringList keyboardReports(int handle)
{
    return reports(handle, vt::HidReportKind::Output, 1);
}

const QString kAHeld = QStringLiteral("010000040000000000");
const QString kNothingHeld = QStringLiteral("010000000000000000");

} // namespace

// Catches view signals that are not wired to the controller (nothing reaches
// the device), a status bar that does not follow grabbing, and Host+F that
// does not reach the window's full-screen switch.
TEST_F(Window, InputReachesTheDeviceAndTheStatusFollowsGrabbing)
{
    const int h = plug("KEYS1", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());

    tapKey(view(), kRightControl);
    ASSERT_TRUE(view()->isGrabbingActive());
    EXPECT_EQ(hint(), "Controlling target computer. Press Right Ctrl key to return to host.");
    tapKey(view(), kKeyA);
    EXPECT_TRUE(waitUntil(
        [&] {
            return keyboardReports(h) == QStringList{kAHeld, kNothingHeld};
        },
        5000))
        << keyboardReports(h).join(' ').toStdString();

    sendKey(view(), kRightControl, true);
    tapKey(view(), kKeyF);
    sendKey(view(), kRightControl, false);
    EXPECT_TRUE(win->isFullScreen());
    EXPECT_TRUE(view()->isGrabbingActive());

    tapKey(view(), kRightControl);
    EXPECT_FALSE(view()->isGrabbingActive());
    EXPECT_EQ(hint(),
              "Press Right Ctrl key or click Left Mouse button to control target computer.");
    EXPECT_EQ(keyboardReports(h).size(), 2) << "the host key or Host+F reached the target";
}

// Catches a key left pressed on the target when the viewer quits: the last
// report must let it go, and the controller must deliver it before its
// worker stops (a plain quit of the worker's loop drops what is queued).
TEST_F(Window, ClosingLetsGoOfHeldKeys)
{
    const int h = plug("QUIT1", "2");
    for (int round = 0; round < 3; ++round) {
        open();
        ASSERT_TRUE(waitForActiveDevice());
        tapKey(view(), kRightControl);
        const int before = keyboardReports(h).size();
        sendKey(view(), kKeyA, true);
        win.reset();
        const QStringList reports = keyboardReports(h).mid(before);
        EXPECT_EQ(reports, (QStringList{kAHeld, kNothingHeld})) << "round " << round;
    }
}

// Catches keys held on one device that stay pressed there when the user
// switches to another device (their releases would go to the new one).
TEST_F(Window, SwitchingDevicesLetsGoOfHeldKeysOnTheOldOne)
{
    const int first = plug("SWA1", "2");
    const int second = plug("SWB1", "3");
    open();
    ASSERT_TRUE(waitUntil([&] { return page() == 1; }, 5000));
    QSignalSpy selected(controller(), &KvmController::deviceSelected);
    win->activateDevice(0);
    ASSERT_TRUE(selected.wait(5000));
    const int active =
        selected.at(0).at(0).value<KvmDeviceInfo>().serial == "SWA1" ? first : second;
    const int other = active == first ? second : first;

    tapKey(view(), kRightControl);
    sendKey(view(), kKeyA, true);
    ASSERT_TRUE(waitUntil([&] { return keyboardReports(active) == QStringList{kAHeld}; }, 5000));
    win->activateDevice(1);
    ASSERT_TRUE(selected.wait(5000));
    EXPECT_TRUE(waitUntil(
        [&] {
            return keyboardReports(active) == QStringList{kAHeld, kNothingHeld};
        },
        5000))
        << keyboardReports(active).join(' ').toStdString();
    // The new device starts with nothing held, and the key's release finds
    // nothing to release on it: the first reports it gets are those of the
    // next key (F, 0x09), which travel behind anything the release sent.
    sendKey(view(), kKeyA, false);
    tapKey(view(), kKeyF);
    EXPECT_TRUE(waitUntil(
        [&] {
            return keyboardReports(other) ==
                   QStringList{QStringLiteral("010000090000000000"), kNothingHeld};
        },
        5000))
        << keyboardReports(other).join(' ').toStdString();
}

// Catches a mouse emulation choice that does not switch the view's pointer
// mode or does not tell the device the digitizer kind, and a host key choice
// that the view and the status bar do not follow.
TEST_F(Window, MouseEmulationAndHostKeyChoicesReachTheViewAndTheDevice)
{
    const int h = plug("EMU1", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    auto featureReports = [h] { return reports(h, vt::HidReportKind::Feature, 6); };

    // The device is also told again whenever it is (re)selected: look at the
    // last report.
    auto lastFeature = [&] {
        const QStringList all = featureReports();
        return all.isEmpty() ? QString() : all.last();
    };
    win->findChild<QAction *>("touchTouchScreenDeviceAction")->trigger();
    EXPECT_EQ(view()->mouseType(), Absolute);
    EXPECT_TRUE(win->findChild<QAction *>("showHostCursorAction")->isEnabled());
    EXPECT_TRUE(waitUntil([&] { return lastFeature() == "0601"; }, 5000));
    win->findChild<QAction *>("touchPenDeviceAction")->trigger();
    EXPECT_TRUE(waitUntil([&] { return lastFeature() == "0600"; }, 5000))
        << featureReports().join(' ').toStdString();
    win->findChild<QAction *>("genericMouseDeviceAction")->trigger();
    EXPECT_EQ(view()->mouseType(), Relative);
    EXPECT_FALSE(win->findChild<QAction *>("showHostCursorAction")->isEnabled());

    win->findChild<QAction *>("hostKeyLeftAltSelectAction")->trigger();
    EXPECT_EQ(view()->hostKey(), Hid::KEY_LeftAlt);
    EXPECT_EQ(hint(), "Press Left Alt key or click Left Mouse button to control target computer.");
    tapKey(view(), 64); // Left Alt, now the host key
    EXPECT_TRUE(view()->isGrabbingActive());
    EXPECT_TRUE(keyboardReports(h).isEmpty());
}

namespace {

// A second X client, as another program on the desk: its own window, which
// takes the input focus, and grabs that tell whether the viewer still holds
// the keyboard or the pointer.
class OtherClient
{
public:
    OtherClient() : m_c(xcb_connect(nullptr, nullptr))
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(m_c, m_window);
        xcb_flush(m_c);
    }
    ~OtherClient() { xcb_disconnect(m_c); }
    bool ok() const { return xcb_connection_has_error(m_c) == 0; }
    // As a person clicking back into a window: the X focus to `window`.
    void giveFocusTo(xcb_window_t window)
    {
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(m_c);
    }
    void takeFocus()
    {
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        xcb_flush(m_c);
    }
    // True when this client could grab (and then let go of) the keyboard and
    // the pointer: nobody else holds them.
    bool canGrabKeyboardAndPointer()
    {
        std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> kbd(
            xcb_grab_keyboard_reply(m_c,
                                    xcb_grab_keyboard(m_c, 1, m_window, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr),
            &std::free);
        std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> ptr(
            xcb_grab_pointer_reply(m_c,
                                   xcb_grab_pointer(m_c, 1, m_window, 0, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                                    XCB_CURRENT_TIME),
                                   nullptr),
            &std::free);
        xcb_ungrab_keyboard(m_c, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        return kbd && kbd->status == XCB_GRAB_STATUS_SUCCESS && ptr &&
               ptr->status == XCB_GRAB_STATUS_SUCCESS;
    }

private:
    xcb_connection_t *m_c;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
};

} // namespace

// Catches a grab kept while another window has the focus: the keys typed
// there would go nowhere, a key held when the focus went would stay held on
// the target, and the hint would still say the target is controlled. Control
// taken with the host key and with a click must end alike.
TEST_F(Window, AnotherWindowTakingTheFocusEndsTheGrab)
{
    const int h = plug("FOCUS1", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    const QString idle = QStringLiteral(
        "Press Right Ctrl key or click Left Mouse button to control target computer.");
    struct Case
    {
        const char *name;
        std::function<void()> take;
    };
    const Case cases[] = {
        {"host key", [&] { tapKey(view(), kRightControl); }},
        {"click",
         [&] {
             QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier,
                               view()->imageArea().center());
         }},
    };
    OtherClient other;
    ASSERT_TRUE(other.ok());
    for (const Case &c : cases) {
        other.giveFocusTo(xcb_window_t(win->winId()));
        win->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(win.get())) << c.name;
        view()->setFocus(Qt::OtherFocusReason);
        c.take();
        ASSERT_TRUE(view()->isGrabbingActive()) << c.name;
        const int before = keyboardReports(h).size();
        sendKey(view(), kKeyA, true);
        ASSERT_TRUE(
            waitUntil([&] { return keyboardReports(h).mid(before) == QStringList{kAHeld}; }, 5000))
            << c.name;

        other.takeFocus();
        EXPECT_TRUE(waitUntil([&] { return !view()->isGrabbingActive(); }, 5000)) << c.name;
        EXPECT_EQ(hint(), idle) << c.name;
        EXPECT_TRUE(waitUntil(
            [&] {
                return keyboardReports(h).mid(before) == QStringList{kAHeld, kNothingHeld};
            },
            5000))
            << c.name << ": " << keyboardReports(h).join(' ').toStdString();
        EXPECT_TRUE(other.canGrabKeyboardAndPointer()) << c.name << ": the viewer still grabs";
        sendKey(view(), kKeyA, false);
    }
}

// Catches a grab and a hint that outlive the device: the no-device page
// must not say the target is controlled.
TEST_F(Window, UnplugWhileGrabbedEndsTheGrab)
{
    const int h = plug("GRABGONE1", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    tapKey(view(), kRightControl);
    ASSERT_TRUE(view()->isGrabbingActive());
    g_bed->unplug(h);
    ASSERT_TRUE(waitUntil([&] { return page() == 2; }, 5000));
    EXPECT_FALSE(view()->isGrabbingActive());
    EXPECT_EQ(hint(),
              "Press Right Ctrl key or click Left Mouse button to control target computer.");
}

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

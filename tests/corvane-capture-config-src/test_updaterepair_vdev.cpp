// The updater window, through its widgets, against the virtual device: what
// a user sees and what the device receives.
#include <algorithm>
#include <csignal>
#include <functional>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "devicescanner.h"
#include "testfixtures.h"
#include "toolentry.h"
#include "updatetask.h"
#include "vdevfixture.h"

namespace {

struct Box
{
    QString title;
    QString text;
};

// Answers every message box the window opens (the static QMessageBox
// functions run their own event loop) and keeps what it said.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (!box || !box->isVisible() || m_answered.contains(box))
                    continue;
                m_answered.append(box);
                boxes.push_back({box->windowTitle(), box->text()});
                if (onBox)
                    onBox(box);
                // done(), not a click: the box of a disabled window is disabled.
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start(20);
    }
    std::vector<Box> boxes;
    std::function<void(QMessageBox *)> onBox;

private:
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_answered;
};

// The Qt debug lines of the run so far (the window's diagnostics).
QStringList g_debugLines;

void keepDebugLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_debugLines << text;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// Where a person looks at the window's main states.
void screenshot(QWidget *window, const char *name)
{
    QDir().mkpath(QStringLiteral(VELMO_SCREENSHOT_DIR));
    const QString path = QStringLiteral(VELMO_SCREENSHOT_DIR "/tool-%1.png").arg(name);
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

class WindowTest : public VirtualDeviceTest
{
protected:
    void SetUp() override
    {
        VirtualDeviceTest::SetUp();
        g_debugLines.clear();
        // The lines the tests look for are diagnostics, written only with
        // --verbose.
        tool::applyVerbosity({QStringLiteral("CorvaneCaptureConfig"), QStringLiteral("--verbose")});
        m_previousHandler = qInstallMessageHandler(keepDebugLine);
    }

    void TearDown() override
    {
        m_starts.reset();
        m_window.reset();
        qInstallMessageHandler(m_previousHandler);
        VirtualDeviceTest::TearDown();
    }

    // Devices without video, whose flash erases and programs quickly.
    int plugQuick(vt::DeviceSpec spec, const char *port)
    {
        spec.video = false;
        spec.port = port;
        spec.faults.eraseMs = 20;
        spec.faults.programUs = 100;
        return plug(spec);
    }

    // The window as main builds it, after its first scan has ended.
    UpdateRepair *open(const QStringList &options = {}, bool usbAvailable = true)
    {
        if (usbAvailable)
            startUsb();
        m_window = tool::createUpdateRepair(
            QStringList{QStringLiteral("CorvaneCaptureConfig")} + options, usbAvailable);
        m_starts =
            std::make_unique<QSignalSpy>(m_window->findChild<UpdateTask *>(), &UpdateTask::start);
        m_window->show();
        if (usbAvailable) {
            // Connected after the window's own slot, so it fires once the
            // window has handled the end of the scan.
            QSignalSpy complete(m_window->findChild<DeviceScanner *>(), &DeviceScanner::complete);
            EXPECT_TRUE(waitUntil([&] { return complete.size() > 0; }));
        }
        return m_window.get();
    }

    template <typename T> T *widget(const char *name) const
    {
        T *w = m_window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QTabWidget *tabs() const { return widget<QTabWidget>("tabWidget"); }
    QListWidget *list() const { return widget<QListWidget>("devicesList"); }
    QString label(const char *name) const { return widget<QLabel>(name)->text(); }
    // Whether a tab's page is usable whenever the tab widget is.
    bool pageEnabled(const char *name) const { return widget<QWidget>(name)->isEnabledTo(tabs()); }
    // The update button's handler, also where the user cannot reach it.
    void pressUpdate() { QMetaObject::invokeMethod(m_window.get(), "on_updateButton_clicked"); }

    // Selects a tab and waits for the request it starts to end.
    void showTab(const char *name)
    {
        tabs()->setCurrentWidget(widget<QWidget>(name));
        EXPECT_TRUE(waitUntil([&] { return tabs()->isEnabled(); }));
    }

    void clickAndWait(const char *button)
    {
        widget<QPushButton>(button)->click();
        EXPECT_TRUE(waitUntil([&] { return tabs()->isEnabled(); }));
    }

    QString packagePath()
    {
        const QString path = m_dir.filePath(QStringLiteral("tovrin3.fw"));
        m_package = fixtures::package("tovrin3");
        EXPECT_TRUE(fixtures::writeZip(path.toStdString(), m_package.members));
        return path;
    }

    std::vector<vt::VendorRequestRecord> requests(int handle, int bRequest) const
    {
        return requestsOf(m_bed->vendorRequests(handle), bRequest);
    }

    std::unique_ptr<UpdateRepair> m_window;
    std::unique_ptr<QSignalSpy> m_starts; // updates the window started
    QTemporaryDir m_dir;
    fixtures::Package m_package;
    QtMessageHandler m_previousHandler = nullptr;
};

struct RowCase
{
    const char *what;
    std::function<vt::DeviceSpec()> spec;
    const char *row;
    // Enabled: Settings tab, the three check boxes, User Modes tab.
    bool settings, aspect, performance, audio, userModes;
};

void PrintTo(const RowCase &c, std::ostream *os)
{
    *os << c.what;
}

class RowTest : public WindowTest, public ::testing::WithParamInterface<RowCase>
{
};

// Catches a wrong row format (ids not as four lower-case hex digits, fields
// swapped, the mode text missing or shown for a regular device), a row that
// is not made current when it is the only one, and tabs or boxes enabled by
// the wrong capability bit (a repair device must offer no settings).
TEST_P(RowTest, TextAndTabs)
{
    const RowCase &c = GetParam();
    plugQuick(c.spec(), "2");
    open();
    ASSERT_EQ(list()->count(), 1);
    EXPECT_EQ(list()->item(0)->text(), QString::fromUtf8(c.row));
    ASSERT_NE(list()->currentItem(), nullptr);
    ASSERT_TRUE(tabs()->isEnabled());
    EXPECT_EQ(pageEnabled("tabSettings"), c.settings);
    EXPECT_EQ(pageEnabled("tabUserMode"), c.userModes);
    if (c.settings) {
        EXPECT_EQ(widget<QCheckBox>("keepAspectRatioCheckBox")->isEnabled(), c.aspect);
        EXPECT_EQ(widget<QCheckBox>("performanceModeCheckBox")->isEnabled(), c.performance);
        EXPECT_EQ(widget<QCheckBox>("audioSelectorCheckBox")->isEnabled(), c.audio);
    }
    EXPECT_TRUE(pageEnabled("tabFirmware"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RowTest,
    ::testing::Values(RowCase{"regular Tovrin 3", vt::tovrin3Spec,
                              "Tovrin3 KVM (A1B2C3D4, 3.2.1) [2b77:3661]", true, false, true, false,
                              true},
                      RowCase{"empty product string",
                              [] {
                                  vt::DeviceSpec s = vt::tovrin3Spec();
                                  s.product.clear();
                                  return s;
                              },
                              " (A1B2C3D4, 3.2.1) [2b77:3661]", true, false, true, false, true},
                      RowCase{"Wressa 3 with the audio selector, firmware before user modes",
                              [] {
                                  vt::DeviceSpec s = vt::productSpec(0x2B77, 0x3621);
                                  s.firmwareVersion = "2.9.0";
                                  return s;
                              },
                              "Wressa3 Capture (A1B2C3D4, 2.9.0) [2b77:3621]", true, true, true,
                              true, false},
                      RowCase{"soft repair", [] { return vt::repairSpec(0x3660); },
                              "Tovrin3 Repair (A1B2C3D4, ) [2b77:3660] (Soft Repair Mode)", false,
                              false, false, false, false},
                      RowCase{"boot loader", vt::bootLoaderSpec,
                              "FX3 Boot Loader (FFFFFFFF, ) [04b4:00f3] (Hard Repair Mode)", false,
                              false, false, false, false}));

// Catches a window that vanishes while the flash goes on (a person may then
// unplug a half-flashed device), Escape taking the same way out, no word of
// why the close did nothing, and a program that never ends once asked to.
TEST_F(WindowTest, CloseRefusedWhileUpdating)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.holdAfterBlocks = 1;
    const int handle = plugQuick(spec, "2");
    BoxAnswerer answerer;
    open({QStringLiteral("-firmware"), packagePath()});
    auto *progress = widget<QProgressBar>("updateProgress");
    widget<QPushButton>("updateButton")->click();
    ASSERT_TRUE(waitUntil([&] { return m_bed->flashed(handle).fx3.size() > 0; }, 30000));

    EXPECT_FALSE(m_window->close());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &escape);
    QTest::qWait(50);
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(progress->text().contains(QStringLiteral("closes when the update has ended")))
        << progress->text().toStdString();
    screenshot(m_window.get(), "close-refused");

    vt::DeviceFaults release = m_bed->faults(handle);
    release.holdAfterBlocks = -1;
    m_bed->setFaults(handle, release);
    ASSERT_TRUE(waitUntil([&] { return !m_window->isVisible(); }, 60000));
    EXPECT_TRUE(answerer.boxes.empty());
    EXPECT_EQ(progress->text(), QStringLiteral("Update Completed"));
    EXPECT_EQ(m_bed->flashed(handle).fx3, m_package.fx3);
    EXPECT_EQ(m_bed->flashed(handle).edid, m_package.edid);
}

struct QuitCase
{
    const char *what;
    int signal;
    // Mid-FX3 with the flash held busy (the step cannot finish: only the
    // closing request goes out), or mid-FPGA while it programs.
    bool held;
};

void PrintTo(const QuitCase &c, std::ostream *os)
{
    *os << c.what;
}

class QuitSignalTest : public WindowTest, public ::testing::WithParamInterface<QuitCase>
{
};

// A logout sends SIGTERM. Catches a signal that ends the tool mid-flash with
// a flash session open (erased or half written), one that lets the update go
// on to the next step, a session closed twice, a message box nobody can
// answer, and a program that does not end once the session is closed.
TEST_P(QuitSignalTest, ClosesTheFlashSessionThenQuits)
{
    const QuitCase &c = GetParam();
    vt::DeviceSpec spec = vt::tovrin3Spec();
    if (c.held)
        spec.faults.holdAfterBlocks = 1;
    const int handle = plugQuick(spec, "2");
    if (!c.held) {
        vt::DeviceFaults slow = m_bed->faults(handle);
        slow.programUs = 2000; // a block takes as long as on a device
        m_bed->setFaults(handle, slow);
    }
    const QString path = m_dir.filePath(QStringLiteral("big.fw"));
    m_package = fixtures::package("tovrin3");
    m_package.members["tovrin3.bin"] = fixtures::pattern(256 * 4096, 5);
    ASSERT_TRUE(fixtures::writeZip(path.toStdString(), m_package.members));
    BoxAnswerer answerer;
    open({QStringLiteral("-firmware"), path});
    QuitSignals quitSignals;
    tool::routeQuitSignals(quitSignals, m_window.get());
    widget<QPushButton>("updateButton")->click();
    ASSERT_TRUE(waitUntil(
        [&] {
            const vt::FlashRecord f = m_bed->flashed(handle);
            return c.held ? !f.fx3.empty() : !f.fpga.empty();
        },
        30000));

    ASSERT_EQ(::kill(::getpid(), c.signal), 0);
    ASSERT_TRUE(waitUntil([&] { return !m_window->isVisible(); }, 30000)) << c.what;
    ASSERT_EQ(m_starts->size(), 1);
    EXPECT_TRUE(answerer.boxes.empty()) << c.what;
    const auto r = m_bed->vendorRequests(handle);
    // Every session that opened is closed once, and nothing starts after.
    EXPECT_EQ(requestsOf(r, 197).size(), 1u) << c.what;
    EXPECT_EQ(requestsOf(r, 199).size(), 1u) << c.what;
    EXPECT_EQ(requestsOf(r, 193).size(), c.held ? 0u : 1u) << c.what;
    EXPECT_EQ(requestsOf(r, 195).size(), c.held ? 0u : 1u) << c.what;
    EXPECT_TRUE(requestsOf(r, 207).empty()) << c.what;
    const vt::FlashRecord f = m_bed->flashed(handle);
    EXPECT_TRUE(f.fx3Complete) << c.what;
    if (!c.held) {
        EXPECT_TRUE(f.fpgaComplete) << c.what;
        EXPECT_LT(f.fpga.size(), m_package.members["tovrin3.bin"].size()) << c.what;
    }
    // The last window closed is what ends the program's event loop.
    const QWidgetList windows = QApplication::topLevelWidgets();
    EXPECT_TRUE(std::none_of(windows.begin(), windows.end(), [](const QWidget *w) {
        return w->isVisible();
    })) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuitSignalTest,
    ::testing::Values(QuitCase{"SIGTERM, FX3 held busy", SIGTERM, true},
                      QuitCase{"SIGHUP while the FPGA programs", SIGHUP, false},
                      QuitCase{"SIGINT while the FPGA programs", SIGINT, false}));

struct RefusedCase
{
    const char *what;
    // Writes the damaged package to path.
    std::function<void(const std::string &path)> write;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.what;
}

class RefusedPackageTest : public WindowTest, public ::testing::WithParamInterface<RefusedCase>
{
};

// A package refused before the first write never touched the device. Catches
// the red "Retry. Call Support." alarm for it, a box that does not say the
// device is as it was, and a progress bar left blank (a reset bar shows no
// text whatever its format).
TEST_P(RefusedPackageTest, DeviceUnchangedSaysSo)
{
    const RefusedCase &c = GetParam();
    const int handle = plugQuick(vt::tovrin3Spec(), "2");
    const QString path = m_dir.filePath(QStringLiteral("refused.fw"));
    c.write(path.toStdString());
    BoxAnswerer answerer;
    auto *window = open({QStringLiteral("-firmware"), path});
    answerer.onBox = [&](QMessageBox *box) {
        if (std::string(c.what) == "bad CRC") {
            screenshot(window, "package-refused");
            screenshot(box, "package-refused-box");
        }
    };
    widget<QPushButton>("updateButton")->click();
    ASSERT_TRUE(waitUntil([&] { return m_window->isEnabled(); }, 30000));
    ASSERT_EQ(answerer.boxes.size(), 1u) << c.what;
    EXPECT_EQ(answerer.boxes[0].title, QStringLiteral("Update Error"));
    EXPECT_TRUE(answerer.boxes[0].text.endsWith(QStringLiteral("\n\nThe device was not changed.")))
        << answerer.boxes[0].text.toStdString();
    EXPECT_EQ(widget<QProgressBar>("updateProgress")->text(), QStringLiteral("Update Error"));
    EXPECT_FALSE(widget<QLabel>("labelDoNotInterrupt")->isVisible());
    for (int request : {160, 193, 194, 195, 197, 198, 199, 207, 210, 212})
        EXPECT_TRUE(requests(handle, request).empty()) << c.what << ": request " << request;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPackageTest,
    ::testing::Values(RefusedCase{"not a zip",
                                  [](const std::string &path) {
                                      std::FILE *f = std::fopen(path.c_str(), "wb");
                                      std::fputs("not a firmware package", f);
                                      std::fclose(f);
                                  }},
                      RefusedCase{"missing file",
                                  [](const std::string &path) {
                                      fixtures::Package p = fixtures::package("tovrin3");
                                      p.members.erase("tovrin3.img");
                                      fixtures::writeZip(path, p.members);
                                  }},
                      RefusedCase{"another product",
                                  [](const std::string &path) {
                                      fixtures::writeZip(path,
                                                         fixtures::package("wressa3").members);
                                  }},
                      RefusedCase{"bad CRC", [](const std::string &path) {
                                      fixtures::Package p = fixtures::package("tovrin3");
                                      fixtures::writeZip(path, p.members, {"tovrin3.img"});
                                      fixtures::damageStoredMember(path,
                                                                   p.members.at("tovrin3.img"));
                                  }}));

// Catches an update that fails with LIBUSB_ERROR_BUSY because the 2 s status
// poll holds the device's interface at that moment: the update waits for it.
TEST_F(WindowTest, UpdateWaitsForStatusPollInFlight)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    const int handle = plugQuick(spec, "2");
    BoxAnswerer answerer;
    open({QStringLiteral("-firmware"), packagePath()});
    // Every transfer now takes long enough to catch the poll holding the
    // interface.
    vt::DeviceFaults slow = m_bed->faults(handle);
    slow.latencyUs = 1500 * 1000;
    m_bed->setFaults(handle, slow);
    const std::string driverLink =
        m_bed->root() + m_bed->sysPath(handle) + "/" + m_bed->sysName(handle) + ":1.0/driver";
    const auto claimed = [&] {
        char target[256] = {};
        return readlink(driverLink.c_str(), target, sizeof(target) - 1) > 0 &&
               std::string(target).find("/drivers/usbfs") != std::string::npos;
    };
    QMetaObject::invokeMethod(m_window.get(), "onInputStatusTimer");
    ASSERT_TRUE(waitUntil(claimed, 10000));
    widget<QPushButton>("updateButton")->click();
    slow.latencyUs = 150;
    m_bed->setFaults(handle, slow);

    ASSERT_TRUE(waitUntil([&] { return m_window->isEnabled(); }, 60000));
    EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().text.toStdString();
    EXPECT_EQ(widget<QProgressBar>("updateProgress")->text(), QStringLiteral("Update Completed"));
    EXPECT_EQ(m_bed->flashed(handle).fx3, m_package.fx3);
}

// Catches the status of the row selected before shown for the new one (a
// reply that arrives after the selection changed), and the pages of the row
// before left filled in.
TEST_F(WindowTest, SelectionShowsOnlyTheSelectedDevice)
{
    vt::DeviceSpec first = vt::tovrin3Spec();
    first.faults.signalMilliHz = 59940;
    const int a = plugQuick(first, "2");
    const int b = plugQuick(vt::bootLoaderSpec(), "4");
    m_bed->setSignal(a, 1920, 1080);
    open();
    ASSERT_EQ(list()->count(), 2);
    const auto rowOf = [&](int handle) {
        for (int i = 0; i < list()->count(); ++i) {
            const auto d = list()->item(i)->data(Qt::UserRole).value<DeviceDescription>();
            if (d.portPath == std::vector<uint8_t>{uint8_t(handle == a ? 2 : 4)})
                return i;
        }
        return -1;
    };
    list()->setCurrentRow(rowOf(a));
    showTab("tabUserMode");
    EXPECT_NE(widget<QSpinBox>("userMode1Width")->value(), 0);
    const QString status = QStringLiteral("HDMI 1920x1080p@59.94, RGB 4:4:4");
    ASSERT_TRUE(waitUntil([&] { return label("inputSignalLabel") == status; }, 15000));

    // A status request for the first device in flight, slowly, when the
    // boot loader row is selected.
    vt::DeviceFaults slow = m_bed->faults(a);
    slow.latencyUs = 800 * 1000;
    m_bed->setFaults(a, slow);
    QMetaObject::invokeMethod(m_window.get(), "onInputStatusTimer");
    list()->setCurrentRow(rowOf(b));
    EXPECT_EQ(widget<QSpinBox>("userMode1Width")->value(), 0);
    EXPECT_FALSE(widget<QGroupBox>("userMode1")->isChecked());
    EXPECT_FALSE(widget<QCheckBox>("performanceModeCheckBox")->isChecked());
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < 3000) {
        ASSERT_NE(label("inputSignalLabel"), status);
        QTest::qWait(20);
    }
}

// Catches a status that reads "request not supported" for a device that is
// gone, and a user-mode page that goes grey without a word of why.
TEST_F(WindowTest, GoneAndRefusedSayWhy)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.stallUserMode = 1;
    const int handle = plugQuick(spec, "2");
    open();
    showTab("tabUserMode");
    EXPECT_FALSE(pageEnabled("tabUserMode"));
    auto *why = widget<QLabel>("userModeErrorLabel");
    EXPECT_TRUE(why->isVisible());
    EXPECT_TRUE(why->text().startsWith(QStringLiteral("User mode 2 could not be read: ")))
        << why->text().toStdString();

    m_bed->unplug(handle);
    EXPECT_TRUE(waitUntil(
        [&] { return label("inputSignalLabel") == QStringLiteral("device disconnected"); }, 15000))
        << label("inputSignalLabel").toStdString();
}

// Catches a filter that is not applied to the scanned devices (the other
// device listed), one that drops the matching device, and a silent drop.
TEST_F(WindowTest, CommandLineFilterHidesTheOtherDevice)
{
    plugQuick(vt::tovrin3Spec(), "2");
    vt::DeviceSpec wanted = vt::tovrin3Spec();
    wanted.serial = "X";
    plugQuick(wanted, "4");
    plugQuick(vt::bootLoaderSpec(), "5");
    open({QStringLiteral("-pid"), QStringLiteral("3661"), QStringLiteral("-serial"),
          QStringLiteral("X")});
    ASSERT_EQ(list()->count(), 1);
    EXPECT_EQ(list()->item(0)->text(), QStringLiteral("Tovrin3 KVM (X, 3.2.1) [2b77:3661]"));
    EXPECT_EQ(g_debugLines.count(QStringLiteral("New device filterred out")), 2)
        << g_debugLines.join(QLatin1Char('\n')).toStdString();
    // The list of a window without a filter, for a person to look at.
    m_window.reset();
    open();
    EXPECT_EQ(list()->count(), 3);
    screenshot(m_window.get(), "list");
}

struct FlagsCase
{
    bool aspect, performance, audio;
    uint8_t recorded;
};

// Catches a settings read that does not tick the boxes from the device's byte
// (0x06 on a fresh device), a write that builds the byte from the wrong
// boxes or bits, a window left greyed out after either reply, and a status
// poll that does not start again after a request.
TEST_F(WindowTest, SettingsReadAndWritten)
{
    vt::DeviceSpec spec = vt::productSpec(0x2B77, 0x3621); // every setting offered
    const int handle = plugQuick(spec, "2");
    open();
    showTab("tabSettings");
    auto *aspect = widget<QCheckBox>("keepAspectRatioCheckBox");
    auto *performance = widget<QCheckBox>("performanceModeCheckBox");
    auto *audio = widget<QCheckBox>("audioSelectorCheckBox");
    EXPECT_EQ(requests(handle, 226).size(), 1u);
    EXPECT_TRUE(aspect->isChecked());
    EXPECT_TRUE(performance->isChecked());
    EXPECT_FALSE(audio->isChecked());
    // The status poll, stopped while the request ran, runs again.
    EXPECT_TRUE(waitUntil(
        [&] { return label("inputSignalLabel").startsWith(QStringLiteral("HDMI 1920x1080p@60")); },
        15000))
        << label("inputSignalLabel").toStdString();
    screenshot(m_window.get(), "settings");

    const FlagsCase cases[] = {
        {true, true, true, 0x16},   {false, false, true, 0x10},  {true, false, false, 0x02},
        {false, true, false, 0x04}, {false, false, false, 0x00},
    };
    for (const FlagsCase &c : cases) {
        aspect->setChecked(c.aspect);
        performance->setChecked(c.performance);
        audio->setChecked(c.audio);
        clickAndWait("updateSettingsButton");
        EXPECT_EQ(m_bed->settingsFlags(handle), c.recorded) << int(c.recorded);
        EXPECT_TRUE(pageEnabled("tabSettings"));
    }
}

// Catches modes read or written out of order or not one after another, a
// group box ticked from the wrong byte, and a sequence that stops early.
TEST_F(WindowTest, UserModesReadAndWrittenInSequence)
{
    const int handle = plugQuick(vt::tovrin3Spec(), "2");
    open();
    showTab("tabUserMode");
    const auto reads = requests(handle, 179);
    ASSERT_EQ(reads.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].setup.bmRequestType, 0xC0);
        EXPECT_EQ(reads[i].setup.wIndex, i);
    }
    // The device's modes: 1920x1080 and 1280x720 on, the third off.
    EXPECT_TRUE(widget<QGroupBox>("userMode1")->isChecked());
    EXPECT_EQ(widget<QSpinBox>("userMode1Width")->value(), 1920);
    EXPECT_EQ(widget<QSpinBox>("userMode1Height")->value(), 1080);
    EXPECT_TRUE(widget<QGroupBox>("userMode2")->isChecked());
    EXPECT_EQ(widget<QSpinBox>("userMode2Width")->value(), 1280);
    EXPECT_EQ(widget<QSpinBox>("userMode2Height")->value(), 720);
    EXPECT_FALSE(widget<QGroupBox>("userMode3")->isChecked());
    screenshot(m_window.get(), "usermodes");

    widget<QGroupBox>("userMode1")->setChecked(false);
    widget<QGroupBox>("userMode3")->setChecked(true);
    widget<QSpinBox>("userMode3Width")->setValue(800);
    widget<QSpinBox>("userMode3Height")->setValue(600);
    clickAndWait("updateUserModesButton");
    const auto all = requests(handle, 179);
    ASSERT_EQ(all.size(), 6u);
    const std::vector<std::vector<uint8_t>> written = {
        {0x80, 0x07, 0x38, 0x04, 0x01},
        {0x00, 0x05, 0xD0, 0x02, 0x00},
        {0x20, 0x03, 0x58, 0x02, 0x00},
    };
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[3 + i].setup.bmRequestType, 0x40);
        EXPECT_EQ(all[3 + i].setup.wIndex, i);
        EXPECT_EQ(all[3 + i].data, written[i]) << i;
    }
}

struct ModeErrorCase
{
    const char *what;
    bool store;
    std::size_t boxes;   // critical boxes shown
    bool userModesTab;   // enabled afterwards
    std::size_t written; // 179 OUT requests
};

void PrintTo(const ModeErrorCase &c, std::ostream *os)
{
    *os << c.what;
}

class ModeErrorTest : public WindowTest, public ::testing::WithParamInterface<ModeErrorCase>
{
};

// Mode 2 (index 1) is refused. Catches a sequence that goes on past the
// error, a read error that opens a box (only writes do), a window left
// greyed out, and a read error that leaves the tab usable.
TEST_P(ModeErrorTest, Mode1Refused)
{
    const ModeErrorCase &c = GetParam();
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.stallUserMode = 1;
    const int handle = plugQuick(spec, "2");
    BoxAnswerer answerer;
    open();
    if (c.store) {
        clickAndWait("updateUserModesButton");
    } else {
        tabs()->setCurrentWidget(widget<QWidget>("tabUserMode"));
        EXPECT_TRUE(waitUntil([&] { return tabs()->isEnabled(); }));
        EXPECT_TRUE(widget<QGroupBox>("userMode1")->isChecked());
        EXPECT_EQ(widget<QSpinBox>("userMode1Width")->value(), 1920);
    }
    const auto all = requests(handle, 179);
    ASSERT_EQ(all.size(), 2u) << c.what;
    EXPECT_EQ(all[1].setup.wIndex, 1);
    std::size_t written = 0;
    for (const auto &r : all)
        written += r.setup.bmRequestType == 0x40;
    EXPECT_EQ(written, c.written);
    ASSERT_EQ(answerer.boxes.size(), c.boxes);
    if (c.boxes) {
        EXPECT_EQ(answerer.boxes[0].title, QStringLiteral("Device Access Error"));
    }
    EXPECT_EQ(pageEnabled("tabUserMode"), c.userModesTab);
    EXPECT_TRUE(std::any_of(g_debugLines.begin(), g_debugLines.end(), [](const QString &l) {
        return l.startsWith(QStringLiteral("Setting/getting user mode error"));
    }));
}

INSTANTIATE_TEST_SUITE_P(Table, ModeErrorTest,
                         ::testing::Values(ModeErrorCase{"read", false, 0, false, 0},
                                           ModeErrorCase{"write", true, 1, true, 2}));

struct StatusCase
{
    const char *what;
    uint16_t width, height;
    uint32_t milliHz;
    bool refused; // the device stalls request 178
    const char *label;
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.what;
}

class StatusTest : public WindowTest, public ::testing::WithParamInterface<StatusCase>
{
};

// Catches a poll that does not run by itself, a refused request shown as
// "no signal" or left as it was, whole rates shown with decimals and
// fractional ones rounded, and the two text fields swapped.
TEST_P(StatusTest, Label)
{
    const StatusCase &c = GetParam();
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.signalMilliHz = c.milliHz;
    if (c.refused)
        spec.faults.stallRequest = 178;
    const int handle = plugQuick(spec, "2");
    m_bed->setSignal(handle, c.width, c.height);
    open();
    // Selected, not yet polled: no text of the scan's or another row's.
    EXPECT_EQ(label("inputSignalLabel"), QString());
    const QString expected = QString::fromUtf8(c.label);
    EXPECT_TRUE(waitUntil([&] { return label("inputSignalLabel") == expected; }, 15000))
        << c.what << ": " << label("inputSignalLabel").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, StatusTest,
                         ::testing::Values(StatusCase{"no signal", 0, 0, 60000, false, "no signal"},
                                           StatusCase{"refused", 1920, 1080, 60000, true,
                                                      "request not supported"},
                                           StatusCase{"59.94 Hz", 1920, 1080, 59940, false,
                                                      "HDMI 1920x1080p@59.94, RGB 4:4:4"},
                                           StatusCase{"60 Hz", 1280, 720, 60000, false,
                                                      "HDMI 1280x720p@60, RGB 4:4:4"}));

struct MissingCase
{
    const char *what;
    int devices;
    bool firmware;
    const char *text;
};

void PrintTo(const MissingCase &c, std::ostream *os)
{
    *os << c.what;
}

class MissingChoiceTest : public WindowTest, public ::testing::WithParamInterface<MissingCase>
{
};

// Catches an update started without a device or a file, the wrong warning,
// and a window left disabled or with its banner shown after the warning.
TEST_P(MissingChoiceTest, UpdateWarnsAndStartsNothing)
{
    const MissingCase &c = GetParam();
    std::vector<int> handles;
    const char *ports[] = {"2", "4"};
    for (int i = 0; i < c.devices; ++i)
        handles.push_back(plugQuick(vt::tovrin3Spec(), ports[i]));
    BoxAnswerer answerer;
    QStringList options;
    if (c.firmware)
        options << QStringLiteral("-firmware") << packagePath();
    open(options);
    // With no row the whole tab widget is disabled: the handler's own guard
    // is what is tested.
    EXPECT_EQ(tabs()->isEnabled(), c.devices == 1);
    pressUpdate();
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, QStringLiteral("Corvane Updater"));
    EXPECT_EQ(answerer.boxes[0].text, QString::fromUtf8(c.text));
    EXPECT_TRUE(m_window->isEnabled());
    EXPECT_FALSE(widget<QLabel>("labelDoNotInterrupt")->isVisible());
    EXPECT_FALSE(widget<QProgressBar>("updateProgress")->isVisible());
    EXPECT_EQ(m_starts->size(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingChoiceTest,
    ::testing::Values(MissingCase{"no row", 2, true, "Please select a device from the list"},
                      MissingCase{"no file", 1, false, "Please select the firmware file"}));

struct UpdateCase
{
    const char *what;
    std::function<vt::DeviceSpec()> spec;
    const char *screenshot; // nullptr: none
};

void PrintTo(const UpdateCase &c, std::ostream *os)
{
    *os << c.what;
}

class UpdateTest : public WindowTest, public ::testing::WithParamInterface<UpdateCase>
{
};

// Catches an update that does not reach the device or 100 %, a window that
// can be used while it runs (or stays disabled after), the red banner missing
// while it runs or left after a success, and "Update Completed" not shown.
TEST_P(UpdateTest, RunsToCompletion)
{
    const UpdateCase &c = GetParam();
    vt::DeviceSpec spec = c.spec();
    spec.faults.holdAfterBlocks = 1; // held mid-image until the window is checked
    const int handle = plugQuick(spec, "2");
    BoxAnswerer answerer;
    open({QStringLiteral("-firmware"), packagePath()});
    auto *progress = widget<QProgressBar>("updateProgress");
    auto *banner = widget<QLabel>("labelDoNotInterrupt");
    QSignalSpy values(progress, &QProgressBar::valueChanged);
    widget<QPushButton>("updateButton")->click();

    EXPECT_FALSE(m_window->isEnabled());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QStringLiteral("DO NOT INTERRUPT"));
    EXPECT_TRUE(progress->isVisible());
    ASSERT_TRUE(waitUntil([&] { return m_bed->flashed(handle).fx3.size() > 0; }, 30000));
    EXPECT_TRUE(waitUntil([&] { return progress->value() > 2; }));
    EXPECT_FALSE(m_window->isEnabled());
    if (c.screenshot)
        screenshot(m_window.get(), c.screenshot);
    vt::DeviceFaults release = m_bed->faults(handle);
    release.holdAfterBlocks = -1;
    m_bed->setFaults(handle, release);

    ASSERT_TRUE(waitUntil([&] { return m_window->isEnabled(); }, 60000));
    EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().title.toStdString() << ": "
                                        << answerer.boxes.front().text.toStdString();
    EXPECT_EQ(progress->value(), 100);
    EXPECT_EQ(progress->text(), QStringLiteral("Update Completed"));
    EXPECT_FALSE(banner->isVisible());
    EXPECT_TRUE(tabs()->isEnabled());
    ASSERT_FALSE(values.isEmpty());
    EXPECT_EQ(values.back().at(0).toInt(), 100);
    const vt::FlashRecord f = m_bed->flashed(handle);
    EXPECT_EQ(f.fx3, m_package.fx3);
    EXPECT_EQ(f.fpga, m_package.fpga);
    EXPECT_EQ(f.edid, m_package.edid);
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateTest,
                         ::testing::Values(UpdateCase{"regular", vt::tovrin3Spec, "updating"},
                                           UpdateCase{"boot loader repair", vt::bootLoaderSpec,
                                                      nullptr}));

struct AutoCase
{
    const char *what;
    bool secondMatches; // a repair identity of the product is plugged too
    bool starts;
};

void PrintTo(const AutoCase &c, std::ostream *os)
{
    *os << c.what;
}

class AutoUpdateTest : public WindowTest, public ::testing::WithParamInterface<AutoCase>
{
};

// Catches "-update" ignored when exactly one device matches, and an update
// started by itself when the user still has to choose between two.
TEST_P(AutoUpdateTest, StartsOnlyForOneDevice)
{
    const AutoCase &c = GetParam();
    vt::DeviceSpec wanted = vt::tovrin3Spec();
    wanted.serial = "X";
    const int handle = plugQuick(wanted, "2");
    plugQuick(vt::tovrin3Spec(), "3"); // another serial: filtered out
    if (c.secondMatches)
        plugQuick(vt::repairSpec(0x366F), "4");
    BoxAnswerer answerer;
    open({QStringLiteral("-pid"), QStringLiteral("3661"), QStringLiteral("-serial"),
          QStringLiteral("X"), QStringLiteral("-firmware"), packagePath(),
          QStringLiteral("-update")});
    EXPECT_EQ(list()->count(), c.secondMatches ? 2 : 1);
    auto *progress = widget<QProgressBar>("updateProgress");
    if (c.starts) {
        EXPECT_FALSE(m_window->isEnabled());
        ASSERT_TRUE(waitUntil([&] { return m_window->isEnabled(); }, 60000));
        EXPECT_EQ(progress->text(), QStringLiteral("Update Completed"));
        EXPECT_EQ(m_bed->flashed(handle).fx3, m_package.fx3);
    } else {
        // The decision falls when the scan ends, which open() waited for.
        EXPECT_EQ(m_starts->size(), 0);
        EXPECT_TRUE(m_window->isEnabled());
        EXPECT_FALSE(progress->isVisible());
    }
    EXPECT_TRUE(answerer.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AutoUpdateTest,
                         ::testing::Values(AutoCase{"one device", false, true},
                                           AutoCase{"two devices", true, false}));

// Catches an unplug that leaves the window disabled, claims "Update
// Completed", hides the banner, or shows no error box; and an error state
// that outlives the next good update (or ends before it).
TEST_F(WindowTest, UnplugDuringUpdate)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    spec.faults.holdAfterBlocks = 2;
    const int handle = plugQuick(spec, "2");
    BoxAnswerer answerer;
    auto *window = open({QStringLiteral("-firmware"), packagePath()});
    answerer.onBox = [&](QMessageBox *box) {
        screenshot(window, "error");
        screenshot(box, "error-box");
    };
    auto *progress = widget<QProgressBar>("updateProgress");
    auto *banner = widget<QLabel>("labelDoNotInterrupt");
    QStringList formats;
    QObject::connect(progress, &QProgressBar::valueChanged, [&] { formats << progress->format(); });
    widget<QPushButton>("updateButton")->click();
    ASSERT_TRUE(waitUntil([&] { return m_bed->flashed(handle).fx3.size() > 0; }, 30000));
    m_bed->unplug(handle);

    ASSERT_TRUE(waitUntil([&] { return m_window->isEnabled(); }, 60000));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, QStringLiteral("Update Error"));
    EXPECT_FALSE(answerer.boxes[0].text.isEmpty());
    EXPECT_EQ(progress->text(), QStringLiteral("Update Error"));
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QStringLiteral("Do not disconnect. Retry. Call Support."));
    EXPECT_FALSE(formats.contains(QStringLiteral("Update Completed")));
    EXPECT_EQ(m_starts->size(), 1);

    // Back again: a new row hides the progress bar but not the warning,
    // which goes only with an update that ends well.
    const int again = plugQuick(vt::tovrin3Spec(), "2");
    QSignalSpy scanned(m_window->findChild<DeviceScanner *>(), &DeviceScanner::complete);
    widget<QToolButton>("rescanDevicesButton")->click();
    ASSERT_TRUE(waitUntil([&] { return scanned.size() > 0; }));
    ASSERT_EQ(list()->count(), 1);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(banner->isVisible());
    widget<QPushButton>("updateButton")->click();
    ASSERT_TRUE(waitUntil([&] { return m_window->isEnabled(); }, 60000));
    EXPECT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(progress->text(), QStringLiteral("Update Completed"));
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(m_bed->flashed(again).fx3, m_package.fx3);
}

// The USB library did not come up. Catches a window that scans or polls
// anyway (libusb calls on no context), one that says nothing, and one that
// lists devices it cannot reach.
TEST_F(WindowTest, NoUsbLibrary)
{
    const int handle = plugQuick(vt::tovrin3Spec(), "2");
    BoxAnswerer answerer;
    open({}, false);
    QSignalSpy scans(m_window->findChild<DeviceScanner *>(), &DeviceScanner::scan);
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    EXPECT_EQ(answerer.boxes[0].title, QStringLiteral("USB Error"));
    widget<QToolButton>("rescanDevicesButton")->click();
    EXPECT_EQ(scans.size(), 0);
    EXPECT_EQ(list()->count(), 0);
    // With no row there is nothing to poll and nothing to update.
    EXPECT_FALSE(tabs()->isEnabled());
    pressUpdate();
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_EQ(answerer.boxes[1].text, QStringLiteral("Please select a device from the list"));
    EXPECT_TRUE(m_window->isEnabled());
    EXPECT_TRUE(m_bed->vendorRequests(handle).empty());
    EXPECT_EQ(m_bed->clients(handle), 0);
}

} // namespace

namespace {

// Catches a scanner error that is not shown, or that costs the devices the
// scanner could reach their rows.
TEST_F(WindowTest, ScanErrorIsShown)
{
    plugQuick(vt::tovrin3Spec(), "2");
    vt::DeviceSpec denied = vt::tovrin3Spec();
    denied.accessDenied = true;
    denied.serial = "D";
    plugQuick(denied, "4");
    BoxAnswerer answerer;
    answerer.onBox = [&](QMessageBox *box) {
        screenshot(m_window.get(), "device-refused");
        screenshot(box, "device-refused-box");
    };
    open();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].title, QStringLiteral("Device Scanning Error"));
    // The rights text, then which device and what helps.
    const QString &text = answerer.boxes[0].text;
    EXPECT_TRUE(text.startsWith(QStringLiteral(
        "Access Denied: Administrative privilegies are required to access the device\n\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Tovrin3 KVM, serial D on USB bus 3, port 4")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("unplug the device")));
    // Listed and marked rather than silently missing; nothing to poll on it.
    ASSERT_EQ(list()->count(), 2);
    const QString refusedRow = QStringLiteral("Tovrin3 KVM (D, ) [2b77:3661] (not accessible)");
    const int refused = list()->item(0)->text() == refusedRow ? 0 : 1;
    EXPECT_EQ(list()->item(refused)->text(), refusedRow);
    EXPECT_TRUE(list()->item(1 - refused)->text().contains(QStringLiteral("A1B2C3D4")));
    list()->setCurrentRow(refused);
    EXPECT_EQ(label("inputSignalLabel"), QStringLiteral("no access to the device"));
    EXPECT_FALSE(pageEnabled("tabSettings"));
}

// Catches a file dialog that does not start in the remembered folder, a
// chosen file that does not reach the field, the folder not remembered (or
// remembered as the file), and an update button that does not follow the
// field's text.
// A count that makes Qt's reader reserve gigabytes ended the tool with
// std::bad_alloc where it read the remembered folder. Catches that abort, a
// value still read from the refused file, and the file thrown away.
TEST_F(WindowTest, UnreadableSettingsAreKeptAside)
{
    const QString path = QSettings().fileName();
    const QByteArray bad = "[firmware]\npath=@Variant(\\0\\0\\0\\v\\x10\\0\\0\\0)\n";
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bad);
    }
    open();
    EXPECT_FALSE(QSettings().contains(QStringLiteral("firmware/path")));
    QFile aside(path + QStringLiteral(".unreadable"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), bad);
    aside.remove();
}

TEST_F(WindowTest, FirmwareFileChosenAndFolderRemembered)
{
    plugQuick(vt::tovrin3Spec(), "2");
    const QString start = m_dir.filePath(QStringLiteral("start"));
    const QString packages = m_dir.filePath(QStringLiteral("packages"));
    ASSERT_TRUE(QDir().mkpath(start) && QDir().mkpath(packages));
    const QString file = packages + QStringLiteral("/tovrin3.fw");
    ASSERT_TRUE(fixtures::writeZip(file.toStdString(), fixtures::package("tovrin3").members));
    QSettings().setValue(QStringLiteral("firmware/path"), start);

    open();
    auto *button = widget<QPushButton>("updateButton");
    auto *field = widget<QLineEdit>("firmwareLineEdit");
    EXPECT_TRUE(button->isEnabled()); // before any file is chosen
    field->setText(QStringLiteral("x"));
    field->clear();
    EXPECT_FALSE(button->isEnabled());

    QString title, directory;
    QStringList filters;
    QTimer poll;
    QElapsedTimer shown;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            if (!shown.isValid()) {
                shown.start();
                title = dialog->windowTitle();
                directory = dialog->directory().absolutePath();
                filters = dialog->nameFilters();
            }
            if (shown.elapsed() > 30000) {
                ADD_FAILURE() << "the file dialog did not take the file";
                poll.stop();
                dialog->reject();
                return;
            }
            // Typed as a user does: selectFile() leaves the name field alone
            // while it has the focus, which it may have by now.
            dialog->setDirectory(QFileInfo(file).absolutePath());
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(QFileInfo(file).fileName());
            if (dialog->selectedFiles() != QStringList{file})
                return; // the folder view is still loading: next round
            poll.stop();
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
    poll.start(20);
    widget<QToolButton>("firmwareSelectButton")->click();
    EXPECT_EQ(title, QStringLiteral("Select firmware update file"));
    EXPECT_EQ(directory, QDir(start).absolutePath());
    EXPECT_EQ(filters.value(0), QStringLiteral("Firmware files (*.fw)"));
    EXPECT_EQ(field->text(), file);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(QSettings().value(QStringLiteral("firmware/path")).toString(),
              QFileInfo(packages).canonicalFilePath());
    QSettings().remove(QStringLiteral("firmware/path"));
}

} // namespace

// Paste as keystrokes through the real main window against virtual Tovrin 3
// devices: what the device receives, what the target's screen then shows,
// and that Cancel, the question about untypable characters, a device that
// goes and a window that closes all end with nothing held on the target.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QStatusBar>
#include <QTest>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "pastetyper.h"
#include "vdev_test_main.h"
#include "vt_screen.h"
#include "window_test_fixture.h"

namespace {

using namespace windowtest;

// When the device took in each keyboard report (its usbfs submit times).
std::vector<vt::Clock::time_point> keyboardTimes(int handle)
{
    std::vector<vt::Clock::time_point> out;
    for (const vt::HidReportRecord &r : g_bed->hidReports(handle))
        if (r.kind == vt::HidReportKind::Output && !r.bytes.empty() && r.bytes[0] == 1)
            out.push_back(r.time);
    return out;
}

// The keyboard reports (id 1) the device received, as hex.
QStringList keyboardReports(int handle)
{
    QStringList out;
    for (const vt::HidReportRecord &r : g_bed->hidReports(handle))
        if (r.kind == vt::HidReportKind::Output && !r.bytes.empty() && r.bytes[0] == 1)
            out << QByteArray(reinterpret_cast<const char *>(r.bytes.data()), int(r.bytes.size()))
                       .toHex();
    return out;
}

// Lists compared as one line of text, which a failure then prints readably.
std::string str(const QStringList &reports)
{
    return reports.join(' ').toStdString();
}

const QString kUp = QStringLiteral("010000000000000000");
const QString kShift = QStringLiteral("010200000000000000");
// A report no paste sends (right GUI alone): sent through the controller after
// the fact, it marks the end of what came before it on the device's queue.
const QString kMarker = QStringLiteral("018000000000000000");

QString down(uint8_t usage, bool shift = false)
{
    return QString::asprintf("01%02x00%02x0000000000", shift ? 0x02 : 0x00, usage);
}

// A key typed: (Shift alone,) the key, nothing held.
QStringList typed(uint8_t usage, bool shift = false)
{
    QStringList r;
    if (shift)
        r << kShift;
    r << down(usage, shift) << kUp;
    return r;
}

// A key typed with modifiers held: the modifiers alone, then with the key,
// then nothing held.
QStringList typedWith(uint8_t modifiers, uint8_t usage)
{
    return QStringList() << QString::asprintf("01%02x00000000000000", modifiers)
                         << QString::asprintf("01%02x00%02x0000000000", modifiers, usage) << kUp;
}

class PasteWindow : public WindowTest
{
protected:
    // True once the window has a device in use ("Reconnect remote USB" is
    // enabled exactly then) and the controller has polled the target's size
    // at least once: the first poll reopens the device for that size, and
    // the window has no device for a moment then.
    bool waitForActiveDevice()
    {
        if (!waitUntil(
                [this] {
                    return win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled();
                },
                10000))
            return false;
        QSignalSpy polled(controller(), &KvmController::inputScreenResolution);
        return polled.wait(10000) &&
               waitUntil(
                   [this] {
                       return win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled();
                   },
                   10000);
    }
    KvmController *controller() const { return win->findChild<KvmController *>(); }
    PasteTyper *typer() const { return win->findChild<PasteTyper *>(); }
    QAction *pasteAction() const { return win->findChild<QAction *>("pasteAsKeystrokesAction"); }
    QProgressDialog *progress() const
    {
        auto *p = win->findChild<QProgressDialog *>("pasteProgress");
        return p && p->isVisible() ? p : nullptr;
    }
    QMessageBox *question() const
    {
        auto *b = win->findChild<QMessageBox *>("pasteUnsupportedBox");
        return b && b->isVisible() ? b : nullptr;
    }

    // What the device got from the `from`th keyboard report up to a marker
    // sent now, once the marker is there.
    QStringList reportsUpToMarker(int handle, int from = 0)
    {
        KvmKeyboardReport marker{};
        marker.rightGui = 1;
        emit controller()->sendKeyboardReport(marker);
        QStringList all;
        const bool seen = waitUntil(
            [&] {
                all = keyboardReports(handle).mid(from);
                return all.contains(kMarker);
            },
            10000);
        EXPECT_TRUE(seen) << all.join(' ').toStdString();
        return all.mid(0, all.indexOf(kMarker));
    }

    // The typed-text line of the target's screen, read from the window's
    // unscaled still image (Edit › Copy screen) with the virtual screen's
    // font: `count` cells, '?' for a cell that holds no glyph.
    std::string textOnScreen(int handle, int count)
    {
        win->findChild<QAction *>("copyImageToClipboardAction")->trigger();
        const QImage shot = QApplication::clipboard()->image();
        if (shot.isNull())
            return {};
        const vt::ScreenLayout l =
            vt::screenLayout(shot.width(), shot.height(), g_bed->state(handle)->signal.load());
        std::string out;
        for (int i = 0; i < count; ++i) {
            uint8_t rows[vt::kGlyphHeight] = {};
            for (int gy = 0; gy < vt::kGlyphHeight; ++gy)
                for (int gx = 0; gx < vt::kGlyphWidth; ++gx) {
                    const int x = l.textX + i * l.cellWidth + gx * l.unit + l.unit / 2;
                    const int y = l.textY + gy * l.unit + l.unit / 2;
                    if (!shot.rect().contains(x, y))
                        continue;
                    const QRgb p = shot.pixel(x, y);
                    if (qRed(p) + qGreen(p) + qBlue(p) > 3 * 160)
                        rows[gy] = uint8_t(rows[gy] | (0x10 >> gx));
                }
            const char c = vt::glyphChar(rows);
            out += c ? c : '?';
        }
        return out;
    }

    static std::string typedOnDevice(int handle)
    {
        const vt::SharedState *s = g_bed->state(handle);
        std::string text;
        for (uint32_t i = 0; i < s->textLength.load(); ++i)
            text += char(s->text[i].load());
        return text;
    }
};

} // namespace

// Catches a wrong or reordered report anywhere in a text with capitals,
// symbols, a CRLF line end and a tab; Host+V that does not paste or whose
// keys reach the target; a paste mixed with the user's grab (the view stays
// grabbed); and a view left believing the host key is held after Host+V (its
// release went to the progress dialog), which would swallow the user's next
// key as a host combination. The target's screen shows the text (the virtual
// screen draws no glyph for Enter and Tab).
TEST_F(PasteWindow, TypesTheClipboardTextExactlyAndTheTargetShowsIt)
{
    const int h = plug("PASTE1", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    const std::string before = typedOnDevice(h);
    QApplication::clipboard()->setText(QStringLiteral("Hi {5}!\r\n\tOK"));

    tapKey(view(), kRightControl);
    ASSERT_TRUE(view()->isGrabbingActive());
    sendKey(view(), kRightControl, true);
    tapKey(view(), kKeyV);
    ASSERT_TRUE(waitUntil([&] { return progress() != nullptr; }, 5000))
        << "Host+V did not start a paste";
    EXPECT_FALSE(view()->isGrabbingActive()) << "the paste leaves the grab on";
    // The user lets go of the host key while the dialog has the keyboard.
    sendKey(progress(), kRightControl, false);

    QStringList want;
    want << typed(0x0B, true) << typed(0x0C) << typed(0x2C)       // H i space
         << typed(0x2F, true) << typed(0x22) << typed(0x30, true) // { 5 }
         << typed(0x1E, true) << typed(0x28) << typed(0x2B)       // ! Enter Tab
         << typed(0x12, true) << typed(0x0E, true);               // O K
    ASSERT_TRUE(waitUntil([&] { return !typer()->isActive(); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return !progress(); }, 2000));
    EXPECT_EQ(str(reportsUpToMarker(h)), str(want));

    EXPECT_EQ(typedOnDevice(h), before + "Hi {5}!OK");
    const std::string shown = before + "Hi {5}!OK";
    std::string seen;
    EXPECT_TRUE(waitUntil(
        [&] {
            seen = textOnScreen(h, int(shown.size()));
            return seen == shown;
        },
        10000))
        << "the target's screen shows \"" << seen << "\"";

    // Control back to the target with a click: the next key is the user's.
    const int count = keyboardReports(h).size();
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, view()->rect().center());
    ASSERT_TRUE(view()->isGrabbingActive());
    tapKey(view(), kKeyA);
    EXPECT_TRUE(waitUntil([&] { return keyboardReports(h).mid(count) == typed(0x04); }, 5000))
        << keyboardReports(h).mid(count).join(' ').toStdString();
}

// Catches reports timed where they are made and then held up behind a
// capture re-open (the target's resolution changes twice during the paste):
// they reach the device late and back to back, and a target that polls its
// keyboard sees only the last state, losing characters; and reports that wait
// for the capture at all (the HID function closed and opened with it, while
// it needs no new mode). And a keyboard-menu command whose hold is kept
// before the re-open instead of at the device. Only lower bounds and the
// order of the device's own recorded times.
TEST_F(PasteWindow, ReportsKeepTheirPaceAtTheDeviceThroughReopens)
{
    const int h = plug("PASTE7", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    const std::string before = typedOnDevice(h);
    const int from = keyboardReports(h).size();
    const QString text =
        QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789 ABC "
                       "pack my box with five dozen liquor jugs");
    QApplication::clipboard()->setText(text);
    QSignalSpy reopened(controller(), &KvmController::deviceSelected);
    pasteAction()->trigger();
    ASSERT_TRUE(progress());
    // Two new capture modes while typing; each is picked up by the next
    // poll of the target's size and re-opens the capture. Where each re-open
    // lies, by the device's clock: from the last frame taken of the old
    // stream to the start of the new one.
    const vt::SharedState *state = g_bed->state(h);
    std::vector<std::pair<vt::Clock::time_point, vt::Clock::time_point>> reopens;
    const auto streamTimes = [state] {
        return std::make_pair(
            vt::Clock::time_point(std::chrono::nanoseconds(state->streamLastTakenNs.load())),
            vt::Clock::time_point(std::chrono::nanoseconds(state->streamStartedNs.load())));
    };
    g_bed->setSignal(h, 1280, 720, 0);
    ASSERT_TRUE(waitUntil([&] { return reopened.count() >= 1; }, 10000));
    reopens.push_back(streamTimes());
    g_bed->setSignal(h, 1920, 1080, 0);
    ASSERT_TRUE(waitUntil([&] { return reopened.count() >= 2; }, 10000));
    reopens.push_back(streamTimes());
    EXPECT_TRUE(typer()->isActive()) << "the paste ended before the re-opens: nothing measured";
    ASSERT_TRUE(waitUntil([&] { return !typer()->isActive(); }, 60000));
    reportsUpToMarker(h, from);
    EXPECT_EQ(typedOnDevice(h), before + text.toStdString());

    const std::vector<vt::Clock::time_point> times = keyboardTimes(h);
    const auto pace = std::chrono::milliseconds(typer()->interval());
    // The device's clock and ours tick alike; a millisecond for rounding.
    const auto tolerance = std::chrono::milliseconds(1);
    const int typedReports = keyboardReports(h).indexOf(kMarker, from) - from;
    ASSERT_GT(typedReports, text.size());
    using us = std::chrono::microseconds;
    for (int i = from + 1; i < from + typedReports; ++i)
        EXPECT_GE(std::chrono::duration_cast<us>(times[size_t(i)] - times[size_t(i - 1)]).count(),
                  std::chrono::duration_cast<us>(pace - tolerance).count())
            << "microseconds between reports " << i - 1 - from << " and " << i - from
            << " of the paste";
    // The reports went on while the capture re-opened: none of them waits
    // for a capture open.
    for (const auto &[lastFrame, started] : reopens) {
        ASSERT_LT(lastFrame, started);
        int during = 0;
        for (int i = from; i < from + typedReports; ++i)
            during += times[size_t(i)] > lastFrame && times[size_t(i)] < started;
        EXPECT_GE(during, 3) << "reports of the paste that reached the device in the "
                             << std::chrono::duration_cast<us>(started - lastFrame).count()
                             << " us its capture re-opened";
    }

    // A keyboard-menu command made while the capture re-opens: its press is
    // held at the device, not before the re-open.
    const int menuFrom = keyboardReports(h).size();
    const int64_t lastStop = state->streamStoppedNs.load();
    g_bed->setSignal(h, 1280, 720, 0);
    ASSERT_TRUE(waitUntil([&] { return state->streamStoppedNs.load() != lastStop; }, 10000));
    QAction *ctrlAltDel = nullptr;
    for (QAction *a : win->findChild<QMenu *>("menuKeyboard")->actions())
        if (a->text().startsWith(QLatin1String("Send Ctrl+Alt+Del")))
            ctrlAltDel = a;
    ASSERT_TRUE(ctrlAltDel);
    ctrlAltDel->trigger();
    const QStringList menu = reportsUpToMarker(h, menuFrom);
    ASSERT_EQ(str(menu), str({QStringLiteral("0105004c0000000000"), kUp}));
    const std::vector<vt::Clock::time_point> menuTimes = keyboardTimes(h);
    EXPECT_GE(std::chrono::duration_cast<us>(menuTimes[size_t(menuFrom) + 1] -
                                             menuTimes[size_t(menuFrom)])
                  .count(),
              50000)
        << "microseconds the press was held";
}

// Catches a Cancel that does not stop the typing, or that leaves the key of
// the moment held on the target. Cancel is clicked right after a report
// that holds a key (Shift and A), so the release must come from the stop.
TEST_F(PasteWindow, CancelStopsTypingWithNothingHeld)
{
    const int h = plug("PASTE2", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    QApplication::clipboard()->setText(QString(200, QLatin1Char('A')));
    pasteAction()->trigger();
    ASSERT_TRUE(progress());
    const int cancelAfter = 3 * 5 + 2; // the sixth A's press
    int emitted = 0;
    QObject::connect(typer(), &PasteTyper::keyboardReport, progress(), [&] {
        if (++emitted == cancelAfter)
            progress()->findChild<QPushButton *>()->click();
    });
    ASSERT_TRUE(waitUntil([&] { return !typer()->isActive(); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return !progress(); }, 2000));

    QStringList want;
    for (int i = 0; i < 6; ++i)
        want << typed(0x04, true);
    want.removeLast(); // the sixth A is cancelled while held ...
    want << kUp;       // ... and let go by the stop
    EXPECT_EQ(str(reportsUpToMarker(h)), str(want));
}

// Catches a question that is skipped or that does not list each untypable
// character once and visibly, a "Skip" that does not type the rest, and a
// "Stop" that types anything at all.
TEST_F(PasteWindow, UntypableCharactersAreNamedBeforeAnythingIsSent)
{
    const int h = plug("PASTE3", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    struct Case
    {
        const char *button;
        QStringList sent;
    };
    const Case cases[] = {
        {"pasteStopButton", {}},
        {"pasteSkipButton", QStringList() << typed(0x04, true) << typed(0x2B) << typed(0x05)},
    };
    for (const Case &c : cases) {
        const int count = keyboardReports(h).size();
        // A, é, tab, b, €, é
        QApplication::clipboard()->setText(QString::fromUtf8("A\xc3\xa9\tb\xe2\x82\xac\xc3\xa9"));
        pasteAction()->trigger();
        ASSERT_TRUE(waitUntil([&] { return question() != nullptr; }, 5000)) << c.button;
        EXPECT_FALSE(progress()) << "typing started before the answer";
        const QString text = question()->text();
        EXPECT_EQ(text.count(QString::fromUtf8("\xc3\xa9 (U+00E9)")), 1) << text.toStdString();
        EXPECT_EQ(text.count(QString::fromUtf8("\xe2\x82\xac (U+20AC)")), 1) << text.toStdString();
        question()->findChild<QPushButton *>(c.button)->click();
        ASSERT_TRUE(waitUntil([&] { return !typer()->isActive() && !progress(); }, 20000));
        EXPECT_EQ(str(reportsUpToMarker(h, count)), str(c.sent)) << c.button;
    }
}

// Catches typing that goes on after the device is switched (the rest of the
// text would land on the other target, and the key of the moment stay held
// on the first). The switch comes right after a report that holds a key.
TEST_F(PasteWindow, SwitchingDevicesStopsTypingWithNothingHeld)
{
    const int first = plug("PASTE_A", "2");
    const int second = plug("PASTE_B", "3");
    open();
    // The chooser shows once both devices are listed.
    ASSERT_TRUE(
        waitUntil([&] { return win->findChild<QStackedLayout *>()->currentIndex() == 1; }, 5000));
    QSignalSpy selected(controller(), &KvmController::deviceSelected);
    win->activateDevice(0);
    ASSERT_TRUE(selected.wait(10000));
    const int active =
        selected.at(0).at(0).value<KvmDeviceInfo>().serial == "PASTE_A" ? first : second;
    const int other = active == first ? second : first;
    const std::string otherSerial = active == first ? "PASTE_B" : "PASTE_A";
    ASSERT_TRUE(waitForActiveDevice());

    QApplication::clipboard()->setText(QString(100, QLatin1Char('b')));
    pasteAction()->trigger();
    ASSERT_TRUE(progress());
    bool switchNow = false;
    int emitted = 0;
    QObject::connect(typer(), &PasteTyper::keyboardReport, progress(), [&] {
        if (++emitted == 5) { // the third b's press
            switchNow = true;
            // Slowed down so that the switch, made from the test's own loop
            // as a user's would be, finds the key held.
            typer()->setInterval(1000);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return switchNow; }, 20000));
    win->activateDevice(1);
    EXPECT_FALSE(typer()->isActive());
    EXPECT_TRUE(waitUntil([&] { return !progress(); }, 2000));
    EXPECT_TRUE(waitUntil(
        [&] { return selected.last().at(0).value<KvmDeviceInfo>().serial == otherSerial; }, 10000));

    QStringList want;
    for (int i = 0; i < 3; ++i)
        want << typed(0x05);
    want.removeLast();
    want << kUp;
    // The old device is no longer the controller's: no marker reaches it.
    EXPECT_TRUE(waitUntil([&] { return keyboardReports(active) == want; }, 10000))
        << str(keyboardReports(active));
    EXPECT_EQ(str(reportsUpToMarker(other)), "") << "the paste went on on the new device";
}

// Catches typing that goes on after the device is unplugged: the progress
// dialog would stay up, and the rest of the text would go to whatever device
// the window activates next. The text takes over a minute to type, far
// beyond the wait for the stop.
TEST_F(PasteWindow, UnpluggingTheDeviceStopsTyping)
{
    const int h = plug("PASTE6", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    QApplication::clipboard()->setText(QString(2000, QLatin1Char('d')));
    pasteAction()->trigger();
    ASSERT_TRUE(progress());
    ASSERT_TRUE(waitUntil([&] { return keyboardReports(h).size() >= 4; }, 10000));
    g_bed->unplug(h);
    EXPECT_TRUE(waitUntil([&] { return !typer()->isActive(); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return !progress(); }, 2000));
}

// Catches a window that closes (or is destroyed, as when the program quits)
// with a key of the paste held on the target: the last report the device gets
// is the release, delivered before the controller's worker stops.
TEST_F(PasteWindow, ClosingOrQuittingWhileTypingLeavesNothingHeld)
{
    const int h = plug("PASTE4", "2");
    for (const bool closeFirst : {true, false}) {
        open();
        ASSERT_TRUE(waitForActiveDevice());
        const int count = keyboardReports(h).size();
        QApplication::clipboard()->setText(QString(100, QLatin1Char('c')));
        pasteAction()->trigger();
        ASSERT_TRUE(progress());
        bool held = false;
        int emitted = 0;
        QObject::connect(typer(), &PasteTyper::keyboardReport, typer(), [&] {
            if (++emitted == 3) { // the second c's press
                held = true;
                // Time enough to get out of the typer and end the window.
                typer()->setInterval(1000);
            }
        });
        ASSERT_TRUE(waitUntil([&] { return held; }, 20000));
        if (closeFirst) {
            win->close();
            EXPECT_FALSE(typer()->isActive()) << "typing goes on in a closed window";
        }
        win.reset();
        QStringList got;
        EXPECT_TRUE(waitUntil(
            [&] {
                got = keyboardReports(h).mid(count);
                return got.size() >= 4;
            },
            5000));
        QStringList want = typed(0x06);
        want << down(0x06) << kUp;
        EXPECT_EQ(str(got), str(want)) << (closeFirst ? "close" : "destroy");
    }
}

// Catches a paste typed with the US positions on a German target (z and y
// swapped, @ as AltGr+Q, ä, é through the dead acute, € as AltGr+E, ß), AltGr
// sent as another modifier or after its key, a setting or a menu that does
// not show the layout in use, a choice from the menu that is not kept, and a
// `us` target that no longer names what it cannot type.
TEST_F(PasteWindow, TypesInTheTargetsLayout)
{
    struct Forget
    {
        ~Forget()
        {
            QSettings(QStringLiteral("The Corvane Company Inc"), QStringLiteral("Velmo"))
                .remove(QStringLiteral("paste/layout"));
        }
    } forget;
    QSettings settings(QStringLiteral("The Corvane Company Inc"), QStringLiteral("Velmo"));
    settings.setValue(QStringLiteral("paste/layout"), QStringLiteral("de"));
    settings.sync();
    const QString line = QString::fromUtf8("zy@\xc3\xa4\xc3\xa9\xe2\x82\xac\xc3\x9f");

    const int h = plug("PASTE7", "2");
    open();
    ASSERT_TRUE(waitForActiveDevice());
    auto *menu = win->findChild<QMenu *>("pasteLayoutMenu");
    ASSERT_TRUE(menu);
    emit menu->aboutToShow();
    QAction *checked = nullptr;
    for (QAction *a : menu->actions())
        if (a->isChecked())
            checked = a;
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->data().toString(), QStringLiteral("de"));
    EXPECT_TRUE(checked->text().contains(QStringLiteral("German")))
        << checked->text().toStdString();

    QApplication::clipboard()->setText(line);
    pasteAction()->trigger();
    EXPECT_FALSE(question()) << question()->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !typer()->isActive() && !progress(); }, 20000));
    QStringList want;
    want << typed(0x1c) << typed(0x1d) << typedWith(0x40, 0x14) // z y @
         << typed(0x34) << typed(0x2e) << typed(0x08)           // ä, dead acute e
         << typedWith(0x40, 0x08) << typed(0x2d);               // € ß
    EXPECT_EQ(str(reportsUpToMarker(h)), str(want));

    // The built-in US map from the menu, kept for the next start.
    for (QAction *a : menu->actions())
        if (a->objectName() == QLatin1String("pasteLayoutAction") && a->data().toString().isEmpty())
            a->trigger();
    settings.sync();
    EXPECT_EQ(settings.value(QStringLiteral("paste/layout"), QStringLiteral("unset")).toString(),
              QString());

    // `us` from the store: the same line names what a US layout lacks.
    win.reset();
    settings.setValue(QStringLiteral("paste/layout"), QStringLiteral("us"));
    settings.sync();
    open();
    ASSERT_TRUE(waitForActiveDevice());
    const int count = keyboardReports(h).size();
    QApplication::clipboard()->setText(line);
    pasteAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return question() != nullptr; }, 5000));
    const QString text = question()->text();
    for (const char *c :
         {"\xc3\xa4 (U+00E4)", "\xc3\xa9 (U+00E9)", "\xe2\x82\xac (U+20AC)", "\xc3\x9f (U+00DF)"})
        EXPECT_EQ(text.count(QString::fromUtf8(c)), 1) << c << ": " << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("(U+007A)"))) << text.toStdString();
    question()->findChild<QPushButton *>("pasteStopButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !typer()->isActive() && !progress(); }, 20000));
    EXPECT_EQ(str(reportsUpToMarker(h, count)), "");
}

// Catches a paste offered with no device to type on, and an empty clipboard
// that starts a paste (or does so without a word).
TEST_F(PasteWindow, NoDeviceOrNoTextTypesNothing)
{
    open();
    EXPECT_FALSE(pasteAction()->isEnabled());
    const int h = plug("PASTE5", "2");
    ASSERT_TRUE(waitForActiveDevice());
    EXPECT_TRUE(pasteAction()->isEnabled());
    EXPECT_EQ(pasteAction()->text(), "&Paste Text as Keystrokes \tHost+V");

    QApplication::clipboard()->clear();
    pasteAction()->trigger();
    EXPECT_FALSE(typer()->isActive());
    EXPECT_FALSE(progress());
    EXPECT_EQ(win->statusBar()->currentMessage(), "The clipboard holds no text to type.");
    EXPECT_EQ(str(reportsUpToMarker(h)), "");
}

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

// The live stream status against virtual Tovrin 3 devices: the view's "No
// signal" and "Video stalled" states and their clearing, and the active
// device's serial, the capture mode and frames shown per second in the
// status bar.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>

#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "vdev_test_main.h"
#include "vt_screen.h"
#include "window_test_fixture.h"

namespace {

using windowtest::near;

// What is drawn on the black view: how many pixels are not black, where they
// lie and how many of them have the given colour.
struct Ink
{
    int lit = 0;
    int matching = 0;
    QRect box;
};

Ink inkOf(const QImage &shot, vt::Rgb colour)
{
    Ink ink;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QRgb p = shot.pixel(x, y);
            if (std::max({qRed(p), qGreen(p), qBlue(p)}) <= 60)
                continue;
            ++ink.lit;
            ink.box |= QRect(x, y, 1, 1);
            if (near(p, colour, 60))
                ++ink.matching;
        }
    }
    return ink;
}

void saveScreenshot(QWidget *w, const QString &name)
{
    QDir out(QStringLiteral(VELMO_SCREENSHOT_DIR));
    ASSERT_TRUE(out.mkpath("."));
    const QImage shot = w->grab().toImage();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    EXPECT_TRUE(shot.save(out.filePath(QStringLiteral("velmo-status-%1.png").arg(name))))
        << name.toStdString();
}

// The frame rate the status bar shows, -1 when it shows none.
int shownRate(const QLabel *label)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(\\d+) fps$")).match(label->text());
    return label->isVisible() && m.hasMatch() ? m.captured(1).toInt() : -1;
}

class StreamStatus : public WindowTest
{
protected:
    QLabel *serialLabel() const { return win->findChild<QLabel *>("activeSerial"); }
    QLabel *captureLabel() const { return win->findChild<QLabel *>("captureFormat"); }
    QLabel *rateLabel() const { return win->findChild<QLabel *>("framesShown"); }

    // The status bar's right-hand side as a person reads it: the visible
    // labels left to right, one space apart ("A · 1920x1080 @ 60 Hz · 60 fps").
    QString statusLine() const
    {
        QList<QLabel *> shown;
        for (QLabel *l : win->statusBar()->findChildren<QLabel *>())
            if (l->isVisible() && l->objectName() != QLatin1String("hostKeyHint") &&
                !l->text().isEmpty())
                shown << l;
        std::sort(shown.begin(), shown.end(), [this](const QLabel *a, const QLabel *b) {
            return a->mapTo(win.get(), QPoint()).x() < b->mapTo(win.get(), QPoint()).x();
        });
        QStringList texts;
        for (const QLabel *l : shown)
            texts << l->text();
        return texts.join(QLatin1Char(' '));
    }

    bool streaming() const
    {
        return view()->streamState() == KvmWidget::StreamState::Streaming && showsTargetScreen();
    }
};

} // namespace

// --- The capture mode's text ---------------------------------------------------------

struct FormatCase
{
    const char *name;
    QSize size;
    double rate;
    const char *text;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

class CaptureFormatText : public testing::TestWithParam<FormatCase>
{
};

// Catches a television rate rounded to the whole number (59.94 shown as 60),
// trailing zeros ("60.000 Hz"), and a rate or size made up where the device
// gave none.
TEST_P(CaptureFormatText, ShowsTheDevicesMode)
{
    const FormatCase &c = GetParam();
    EXPECT_EQ(capture_format_text(c.size, c.rate).toStdString(), std::string(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CaptureFormatText,
    testing::Values(
        FormatCase{"Whole", QSize(1920, 1080), 60.0, "1920x1080 @ 60 Hz"},
        FormatCase{"Ntsc60", QSize(1280, 720), 60000.0 / 1001.0, "1280x720 @ 59.94 Hz"},
        FormatCase{"Ntsc30", QSize(1920, 1080), 30000.0 / 1001.0, "1920x1080 @ 29.97 Hz"},
        FormatCase{"Film", QSize(3840, 2160), 24000.0 / 1001.0, "3840x2160 @ 23.976 Hz"},
        FormatCase{"NoRate", QSize(640, 480), 0.0, "640x480"},
        FormatCase{"NoSize", QSize(), 60.0, ""}),
    [](const testing::TestParamInfo<FormatCase> &p) { return std::string(p.param.name); });

// --- Signal lost, frames stopped --------------------------------------------------------

struct LossCase
{
    const char *name;
    std::function<void(int)> lose;
    std::function<void(int)> restore;
    KvmWidget::StreamState state;
    const char *text;
    vt::Rgb colour; // of the text
    bool modeShown; // the status bar keeps the capture mode meanwhile
};

void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.name;
}

class StreamLoss : public StreamStatus, public testing::WithParamInterface<LossCase>
{
};

// Catches a view that stays black (or frozen) instead of saying why nothing
// moves, a state told from the wrong cause (a 0x0 report taken for a stall or
// the reverse), a stall declared before a second without frames, text that is
// not drawn or not centred, a status bar that keeps a mode and a rate for a
// signal that is gone, and a state that does not clear by itself when the
// frames come back.
TEST_P(StreamLoss, ShowsTheStateAndClearsWhenFramesReturn)
{
    const LossCase &c = GetParam();
    const int h = plug(std::string("LOSS") + c.name, "2");
    open();
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return captureLabel()->isVisible(); }, 5000));
    EXPECT_EQ(captureLabel()->text(), QStringLiteral("1920x1080 @ 60 Hz"));

    QElapsedTimer lost;
    lost.start();
    c.lose(h);
    ASSERT_TRUE(waitUntil([&] { return view()->streamState() == c.state; }, 10000))
        << "state " << int(view()->streamState());
    if (c.state == KvmWidget::StreamState::Stalled) {
        EXPECT_GE(lost.elapsed(), 900);
    }
    EXPECT_EQ(KvmWidget::streamStateText(c.state), QString::fromUtf8(c.text));

    const QImage shot = view()->grab().toImage();
    const Ink ink = inkOf(shot, c.colour);
    // Text, not a picture: a little ink, most of it in the state's colour,
    // around the middle of the view.
    EXPECT_GT(ink.lit, 40);
    EXPECT_LT(ink.lit, shot.width() * shot.height() / 10);
    EXPECT_GT(ink.matching, ink.lit / 2);
    EXPECT_LT(std::abs(ink.box.center().x() - shot.width() / 2), shot.width() / 10);
    EXPECT_LT(std::abs(ink.box.center().y() - shot.height() / 2), shot.height() / 10);

    const QString serial = QStringLiteral("LOSS") + QString::fromUtf8(c.name);
    if (c.modeShown) {
        EXPECT_EQ(captureLabel()->text(), QStringLiteral("1920x1080 @ 60 Hz"));
        EXPECT_EQ(shownRate(rateLabel()), 0);
        EXPECT_EQ(statusLine(),
                  serial + QString::fromUtf8(" \u00b7 1920x1080 @ 60 Hz \u00b7 0 fps"));
    } else {
        EXPECT_TRUE(waitUntil([&] { return !captureLabel()->isVisible(); }, 2000));
        EXPECT_FALSE(rateLabel()->isVisible());
        // Still driving that device: its serial stays, alone.
        EXPECT_EQ(statusLine(), serial);
    }
    saveScreenshot(win.get(), QString::fromUtf8(c.name).toLower());

    c.restore(h);
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 10000))
        << "state " << int(view()->streamState());
    EXPECT_TRUE(waitUntil([&] { return shownRate(rateLabel()) > 0; }, 5000))
        << rateLabel()->text().toStdString();
    EXPECT_EQ(captureLabel()->text(), QStringLiteral("1920x1080 @ 60 Hz"));
}

INSTANTIATE_TEST_SUITE_P(Losses, StreamLoss,
                         testing::Values(LossCase{"NoSignal",
                                                  [](int h) { g_bed->setSignal(h, 0, 0); },
                                                  [](int h) { g_bed->setSignal(h, 1920, 1080); },
                                                  KvmWidget::StreamState::NoSignal,
                                                  "No signal",
                                                  {0xf0, 0xf0, 0xf0},
                                                  false},
                                         LossCase{"Stalled",
                                                  [](int h) { g_bed->state(h)->noFrames.store(1); },
                                                  [](int h) { g_bed->state(h)->noFrames.store(0); },
                                                  KvmWidget::StreamState::Stalled,
                                                  "Video stalled",
                                                  {0xff, 0xc1, 0x07},
                                                  true}),
                         [](const testing::TestParamInfo<LossCase> &p) {
                             return std::string(p.param.name);
                         });

// --- The status bar while streaming ------------------------------------------------------

struct ModeCase
{
    const char *name;
    uint16_t width;
    uint16_t height;
    const char *text;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatusBarMode : public StreamStatus, public testing::WithParamInterface<ModeCase>
{
};

// Catches a status bar that shows a mode or a rate with no device, no serial
// for the active device or one in the wrong place (it comes first, then the
// mode, then the rate, a dot between each), a serial left behind when the
// device goes, the
// requested instead of the device's mode (the reopen at the target's size
// not followed), a fractional rate rounded, no frames counted while they are
// shown, and a mode left behind by an unplugged device.
TEST_P(StatusBarMode, ShowsTheCaptureModeAndTheFramesShown)
{
    const ModeCase &c = GetParam();
    open();
    EXPECT_FALSE(captureLabel()->isVisible());
    EXPECT_FALSE(rateLabel()->isVisible());
    EXPECT_FALSE(serialLabel()->isVisible());
    EXPECT_EQ(statusLine(), QString());

    vt::DeviceSpec spec;
    spec.serial = std::string("MODE") + c.name;
    spec.profile = vt::VideoProfile::BroadcastRates;
    const int h = plug(spec);
    g_bed->setSignal(h, c.width, c.height);
    ASSERT_TRUE(waitUntil(
        [&] {
            return captureLabel()->isVisible() &&
                   captureLabel()->text() == QString::fromUtf8(c.text) &&
                   shownRate(rateLabel()) > 0 && streaming();
        },
        15000))
        << captureLabel()->text().toStdString() << " / " << rateLabel()->text().toStdString();
    EXPECT_EQ(serialLabel()->text().toStdString(), *spec.serial);
    const QRegularExpression line(
        QStringLiteral("^%1 \u00b7 %2 \u00b7 [1-9]\\d* fps$")
            .arg(QRegularExpression::escape(QString::fromStdString(*spec.serial)),
                 QRegularExpression::escape(QString::fromUtf8(c.text))));
    EXPECT_TRUE(line.match(statusLine()).hasMatch()) << statusLine().toStdString();
    saveScreenshot(win.get(), QStringLiteral("streaming-%1").arg(c.name));

    g_bed->unplug(h);
    EXPECT_TRUE(waitUntil(
        [&] {
            return !captureLabel()->isVisible() && !rateLabel()->isVisible() &&
                   !serialLabel()->isVisible();
        },
        5000))
        << statusLine().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, StatusBarMode,
                         testing::Values(ModeCase{"1080p60", 1920, 1080, "1920x1080 @ 60 Hz"},
                                         ModeCase{"720p5994", 1280, 720, "1280x720 @ 59.94 Hz"}),
                         [](const testing::TestParamInfo<ModeCase> &p) {
                             return std::string(p.param.name);
                         });

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

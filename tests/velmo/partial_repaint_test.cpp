// The view enlarged strongly while the target's picture changes a few rows at
// a time (its frame counter, typed text): the view repaints only the rows a
// frame changed, and what the screen then shows must be, byte for byte, the
// whole conversion of the frame at the view's size. A repainted range that
// misses output rows the scaler changed leaves stale lines beside text (a
// BIOS screen shown full screen on a large monitor).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "qt_test_support.h"
#include "vdev_test_main.h"
#include "vt_screen.h"
#include "vt_state.h"
#include "whole_conversion.h"
#include "window_test_fixture.h"

namespace {

// The smallest mode the virtual node offers: the strongest enlargement that
// fits a screen.
constexpr int kWidth = 640, kHeight = 480;

using windowtest::kRightControl;
using windowtest::tapKey;

// Whether two RGB32 pictures hold the same colours in `r` (the X server
// leaves the unused byte as it likes).
bool sameColours(const QImage &a, const QImage &b, const QRect &r)
{
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const auto *p = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *q = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x)
            if ((p[x] & 0xffffff) != (q[x] & 0xffffff))
                return false;
    }
    return true;
}

class PartialRepaint : public WindowTest
{
protected:
    std::string typedOnDevice(int h) const
    {
        const vt::SharedState *s = g_bed->state(h);
        std::string text;
        const uint32_t length = std::min<uint32_t>(s->textLength.load(), vt::kTextCapacity);
        for (uint32_t i = 0; i < length; ++i)
            text.push_back(char(s->text[i].load()));
        return text;
    }

    // The picture as the X server has it: what the view last painted,
    // partial repaints included (QWidget::grab() would paint it afresh).
    QImage onScreen() const
    {
        const QRect area = view()->imageArea();
        const QPoint at = view()->mapTo(win.get(), area.topLeft());
        return QGuiApplication::primaryScreen()
            ->grabWindow(win->winId(), at.x(), at.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // The counter the shot's frame shows, read from the middle rows of each
    // digit (a stale row at a glyph's edge must not hide which frame it is):
    // compared with the glyphs of frames that show one digit in every place.
    static std::optional<uint32_t> counterShown(const QImage &shot, WholeConversion &whole)
    {
        const vt::ScreenLayout l = vt::screenLayout(kWidth, kHeight, whole.signal());
        const double sx = double(shot.width()) / kWidth, sy = double(shot.height()) / kHeight;
        const int top = int((l.counterY + 2 * l.unit) * sy);
        const int bottom = int((l.counterY + (vt::kGlyphHeight - 2) * l.unit) * sy);
        std::array<int, vt::kCounterDigits> digit;
        digit.fill(-1);
        for (uint32_t d = 0; d < 10; ++d) {
            const QImage same = whole.frame(d * 11111111u, shot.size());
            for (int i = 0; i < vt::kCounterDigits; ++i) {
                const int left = int((l.counterX + i * l.cellWidth) * sx);
                const int right =
                    int((l.counterX + i * l.cellWidth + vt::kGlyphWidth * l.unit) * sx);
                if (sameColours(shot, same, QRect(left, top, right - left, bottom - top)))
                    digit[std::size_t(i)] = int(d);
            }
        }
        uint32_t value = 0;
        for (int d : digit) {
            if (d < 0)
                return std::nullopt;
            value = value * 10 + uint32_t(d);
        }
        return value;
    }

    // Rows of the view on screen that differ from the whole conversion of
    // the frame it shows (colour channels, byte for byte); -1 when the
    // counter cannot be read (frames still scaled for another size).
    int rowsOffTheWholeConversion(int h, QString &why)
    {
        const QImage shot = onScreen();
        WholeConversion whole(*g_bed->state(h), kWidth, kHeight, false);
        const std::optional<uint32_t> counter = counterShown(shot, whole);
        if (!counter) {
            why = QStringLiteral("no frame counter read");
            return -1;
        }
        const QImage want = whole.frame(*counter, shot.size());
        int off = 0, first = -1, last = -1;
        for (int y = 0; y < want.height(); ++y) {
            if (!sameColours(shot, want, QRect(0, y, want.width(), 1))) {
                ++off;
                last = y;
                first = first < 0 ? y : first;
            }
        }
        why = QStringLiteral("frame %1: %2 rows off, %3..%4")
                  .arg(*counter)
                  .arg(off)
                  .arg(first)
                  .arg(last);
        return off;
    }

    // Opens the window on a device showing the target at kWidth x kHeight,
    // with the view controlling it, so typed keys reach the target.
    int openControlling(const char *serial)
    {
        vt::DeviceSpec spec;
        spec.serial = serial;
        const int h = plug(spec);
        g_bed->setSignal(h, kWidth, kHeight);
        open();
        EXPECT_TRUE(waitUntil(
            [&] { return view()->streamState() == KvmWidget::StreamState::Streaming; }, 20000));
        // The first poll of the target's resolution re-opens the device for
        // its mode, and the window has no device for a moment then.
        QSignalSpy polled(win->findChild<KvmController *>(), &KvmController::inputScreenResolution);
        EXPECT_TRUE(polled.wait(10000));
        EXPECT_TRUE(waitUntil(
            [&] { return win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled(); },
            10000));
        tapKey(view(), kRightControl);
        EXPECT_TRUE(view()->isGrabbingActive());
        m_chrome = win->size() - view()->size();
        return h;
    }

    // Shows the picture `factor` times its captured size, types a few
    // letters on the target and compares what the view then shows with the
    // whole conversion. The changed rows reach the screen put straight from
    // the frame's memory, unless `painted` (the X server takes no shared
    // memory from the viewer): then through Qt's painting.
    void typeAndCompare(int h, double factor, bool painted = false)
    {
        const QSize size(int(kWidth * factor), int(kHeight * factor));
        ASSERT_LE(size.height() + m_chrome.height(),
                  QGuiApplication::primaryScreen()->size().height())
            << "the X server's screen is too small for " << factor << "x";
        win->resize(size + m_chrome);
        win->move(0, 0);
        ASSERT_TRUE(waitUntil([&] { return view()->imageArea().size() == size; }, 20000))
            << factor << "x";
        // The first frames at this size are painted whole; the typed text
        // then changes a few rows of the frames that follow.
        const std::size_t before = typedOnDevice(h).size();
        const uint64_t putBefore = view()->framesPutDirectly();
        for (int i = 0; i < 3; ++i)
            tapKey(view(), kLetters[m_typed++ % kLetters.size()]);
        ASSERT_TRUE(waitUntil([&] { return typedOnDevice(h).size() == before + 3; }, 10000))
            << factor << "x: \"" << typedOnDevice(h) << "\" typed";

        // Frames already on their way may still show the text half typed
        // (a strongly enlarged frame takes long on a loaded machine); rows a
        // repaint left stale stay so.
        QString why;
        EXPECT_TRUE(waitUntil([&] { return rowsOffTheWholeConversion(h, why) == 0; }, 60000))
            << factor << "x: " << why.toStdString();
        if (painted)
            EXPECT_EQ(view()->framesPutDirectly(), 0u) << factor << "x";
        else
            EXPECT_GT(view()->framesPutDirectly(), putBefore) << factor << "x";
    }

private:
    // X keycodes of q w e r t y u i o p.
    static constexpr std::array<quint32, 10> kLetters{24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
    QSize m_chrome;
    std::size_t m_typed = 0;
};

// Catches a repainted range widened by a fixed number of rows: enlarged
// nearly six times, libyuv's filter lets a changed source row reach output
// rows further out, and those keep the older frame until the next full
// repaint. A whole factor (4x) is scaled unfiltered, blocks of one pixel each.
TEST_F(PartialRepaint, ChangedRowsShowTheWholeConversionWhenEnlarged)
{
    const int h = openControlling("REPAINT1");
    for (const double factor : {4.0, 4.7, 5.9}) {
        typeAndCompare(h, factor);
        if (HasFatalFailure())
            return;
    }
}

// At capture size the frames are made in the buffers of earlier ones,
// refreshing only the changed rows; whoever lets go of a frame last gives its
// buffer back: the video thread, or the GUI thread from a paint or as the
// window closes. Run under ThreadSanitizer too, with a resolution change (the
// capture re-opens) and a scaled size on the way.
TEST_F(PartialRepaint, ChangedRowsShowTheWholeConversionAtCaptureSize)
{
    const int h = openControlling("REPAINT2");
    typeAndCompare(h, 1.0);
    g_bed->setSignal(h, 1280, 720);
    EXPECT_TRUE(waitUntil(
        [&] {
            const QSize shown = view()->imageArea().size();
            return std::abs(shown.width() * 9 - shown.height() * 16) < 32;
        },
        20000));
    g_bed->setSignal(h, kWidth, kHeight);
    typeAndCompare(h, 1.0);
    typeAndCompare(h, 2.0);
    typeAndCompare(h, 1.0);
}

// Without the X server's shared memory (a display on another machine, or
// Qt's QT_X11_NO_MITSHM) every frame is painted through Qt, rows as whole.
TEST_F(PartialRepaint, ChangedRowsArePaintedWithoutSharedMemory)
{
    qputenv("QT_X11_NO_MITSHM", "1");
    const int h = openControlling("REPAINT3");
    qunsetenv("QT_X11_NO_MITSHM");
    typeAndCompare(h, 1.0, true);
    typeAndCompare(h, 4.7, true);
}

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

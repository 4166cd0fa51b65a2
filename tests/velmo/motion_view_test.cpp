// The view on a picture that changes everywhere (a video on the target): the
// frame it paints must be the whole captured frame converted and scaled, at
// every size, not a mix of rows from older frames that a refresh in a
// recycled buffer kept. The view is read with QWidget::grab(), which paints
// that frame afresh; what partial repaints leave on the X server is the
// partial repaint test's.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "vdev_test_main.h"
#include "vt_screen.h"
#include "vt_state.h"
#include "whole_conversion.h"
#include "window_test_fixture.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;

// Rows of `shot` that are not `want`: more than 1 % of their pixels off by
// more than `tolerance` in a channel; counts up to `enough` only. `skip` (the
// frame counter, whose digits the search below does not pin down) is left out.
int rowsOff(const QImage &shot, const QImage &want, const QRect &skip, int enough,
            int tolerance = 24)
{
    int off = 0;
    for (int y = 0; y < want.height() && off < enough; ++y) {
        const auto *a = reinterpret_cast<const uint8_t *>(shot.constScanLine(y));
        const auto *b = reinterpret_cast<const uint8_t *>(want.constScanLine(y));
        int bad = 0;
        for (int x = 0; x < want.width(); ++x) {
            if (skip.contains(x, y))
                continue;
            for (int c = 0; c < 3; ++c) {
                if (std::abs(a[4 * x + c] - b[4 * x + c]) > tolerance) {
                    ++bad;
                    break;
                }
            }
        }
        off += bad * 100 > want.width();
    }
    return off;
}

class MotionView : public WindowTest
{
protected:
    // The rows of the view that match no frame of the moving picture (the
    // best of one whole period of its motion), at the view's present size.
    int rowsOffTheBestFrame(int h, bool motion = true)
    {
        const QRect area = view()->imageArea();
        const QImage shot =
            view()->grab().toImage().copy(area).convertToFormat(QImage::Format_RGB32);
        const vt::ScreenLayout l = vt::screenLayout(kWidth, kHeight, g_bed->state(h)->signal);
        const double sx = double(area.width()) / kWidth, sy = double(area.height()) / kHeight;
        const QRect counter(int(l.counterX * sx) - 2, int(l.counterY * sy) - 2,
                            int(vt::kCounterDigits * l.cellWidth * sx) + 4,
                            int(l.cellHeight * sy) + 4);
        WholeConversion whole(*g_bed->state(h), kWidth, kHeight, motion);
        // The desktop's picture is the same at every count but the counter's.
        const uint32_t period = motion ? uint32_t(vt::kMotionPeriodX / vt::kMotionStepX) *
                                             uint32_t(vt::kMotionPeriodY / vt::kMotionStepY)
                                       : 1;
        int best = area.height() + 1;
        for (uint32_t c = 0; c < period && best > 0; ++c)
            best = std::min(best, rowsOff(shot, whole.frame(c, area.size()), counter, best));
        return best;
    }
};

// Catches rows of the painted frame left from an older frame or converted
// from the wrong rows of the captured one (a refresh that skips rows which
// did change, or a scaled band joined at the wrong place), at the captured
// size and scaled down by whole and by uneven steps.
TEST_F(MotionView, ShowsTheWholeConvertedFrameAtEverySize)
{
    vt::DeviceSpec spec;
    spec.serial = "MOTION01";
    spec.motion = true;
    const int h = plug(spec);
    g_bed->setSignal(h, kWidth, kHeight);
    open();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view()->streamState() == KvmWidget::StreamState::Streaming; }, 20000));

    const QSize chrome = win->size() - view()->size();
    for (const QSize size : {QSize(1280, 720), QSize(960, 540), QSize(640, 360), QSize(800, 450)}) {
        win->resize(size + chrome);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view()->imageArea().size() == size; }, 20000))
            << size.width() << "x" << size.height();
        // Frames still scaled for the old size may come first; the view must
        // settle on the whole conversion.
        int off = -1;
        (void)QTest::qWaitFor([&] { return (off = rowsOffTheBestFrame(h)) == 0; }, 10000);
        EXPECT_EQ(off, 0) << size.width() << "x" << size.height();
    }
}

// Catches a scaled view of a desktop, made by converting and scaling again
// only the rows that changed since an earlier frame, that keeps rows of that
// frame or of the size before: the target's typed text changes at each size,
// and the view must show the whole conversion of the frame with the text as
// it is now.
TEST_F(MotionView, ShowsTheWholeDesktopAtEverySizeAsTheTextChanges)
{
    vt::DeviceSpec spec;
    spec.serial = "DESKTOP1";
    const int h = plug(spec);
    g_bed->setSignal(h, kWidth, kHeight);
    open();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view()->streamState() == KvmWidget::StreamState::Streaming; }, 20000));

    vt::SharedState &state = *g_bed->state(h);
    // As the device model types: the characters first, then the length, then
    // the generation that tells the frame generator to draw them.
    auto type = [&state](const std::string &text) {
        const uint32_t at = state.textLength.load();
        for (size_t i = 0; i < text.size() && at + i < vt::kTextCapacity; ++i)
            state.text[at + i].store(uint8_t(text[i]));
        state.textLength.store(std::min<uint32_t>(at + uint32_t(text.size()), vt::kTextCapacity));
        state.hidGeneration.fetch_add(1);
    };
    const QSize chrome = win->size() - view()->size();
    for (const QSize size : {QSize(960, 540), QSize(640, 360), QSize(800, 450), QSize(1280, 720)}) {
        win->resize(size + chrome);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view()->imageArea().size() == size; }, 20000))
            << size.width() << "x" << size.height();
        int off = -1;
        (void)QTest::qWaitFor([&] { return (off = rowsOffTheBestFrame(h, false)) == 0; }, 10000);
        EXPECT_EQ(off, 0) << size.width() << "x" << size.height();
        // Twice: the second change is made in the buffers of a frame
        // already shown at this size.
        for (const char *text : {"the quick brown fox ", "jumps over the lazy dog "}) {
            type(text);
            (void)QTest::qWaitFor([&] { return (off = rowsOffTheBestFrame(h, false)) == 0; },
                                  10000);
            EXPECT_EQ(off, 0) << size.width() << "x" << size.height() << " " << text;
            // And it stays so: every later frame is made in a buffer that
            // held some earlier one, before the change or after it.
            for (int look = 0; look < 6; ++look) {
                const uint64_t produced = state.framesProduced.load();
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return state.framesProduced.load() >= produced + 2; }, 10000));
                EXPECT_EQ(rowsOffTheBestFrame(h, false), 0)
                    << size.width() << "x" << size.height() << " " << text << " look " << look;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

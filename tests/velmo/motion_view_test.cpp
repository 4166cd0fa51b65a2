// The view on a picture that changes everywhere (a video on the target): what
// it shows must be the whole captured frame converted and scaled, at every
// size, not a mix of rows from older frames that a partial repaint kept.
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
    int rowsOffTheBestFrame(int h)
    {
        const QRect area = view()->imageArea();
        const QImage shot =
            view()->grab().toImage().copy(area).convertToFormat(QImage::Format_RGB32);
        const vt::ScreenLayout l = vt::screenLayout(kWidth, kHeight, g_bed->state(h)->signal);
        const double sx = double(area.width()) / kWidth, sy = double(area.height()) / kHeight;
        const QRect counter(int(l.counterX * sx) - 2, int(l.counterY * sy) - 2,
                            int(vt::kCounterDigits * l.cellWidth * sx) + 4,
                            int(l.cellHeight * sy) + 4);
        WholeConversion whole(*g_bed->state(h), kWidth, kHeight, true);
        const uint32_t period = uint32_t(vt::kMotionPeriodX / vt::kMotionStepX) *
                                uint32_t(vt::kMotionPeriodY / vt::kMotionStepY);
        int best = area.height() + 1;
        for (uint32_t c = 0; c < period && best > 0; ++c)
            best = std::min(best, rowsOff(shot, whole.frame(c, area.size()), counter, best));
        return best;
    }
};

// Catches rows of the view left from an older frame or converted from the
// wrong rows of the captured one (a partial repaint that skips rows which did
// change, or a scaled band joined at the wrong place), at the captured size
// and scaled down by whole and by uneven steps.
TEST_F(MotionView, ShowsTheWholeConvertedFrameAtEverySize)
{
    vt::DeviceSpec spec;
    spec.serial = "MOTION01";
    spec.motion = true;
    const int h = plug(spec);
    g_bed->setSignal(h, kWidth, kHeight);
    open();
    QTRY_VERIFY_WITH_TIMEOUT(view()->streamState() == KvmWidget::StreamState::Streaming, 20000);

    const QSize chrome = win->size() - view()->size();
    for (const QSize size : {QSize(1280, 720), QSize(960, 540), QSize(640, 360), QSize(800, 450)}) {
        win->resize(size + chrome);
        QTRY_COMPARE_WITH_TIMEOUT(view()->imageArea().size(), size, 20000);
        // Frames still scaled for the old size may come first; the view must
        // settle on the whole conversion.
        int off = -1;
        QTRY_VERIFY_WITH_TIMEOUT((off = rowsOffTheBestFrame(h)) == 0, 10000);
        EXPECT_EQ(off, 0) << size.width() << "x" << size.height();
    }
}

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

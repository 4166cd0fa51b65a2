// The picture's scale modes through the window against the virtual device:
// the geometry and picture of Fit, Integer and Actual size, a whole-factor
// picture that stays sharp, the scroll of actual size, the mode kept across a
// restart, and the window sized to the target. Saves a screenshot of each
// mode for a person to look at.
#include <memory>

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QImage>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>

#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "vdev_test_main.h"
#include "window_test_fixture.h"

namespace {

class Scale : public WindowTest
{
protected:
    // A device with this target screen, shown in a window whose view is `viewSize`.
    void start(int width, int height, QSize viewSize)
    {
        // A capture that offers the BIOS screens' sizes: a 720x400 target is
        // captured pixel for pixel.
        vt::DeviceSpec spec;
        spec.serial = "SCALE1";
        spec.port = "2";
        spec.profile = vt::VideoProfile::TextModes;
        const int h = plug(spec);
        g_bed->setSignal(h, uint16_t(width), uint16_t(height));
        ASSERT_NO_FATAL_FAILURE(open());
        setViewSize(viewSize);
        ASSERT_TRUE(waitUntil([&] { return view()->targetSize() == QSize(width, height); }, 8000))
            << view()->targetSize().width() << "x" << view()->targetSize().height();
    }
    // Resizes the window until its view has `size`: what the bars around
    // the view take is known only once the window is laid out.
    void setViewSize(QSize size)
    {
        EXPECT_TRUE(waitUntil(
            [&] {
                if (view()->size() == size)
                    return true;
                win->resize(win->size() - view()->size() + size);
                return false;
            },
            5000))
            << view()->width() << "x" << view()->height();
    }
    QAction *action(const char *name) const
    {
        QAction *a = win->findChild<QAction *>(name);
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
    // The picture covers `area` of the view and shows the target's screen.
    bool shows(const QRect &area) const
    {
        return view()->imageArea() == area && showsTargetScreen();
    }
    void expectShows(const QRect &area)
    {
        EXPECT_TRUE(waitUntil([&] { return shows(area); }, 8000))
            << "want " << area.x() << "," << area.y() << " " << area.width() << "x" << area.height()
            << ", have " << view()->imageArea().x() << "," << view()->imageArea().y() << " "
            << view()->imageArea().width() << "x" << view()->imageArea().height();
    }
    // Each target pixel of the shown picture is a `factor` x `factor` block
    // of identical view pixels; the count of blocks that are not.
    int blurredBlocks(int factor) const
    {
        const QImage shot = view()->grab().toImage();
        const QRect area = view()->imageArea();
        int blurred = 0;
        for (int y = area.top(); y + factor <= area.bottom() + 1; y += factor) {
            for (int x = area.left(); x + factor <= area.right() + 1; x += factor) {
                const QRgb first = shot.pixel(x, y);
                bool same = true;
                for (int dy = 0; dy < factor && same; ++dy)
                    for (int dx = 0; dx < factor && same; ++dx)
                        same = shot.pixel(x + dx, y + dy) == first;
                blurred += same ? 0 : 1;
            }
        }
        return blurred;
    }
    void screenshot(const QString &name) const
    {
        QDir out(QStringLiteral(VELMO_SCREENSHOT_DIR));
        ASSERT_TRUE(out.mkpath("."));
        EXPECT_TRUE(win->grab().toImage().save(out.filePath(name + ".png")));
    }
};

} // namespace

// Catches a mode whose picture is not where and how large the mode says (a
// stretched, uncentred or unscaled picture), a whole factor that is not the
// largest that fits, and a whole-factor picture that is filtered: a 720x400
// text screen at x2 or x3 must show every target pixel as a sharp block.
TEST_F(Scale, EachModePlacesAndSizesThePicture)
{
    ASSERT_NO_FATAL_FAILURE(start(720, 400, QSize(1500, 900)));
    // Fit (the default): the whole width, centred from top to bottom.
    EXPECT_TRUE(action("scale_fit")->isChecked());
    EXPECT_EQ(view()->scaleMode(), input::ScaleMode::Fit);
    expectShows(QRect(0, 33, 1500, 833));
    screenshot("scale-fit");

    action("scale_integer")->trigger();
    EXPECT_EQ(view()->scaleMode(), input::ScaleMode::Integer);
    expectShows(QRect(30, 50, 1440, 800));
    EXPECT_EQ(blurredBlocks(2), 0);
    screenshot("scale-integer-x2");

    setViewSize(QSize(2200, 1250));
    expectShows(QRect(20, 25, 2160, 1200));
    EXPECT_EQ(blurredBlocks(3), 0);
    screenshot("scale-integer-x3");

    // Just too small for x3: back to x2, still sharp.
    setViewSize(QSize(2159, 1250));
    expectShows(QRect(359, 225, 1440, 800));
    EXPECT_EQ(blurredBlocks(2), 0);

    action("scale_actual")->trigger();
    EXPECT_EQ(view()->scaleMode(), input::ScaleMode::ActualSize);
    setViewSize(QSize(1500, 900));
    expectShows(QRect(390, 250, 720, 400));
    EXPECT_EQ(win->findChild<QScrollBar *>("viewScrollX")->isVisible(), false);
    EXPECT_EQ(win->findChild<QScrollBar *>("viewScrollY")->isVisible(), false);
}

// Catches actual size that scales the picture down anyway, scroll bars that
// do not appear or do not move the picture, and a scroll that reaches past
// the target's last column.
TEST_F(Scale, ActualSizeScrollsWhatDoesNotFit)
{
    ASSERT_NO_FATAL_FAILURE(start(1920, 1080, QSize(800, 600)));
    action("scale_actual")->trigger();
    auto *bx = win->findChild<QScrollBar *>("viewScrollX");
    auto *by = win->findChild<QScrollBar *>("viewScrollY");
    ASSERT_TRUE(bx && by);
    ASSERT_TRUE(waitUntil([&] { return bx->isVisible() && by->isVisible(); }, 5000));
    const QSize shown = view()->viewSize();
    EXPECT_EQ(shown, QSize(800 - by->width(), 600 - bx->height()));
    EXPECT_EQ(bx->maximum(), 1920 - shown.width());
    EXPECT_EQ(by->maximum(), 1080 - shown.height());
    // One target pixel per view pixel: the colour bars are 240 pixels wide
    // on a 1920 pixel wide target, so column 780 is the fourth bar's; after
    // the scroll to the right end, columns 10 and 780 show the fifth and the
    // last bar (row 100 is below the corner mark, and scrolled by 300 still
    // within the bars' 432 rows).
    auto showsBars = [&](int left, int right) {
        if (view()->streamState() != KvmWidget::StreamState::Streaming ||
            view()->imageArea() != QRect(QPoint(0, 0), shown))
            return false;
        const QImage shot = view()->grab().toImage();
        return windowtest::near(shot.pixel(10, 100), vt::kBarColours[left]) &&
               windowtest::near(shot.pixel(780, 100), vt::kBarColours[right]);
    };
    EXPECT_TRUE(waitUntil([&] { return showsBars(0, 3); }, 8000));
    bx->setValue(bx->maximum());
    by->setValue(300);
    EXPECT_EQ(view()->scrollPosition(), QPoint(1920 - shown.width(), 300));
    EXPECT_TRUE(waitUntil([&] { return showsBars(4, 7); }, 5000));
    screenshot("scale-actual-scrolled");

    // Back to Fit: no bars, the whole picture.
    action("scale_fit")->trigger();
    EXPECT_TRUE(waitUntil([&] { return !bx->isVisible() && !by->isVisible(); }, 5000));
    expectShows(QRect(0, 75, 800, 450));
}

// Catches a mode that is forgotten when the viewer starts again, and a
// stored value this version does not know that leaves no mode or a wrong one.
TEST_F(Scale, TheModeIsKeptAcrossARestart)
{
    ASSERT_NO_FATAL_FAILURE(start(720, 400, QSize(1500, 900)));
    action("scale_integer")->trigger();
    win.reset();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(action("scale_integer")->isChecked());
    EXPECT_FALSE(action("scale_fit")->isChecked());
    EXPECT_EQ(view()->scaleMode(), input::ScaleMode::Integer);
    EXPECT_EQ(viewerSettings().value("view/scale").toString(), "integer");

    action("scale_actual")->trigger();
    win.reset();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(action("scale_actual")->isChecked());
    EXPECT_EQ(view()->scaleMode(), input::ScaleMode::ActualSize);

    win.reset();
    viewerSettings().setValue("view/scale", "zoom");
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(action("scale_fit")->isChecked());
    EXPECT_EQ(view()->scaleMode(), input::ScaleMode::Fit);
}

// Catches a window that does not take the target's size, or whose view is
// left a pixel off it (the picture then scaled or with a band).
TEST_F(Scale, TheWindowTakesTheTargetsSize)
{
    ASSERT_NO_FATAL_FAILURE(start(1280, 720, QSize(1000, 700)));
    action("resizeToTargetAction")->trigger();
    EXPECT_TRUE(waitUntil([&] { return view()->size() == QSize(1280, 720); }, 5000))
        << view()->width() << "x" << view()->height();
    expectShows(QRect(0, 0, 1280, 720));
    screenshot("scale-resized-to-target");
}

// Catches a window that grows past the screen for a target too large for
// it, or silently does nothing: it stays, and the status bar says why.
TEST_F(Scale, ATargetLargerThanTheScreenLeavesTheWindowAndSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(start(3840, 2160, QSize(1000, 700)));
    const QSize before = win->size();
    action("resizeToTargetAction")->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(win->size(), before);
    const QString message = win->statusBar()->currentMessage();
    EXPECT_TRUE(message.contains("3840x2160")) << message.toStdString();
    EXPECT_TRUE(message.contains("room")) << message.toStdString();
}

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

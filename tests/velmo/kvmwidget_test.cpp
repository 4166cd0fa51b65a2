// The video view's display half: frame hand-over, painting geometry, reset,
// image area and paint statistics.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QCursor>
#include <QImage>
#include <QTest>

#include "KvmWidget.h"
#include "app_test_main.h"
#include "test_sample.h"
#include "velmolog.h"

namespace {

QStringList g_debugLines;

void collectDebug(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtDebugMsg)
        g_debugLines << msg;
}

uint32_t rgbAt(const QImage &image, int x, int y)
{
    return image.pixel(x, y) & 0xffffff;
}

class View : public testing::Test
{
protected:
    void show(int width, int height)
    {
        view.resize(width, height);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(waitUntil([&] { return view.size() == QSize(width, height); }, 2000));
    }

    QSize hand(const KvmSamplePtr &sample)
    {
        QSize viewport(-1, -1);
        view.handleFrame(sample, viewport);
        return viewport;
    }

    KvmWidget view;
};

struct GeometryCase
{
    const char *name;
    QSize widget;
    QSize frame;
    KvmSampleFormat format;
    QRect area;     // expected image area
    QPoint srcLeft; // source pixel expected at the area's top-left corner
};

class Geometry : public View, public testing::WithParamInterface<GeometryCase>
{
};

} // namespace

// Catches off-centre or scaled painting, a crop from the wrong side, rounding
// of odd differences, and a stride taken from the width instead of lineSize.
TEST_P(Geometry, PaintsCentredUnscaledOverBlack)
{
    const GeometryCase &c = GetParam();
    show(c.widget.width(), c.widget.height());
    auto sample = std::make_shared<TestSample>(c.frame.width(), c.frame.height(), c.format);
    EXPECT_EQ(hand(sample), c.widget);

    const QImage shot = view.grab().toImage();
    EXPECT_EQ(view.imageArea(), c.area);
    const QRect a = c.area;
    EXPECT_EQ(rgbAt(shot, a.left(), a.top()), TestSample::codeOf(c.srcLeft.x(), c.srcLeft.y()));
    EXPECT_EQ(rgbAt(shot, a.right(), a.bottom()),
              TestSample::codeOf(c.srcLeft.x() + a.width() - 1, c.srcLeft.y() + a.height() - 1));
    if (a.left() > 0) {
        EXPECT_EQ(rgbAt(shot, a.left() - 1, a.top()), 0u);
    }
    if (a.top() > 0) {
        EXPECT_EQ(rgbAt(shot, a.left(), a.top() - 1), 0u);
    }
    if (a.right() + 1 < c.widget.width()) {
        EXPECT_EQ(rgbAt(shot, a.right() + 1, a.bottom()), 0u);
    }
    EXPECT_TRUE(view.inImageArea(a.left(), a.top()));
    EXPECT_TRUE(view.inImageArea(a.right(), a.bottom()));
    EXPECT_FALSE(view.inImageArea(a.right() + 1, a.bottom()));
}

INSTANTIATE_TEST_SUITE_P(View, Geometry,
                         testing::Values(GeometryCase{"smaller",
                                                      {800, 600},
                                                      {640, 480},
                                                      KvmSampleFormat::Argb32,
                                                      QRect(80, 60, 640, 480),
                                                      {0, 0}},
                                         GeometryCase{"larger",
                                                      {800, 600},
                                                      {1024, 768},
                                                      KvmSampleFormat::Argb32,
                                                      QRect(0, 0, 800, 600),
                                                      {112, 84}},
                                         GeometryCase{"oddWidth",
                                                      {801, 600},
                                                      {800, 600},
                                                      KvmSampleFormat::Argb32,
                                                      QRect(0, 0, 800, 600),
                                                      {0, 0}},
                                         GeometryCase{"widerTaller",
                                                      {800, 600},
                                                      {900, 500},
                                                      KvmSampleFormat::Argb32,
                                                      QRect(0, 50, 800, 500),
                                                      {50, 0}},
                                         GeometryCase{"rgb24",
                                                      {800, 600},
                                                      {640, 480},
                                                      KvmSampleFormat::Rgb24,
                                                      QRect(80, 60, 640, 480),
                                                      {0, 0}}),
                         [](const testing::TestParamInfo<GeometryCase> &p) {
                             return p.param.name;
                         });

// Catches a copy of the pixels on the way to the screen: a change of the
// sample's memory after the hand-over must show in the next paint.
TEST_F(View, PixmapSharesTheSamplesMemory)
{
    show(320, 240);
    auto sample = std::make_shared<TestSample>(320, 240, KvmSampleFormat::Argb32);
    hand(sample);
    sample->set(10, 20, 0x123456);
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(rgbAt(shot, 10, 20), 0x123456u);
}

// Catches a view that drops the last good frame or its area for a sample it
// cannot show, or forgets the viewport for empty samples.
TEST_F(View, UnshowableSamplesKeepTheAreaAndStillReportTheViewport)
{
    show(800, 600);
    EXPECT_EQ(view.imageArea(), view.geometry());
    EXPECT_EQ(hand(nullptr), QSize(800, 600));
    EXPECT_EQ(hand(std::make_shared<TestSample>(0, 10, KvmSampleFormat::Argb32)), QSize(800, 600));

    hand(std::make_shared<TestSample>(640, 480, KvmSampleFormat::Argb32));
    view.grab();
    EXPECT_EQ(view.imageArea(), QRect(80, 60, 640, 480));

    EXPECT_EQ(hand(std::make_shared<TestSample>(320, 240, KvmSampleFormat::None)), QSize(800, 600));
    view.grab();
    EXPECT_EQ(view.imageArea(), QRect(80, 60, 640, 480));
}

// Catches a reset that leaves the old frame on screen or the old image area in
// use for mouse mapping.
TEST_F(View, ResetShowsBlackAndFallsBackToTheGeometry)
{
    show(400, 300);
    hand(std::make_shared<TestSample>(200, 100, KvmSampleFormat::Argb32));
    view.grab();
    EXPECT_EQ(view.imageArea(), QRect(100, 100, 200, 100));
    view.resetFrame();
    EXPECT_EQ(view.imageArea(), view.geometry());
    EXPECT_TRUE(view.inImageArea(view.geometry().right(), view.geometry().bottom()));
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(rgbAt(shot, 200, 150), 0u);
    EXPECT_EQ(view.imageArea(), QRect(0, 0, 400, 300)); // the black frame fills the view
}

// Catches a statistics line per paint or none at all.
TEST_F(View, OnePaintTimeLinePerSixtyPaints)
{
    show(160, 120);
    hand(std::make_shared<TestSample>(160, 120, KvmSampleFormat::Argb32));
    g_debugLines.clear();
    // The line is a diagnostic, written only when asked for (--verbose).
    velmolog::enableDiagnostics();
    QtMessageHandler old = qInstallMessageHandler(collectDebug);
    for (int i = 0; i < 130; ++i)
        view.grab();
    qInstallMessageHandler(old);
    EXPECT_EQ(g_debugLines.filter("PAINT TIME:").size(), 2);
}

// Catches a relative-mode centring that puts the pointer elsewhere.
TEST_F(View, CenterCursorPutsThePointerInTheMiddle)
{
    show(400, 300);
    view.centerCursor();
    EXPECT_TRUE(
        waitUntil([&] { return QCursor::pos() == view.mapToGlobal(QPoint(200, 150)); }, 2000));
}

// Catches a race between the video thread's hand-over and the GUI thread's
// paint (the thread sanitizer build reports it), and a lost last frame.
TEST_F(View, FramesFromAnotherThreadArePaintedInTheGuiThread)
{
    show(320, 240);
    KvmSamplePtr samples[2] = {std::make_shared<TestSample>(320, 240, KvmSampleFormat::Argb32),
                               std::make_shared<TestSample>(320, 240, KvmSampleFormat::Argb32)};
    static_cast<TestSample &>(*samples[1]).set(5, 5, 0xabcdef);
    std::atomic<bool> done{false};
    std::thread video([&] {
        for (int i = 0; i < 300; ++i) {
            QSize viewport;
            view.handleFrame(samples[i % 2], viewport);
        }
        done = true;
    });
    waitUntil([&] { return done.load(); }, 20000);
    video.join();
    QTest::qWait(50);
    EXPECT_EQ(rgbAt(view.grab().toImage(), 5, 5), 0xabcdefu);
}

int main(int argc, char **argv)
{
    return runAppTests(argc, argv);
}

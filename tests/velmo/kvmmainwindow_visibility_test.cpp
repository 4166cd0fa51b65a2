// The main window's view when nobody can see it (minimised, hidden, unmapped
// behind Qt's back) against a virtual Tovrin 3: frames keep being taken from
// the device, none is converted or painted, and the picture is current again
// as soon as the view can be seen. Runs under the sanitizers as well.
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QTest>
#include <QWindow>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "v4l2kvmdevice.h"
#include "vdev_test_main.h"

namespace {

// Counts the view's paint events.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Maps or unmaps the window from another X client, without Qt asking for
// it, as a window manager does when it iconifies a window or switches
// desktops.
void mapBehindQtsBack(QWidget *window, bool map)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const auto id = xcb_window_t(window->winId());
    if (map)
        xcb_map_window(c, id);
    else
        xcb_unmap_window(c, id);
    // A round trip: the server has done it before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

struct Way
{
    const char *name;
    std::function<void(QWidget *)> hide;
    std::function<void(QWidget *)> show;
};

void PrintTo(const Way &way, std::ostream *os)
{
    *os << way.name;
}

const Way kWays[] = {
    {"minimised", [](QWidget *w) { w->showMinimized(); }, [](QWidget *w) { w->showNormal(); }},
    {"hidden", [](QWidget *w) { w->hide(); }, [](QWidget *w) { w->show(); }},
    {"unmapped", [](QWidget *w) { mapBehindQtsBack(w, false); },
     [](QWidget *w) { mapBehindQtsBack(w, true); }},
};

class Visibility : public VirtualDeviceTest, public testing::WithParamInterface<Way>
{
protected:
    void TearDown() override
    {
        win.reset();
        VirtualDeviceTest::TearDown();
    }
    KvmController *controller() const { return win->findChild<KvmController *>(); }
    KvmWidget *view() const { return win->findChild<KvmWidget *>("kvmView"); }
    static uint64_t taken() { return kvm::videoCounters().taken.load(); }
    static uint64_t converted() { return kvm::videoCounters().converted.load(); }

    std::unique_ptr<KvmMainWindow> win;
};

} // namespace

// Catches a viewer that converts (or paints) frames nobody can see, one that
// stops taking frames from the device while hidden (the capture stalls and
// the device is reopened), and one whose picture stays stale once the view
// can be seen again.
TEST_P(Visibility, FramesAreTakenButNotConvertedWhileTheViewCannotBeSeen)
{
    const Way &way = GetParam();
    plug("VIS1", "2");
    win = std::make_unique<KvmMainWindow>();
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    // Streaming and shown: frames are converted.
    uint64_t before = converted();
    ASSERT_TRUE(waitUntil([&] { return converted() > before + 10; }, 15000));
    EXPECT_TRUE(controller()->isVideoShown());
    const QImage shownBefore = view()->grab().toImage();

    way.hide(win.get());
    ASSERT_TRUE(waitUntil([&] { return !controller()->isVideoShown(); }, 5000)) << way.name;
    // A request already under way when the view went may still convert.
    const uint64_t settle = taken();
    ASSERT_TRUE(waitUntil([&] { return taken() >= settle + 2; }, 5000));
    // The video thread has handed over any frame it converted before: the
    // repaints that frame asked for (a queued call, then the update it
    // posts) are not the hidden view's, and are let through before counting.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    PaintCounter counter;
    view()->installEventFilter(&counter);
    before = converted();
    const uint64_t takenBefore = taken();
    EXPECT_TRUE(waitUntil([&] { return taken() >= takenBefore + 30; }, 10000))
        << way.name << ": frames stopped being taken while the view cannot be seen";
    EXPECT_EQ(converted(), before) << way.name;
    EXPECT_EQ(counter.paints, 0) << way.name;
    view()->removeEventFilter(&counter);

    way.show(win.get());
    ASSERT_TRUE(waitUntil([&] { return controller()->isVideoShown(); }, 5000)) << way.name;
    EXPECT_TRUE(waitUntil([&] { return converted() > before; }, 5000)) << way.name;
    // The target's frame counter has moved on: the view shows a new frame.
    EXPECT_TRUE(waitUntil([&] { return view()->grab().toImage() != shownBefore; }, 5000))
        << way.name;
}

INSTANTIATE_TEST_SUITE_P(Ways, Visibility, testing::ValuesIn(kWays),
                         [](const testing::TestParamInfo<Way> &param) {
                             return std::string(param.param.name);
                         });

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}

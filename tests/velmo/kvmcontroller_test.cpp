// The controller against virtual Tovrin 3 devices: scan, version read,
// selection, resolution-driven and failure-driven reopen, and teardown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "KvmController.h"
#include "vdev_test_main.h"

namespace {

KvmDeviceInfo info(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<KvmDeviceInfo>();
}

// Records the controller's notifications in arrival order, as "kind serial".
class Journal : public QObject
{
public:
    explicit Journal(KvmController &c)
    {
        const auto add = [this](const char *kind) {
            return [this, kind](KvmDeviceInfo d) {
                entries << QStringLiteral("%1 %2").arg(kind, QString::fromStdString(d.serial));
            };
        };
        connect(&c, &KvmController::deviceAdded, this, add("added"));
        connect(&c, &KvmController::deviceRemoved, this, add("removed"));
        connect(&c, &KvmController::deviceClosed, this, add("closed"));
        connect(&c, &KvmController::deviceSelected, this, add("selected"));
    }
    QStringList entries;
};

class Controller : public VirtualDeviceTest
{
protected:
    // Opens the one device and waits until frames of the wanted size arrive.
    KvmDeviceInfo openFirst(KvmController &c, QSignalSpy &added, QSignalSpy &selected)
    {
        if (added.isEmpty()) {
            EXPECT_TRUE(added.wait(3000));
        }
        KvmDeviceInfo d = info(added, 0);
        emit c.selectDevice(d);
        EXPECT_TRUE(selected.wait(5000));
        return d;
    }
};

// Records the size of each unscaled frame, in the video thread. Made before
// the controller, so that the thread sanitizer sees it happen before the
// threads start.
struct FrameProbe
{
    void attach(KvmController &c)
    {
        QObject::connect(
            &c, &KvmController::frame, &c,
            [this](const KvmSamplePtr &, size_t &, size_t &, const KvmSamplePtr *original) {
                if (original && *original) {
                    width = (*original)->width();
                    height = (*original)->height();
                }
                ++frames;
            },
            Qt::DirectConnection);
    }
    std::atomic<size_t> width{0};
    std::atomic<size_t> height{0};
    std::atomic<int> frames{0};
};

} // namespace

// Catches a first scan that misses devices, reports them out of order, or
// without the firmware version read from the device.
TEST_F(Controller, FirstScanReportsAttachedDevicesWithVersion)
{
    ASSERT_GT(plug("SERIAL_B", "2"), 0);
    ASSERT_GT(plug("SERIAL_A", "3"), 0);
    KvmController c;
    QSignalSpy added(&c, &KvmController::deviceAdded);
    ASSERT_TRUE(waitUntil([&] { return added.count() == 2; }, 4000));
    EXPECT_EQ(info(added, 0).serial, "SERIAL_A");
    EXPECT_EQ(info(added, 1).serial, "SERIAL_B");
    EXPECT_EQ(info(added, 0).version, "3.2.1");
    EXPECT_EQ(info(added, 1).version, "3.2.1");
    QTest::qWait(1200); // two more scans: nothing new
    EXPECT_EQ(added.count(), 2);
}

// Catches repeated deviceAdded for a device that stays, and an unplug of the
// open device that is not closed before it is reported gone.
TEST_F(Controller, HotplugAddsOnceAndUnplugClosesThenRemoves)
{
    KvmController c;
    Journal journal(c);
    QSignalSpy added(&c, &KvmController::deviceAdded);
    QSignalSpy removed(&c, &KvmController::deviceRemoved);
    QSignalSpy selected(&c, &KvmController::deviceSelected);
    QTest::qWait(700);
    EXPECT_EQ(added.count(), 0);

    const int h = plug("HOT1", "2");
    ASSERT_GT(h, 0);
    const KvmDeviceInfo d = openFirst(c, added, selected);
    EXPECT_TRUE(info(selected, 0) == d);

    g_bed->unplug(h);
    ASSERT_TRUE(removed.wait(4000));
    EXPECT_EQ(added.count(), 1);
    // The capture may notice the unplug first and ask for a reopen, which
    // fails without the device (an empty deviceSelected); either way the open
    // device is closed once, before it is reported gone.
    EXPECT_EQ(journal.entries.filter(QRegularExpression("^(closed|removed) ")),
              QStringList({"closed HOT1", "removed HOT1"}));
    EXPECT_EQ(journal.entries.filter("selected HOT1").size(), 1);
}

// Catches a deselect that leaves the device open or announces a selection.
TEST_F(Controller, SelectingTheEmptyRecordCloses)
{
    ASSERT_GT(plug("S1", "2"), 0);
    KvmController c;
    QSignalSpy added(&c, &KvmController::deviceAdded);
    QSignalSpy selected(&c, &KvmController::deviceSelected);
    QSignalSpy closed(&c, &KvmController::deviceClosed);
    openFirst(c, added, selected);
    // The first poll of the target's size re-opens the capture for it; a
    // selection it announces after the deselect would be counted here.
    ASSERT_TRUE(waitUntil([&] { return selected.count() == 2; }, 10000));
    selected.clear();
    closed.clear();

    emit c.selectDevice(KvmDeviceInfo());
    ASSERT_TRUE(closed.wait(3000));
    QTest::qWait(300);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(selected.count(), 0);
}

// Catches a resolution poll that never reopens, reopens for an unchanged size,
// or reopens without the target's size as the hint.
TEST_F(Controller, ChangedInputResolutionReopensWithTheNewSize)
{
    const int h = plug("RES1", "2");
    ASSERT_GT(h, 0);
    FrameProbe probe;
    KvmController c;
    probe.attach(c);
    QSignalSpy added(&c, &KvmController::deviceAdded);
    QSignalSpy selected(&c, &KvmController::deviceSelected);
    QSignalSpy resolution(&c, &KvmController::inputScreenResolution);
    openFirst(c, added, selected);
    ASSERT_TRUE(waitUntil([&] { return probe.width.load() == size_t(1920); }, 4000));

    g_bed->setSignal(h, 1280, 720);
    ASSERT_TRUE(waitUntil([&] { return probe.width.load() == size_t(1280); }, 3000));
    EXPECT_EQ(probe.height.load(), size_t(720));
    // The poll that reopened emits the new size after the reopen's
    // deviceSelected, in the same queue: once the size is here, so is the
    // reopen, and the count is complete.
    const auto reported = [&](int width) {
        return !resolution.isEmpty() &&
               resolution.last().at(0).value<KvmInputScreenResolutionReport>().width == width;
    };
    ASSERT_TRUE(waitUntil([&] { return reported(1280); }, 3000));
    const int reopens = selected.count();
    const int polls = resolution.count();
    // Two more polls of the same size: no further reopen.
    ASSERT_TRUE(waitUntil([&] { return resolution.count() >= polls + 2; }, 5000));
    EXPECT_EQ(selected.count(), reopens);
    EXPECT_TRUE(reported(1280));
}

// Catches a video thread that dies silently on a capture failure instead of
// closing and reopening the same device.
TEST_F(Controller, CaptureFailureReopensTheSameDevice)
{
    const int h = plug("FAIL1", "2");
    ASSERT_GT(h, 0);
    FrameProbe probe;
    KvmController c;
    probe.attach(c);
    Journal journal(c);
    QSignalSpy added(&c, &KvmController::deviceAdded);
    QSignalSpy selected(&c, &KvmController::deviceSelected);
    QSignalSpy closed(&c, &KvmController::deviceClosed);
    openFirst(c, added, selected);
    ASSERT_TRUE(waitUntil([&] { return probe.frames.load() > 0; }, 4000));
    ASSERT_TRUE(waitUntil([&] { return selected.count() == 2; },
                          10000)); // the reopen for the first poll's size
    journal.entries.clear();

    g_bed->setSignal(h, 0, 0); // signal lost: the capture read times out
    ASSERT_TRUE(closed.wait(4000));
    ASSERT_TRUE(waitUntil([&] { return journal.entries.contains("selected FAIL1"); }, 4000));
    EXPECT_EQ(journal.entries.first(), "closed FAIL1");
}

// Catches a capture that failed to open (a device that answers no format
// query) and stays off once the device recovers, with the target's input
// size the same all along (a change of size alone reopened it).
TEST_F(Controller, FailedOpenIsRetriedWhileTheDeviceIsPresent)
{
    const int h = plug("MUTE1", "2");
    ASSERT_GT(h, 0);
    vt::SharedState *state = g_bed->state(h);
    ASSERT_NE(state, nullptr);
    FrameProbe probe;
    KvmController c;
    probe.attach(c);
    QSignalSpy added(&c, &KvmController::deviceAdded);
    QSignalSpy selected(&c, &KvmController::deviceSelected);
    QSignalSpy closed(&c, &KvmController::deviceClosed);
    openFirst(c, added, selected);
    ASSERT_TRUE(waitUntil([&] { return probe.frames.load() > 0; }, 4000));
    ASSERT_TRUE(waitUntil([&] { return selected.count() == 2; },
                          10000)); // the reopen for the first poll's size

    // The stream stalls, and the reopen that follows finds a node that
    // answers nothing.
    state->profile.store(uint32_t(vt::VideoProfile::NoAnswer));
    state->noFrames.store(1);
    ASSERT_TRUE(closed.wait(10000));
    ASSERT_TRUE(
        waitUntil([&] { return info(selected, selected.count() - 1) == KvmDeviceInfo(); }, 10000));

    state->noFrames.store(0);
    state->profile.store(uint32_t(vt::VideoProfile::Standard));
    const int frames = probe.frames.load();
    ASSERT_TRUE(waitUntil([&] { return probe.frames.load() > frames; }, 10000));
    EXPECT_EQ(info(selected, selected.count() - 1).serial, "MUTE1");
}

// Catches a controller destructor that returns while its threads still run
// or that announces the closing of the open device.
TEST_F(Controller, DestroyingWithAnOpenDeviceJoinsSilently)
{
    const int h = plug("DTOR1", "2");
    ASSERT_GT(h, 0);
    FrameProbe probe;
    auto c = std::make_unique<KvmController>();
    probe.attach(*c);
    QSignalSpy added(c.get(), &KvmController::deviceAdded);
    QSignalSpy selected(c.get(), &KvmController::deviceSelected);
    openFirst(*c, added, selected);
    ASSERT_TRUE(waitUntil([&] { return probe.frames.load() > 0; }, 4000));
    ASSERT_TRUE(waitUntil([&] { return g_bed->state(h)->streamingOpens.load() > 0; }, 3000));

    int notices = 0;
    QObject guard;
    QObject::connect(c.get(), &KvmController::deviceClosed, &guard, [&] { ++notices; });
    c.reset();
    EXPECT_EQ(g_bed->state(h)->streamingOpens.load(), 0u);
    const int frames = probe.frames.load();
    QTest::qWait(200);
    EXPECT_EQ(probe.frames.load(), frames);
    EXPECT_EQ(notices, 0);
}

enum class Leave
{
    DestroyController, // closing the viewer
    SelectNothing,     // closing the device
    SelectAgain,       // switching: close, then open the same device
};

class ControllerStop : public Controller, public ::testing::WithParamInterface<Leave>
{
};

// Catches a close, switch or controller destruction that waits for a frame
// request to time out when the target sends no picture: with a read timeout of
// ten minutes it would hang far beyond the bound here. (If it does, the
// watchdog shortens the timeout so that the test ends and fails.)
TEST_P(ControllerStop, EndsAWaitingFrameRequestAtOnce)
{
    const int h = plug("STOP1", "2");
    ASSERT_GT(h, 0);
    FrameProbe probe;
    auto c = std::make_unique<KvmController>();
    probe.attach(*c);
    QSignalSpy added(c.get(), &KvmController::deviceAdded);
    QSignalSpy selected(c.get(), &KvmController::deviceSelected);
    QSignalSpy closed(c.get(), &KvmController::deviceClosed);
    QSignalSpy resolution(c.get(), &KvmController::inputScreenResolution);
    const KvmDeviceInfo d = openFirst(*c, added, selected);
    // The first poll reopens for the target's size; its report comes after
    // that reopen. Frames after it come from the video thread that stays.
    ASSERT_TRUE(waitUntil([&] { return !resolution.isEmpty(); }, 4000));
    const int frames = probe.frames.load();
    ASSERT_TRUE(waitUntil([&] { return probe.frames.load() > frames; }, 4000));

    ::setenv("TOVRIN3_READ_TIMEOUT", "600000", 1);
    g_bed->setSignal(h, 0, 0);
    // The frames captured before the loss take milliseconds to drain; two
    // polls that see no signal come a second apart, so by then the video
    // thread waits inside a frame request, where only a stop reaches it.
    resolution.clear();
    const auto noSignalPolls = [&] {
        int n = 0;
        for (const QList<QVariant> &args : resolution)
            n += args.at(0).value<KvmInputScreenResolutionReport>().width == 0;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return noSignalPolls() >= 2; }, 5000));
    closed.clear();
    selected.clear();

    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool late = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cond.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            late = true;
            ::setenv("TOVRIN3_READ_TIMEOUT", "1", 1);
        }
    });
    switch (GetParam()) {
    case Leave::DestroyController:
        c.reset();
        break;
    case Leave::SelectNothing:
        emit c->selectDevice(KvmDeviceInfo());
        EXPECT_TRUE(waitUntil([&] { return closed.count() == 1; }, 20000));
        break;
    case Leave::SelectAgain:
        emit c->selectDevice(d);
        EXPECT_TRUE(waitUntil([&] { return closed.count() == 1 && selected.count() == 1; }, 20000));
        break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cond.notify_all();
    watchdog.join();
    EXPECT_FALSE(late) << "the frame request was not interrupted";
    c.reset();
    ::setenv("TOVRIN3_READ_TIMEOUT", "300", 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ControllerStop,
                         ::testing::Values(Leave::DestroyController, Leave::SelectNothing,
                                           Leave::SelectAgain),
                         [](const ::testing::TestParamInfo<Leave> &param) {
                             switch (param.param) {
                             case Leave::DestroyController:
                                 return "DestroyController";
                             case Leave::SelectNothing:
                                 return "SelectNothing";
                             case Leave::SelectAgain:
                                 return "SelectAgain";
                             }
                             return "";
                         });

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::No);
}

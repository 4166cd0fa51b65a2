// The viewer's gateway to KVM devices: a controller in the main thread, a
// worker thread that does every device operation, and one video thread per
// open device that pulls frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThread>
#include <QTimer>

#include "KvmReports.h"
#include "kvmdevice.h"
#include "kvminputline.h"
#include "kvmmeta.h"
#include "kvmsystem.h"

// Receives every frame in the video thread. The two sizes are in/out: the
// callee writes the viewport it wants the next frame scaled to. `original`
// points at the unscaled frame (the pointed-to value may be empty).
using KvmVideoCallback = std::function<void(const KvmSamplePtr &sample, size_t &viewportWidth,
                                            size_t &viewportHeight, const KvmSamplePtr *original)>;

Q_DECLARE_METATYPE(KvmVideoCallback)

struct KvmControllerRegistrator
{
    KvmControllerRegistrator();
};

// Whether the frames are shown anywhere, written by the main thread and read
// by the video thread before each frame request.
using KvmVideoShown = std::shared_ptr<std::atomic<bool>>;

// Pulls frames from the open device in a loop without pause. Runs its own
// thread (no event loop); created, started and destroyed by the worker.
// While nothing shows the frames they are still taken from the device (so
// the capture keeps flowing and a stall is still noticed) but dropped
// unconverted, and the callback is not called.
class KvmVideo : public QThread
{
    Q_OBJECT
public:
    explicit KvmVideo(KvmDevice &dev, KvmVideoShown shown = nullptr);
    // Interrupts the loop, ends a frame request that waits for a frame, and
    // waits for the loop without a time limit (it ends at once).
    ~KvmVideo() override;

    // Worker thread; the loop picks the new callback up with the next frame.
    void setCallback(KvmVideoCallback cb);

signals:
    // error: the loop ended because a frame request failed (true) or because
    // it was asked to stop (false).
    void closed(bool error);

protected:
    void run() override;

private:
    QMutex m_mutex; // Protects m_cb; held only while the callback is copied.
    // Set last thing in run(). QThread::wait orders the end of the loop before
    // the worker replaces the facade, but through Qt's own synchronisation,
    // which the thread sanitizer does not see; this flag states it in C++.
    std::atomic<bool> m_finished{false};
    KvmVideoCallback m_cb;
    // Shared with the worker thread, which sends reports through it; the
    // worker destroys this thread before it replaces the facade.
    KvmDevice &m_dev;
    // Null: always shown.
    const KvmVideoShown m_shown;
};

// Does every device operation, one request at a time in arrival order.
// Worker thread only (lives in KvmController::m_workerThread).
class KvmWorker : public QObject
{
    Q_OBJECT
public:
    // `line` sends the reports; the worker lends it the open device.
    explicit KvmWorker(KvmVideoShown shown = nullptr, std::shared_ptr<KvmInputLine> line = nullptr);
    // Lets the reports already made reach the device, then stops the video
    // thread before the facade it uses goes; emits nothing.
    ~KvmWorker() override;

    // What becomes of the reports made for the device being closed.
    enum class Pending
    {
        Wait,    // the same device re-opens: they wait for it
        Deliver, // another device is chosen: they reach this one first
        Drop,    // the device went away
    };
    void close(Pending pending);
    // A new mode of the target's picture: only the capture opens again, or
    // the whole device when its capture cannot open apart.
    void reopenVideo();
    // Video thread: only forwards, so the frame stays on the thread that made it.
    void frameHandler(const KvmSamplePtr &sample, size_t &viewportWidth, size_t &viewportHeight,
                      const KvmSamplePtr *original);

public slots:
    void doScan();
    void doSelect(KvmDeviceInfo info);
    void getInputScreenResolutionFeature();

private:
    // The hint's size from the target's last reported size, when known.
    void hintInputResolution();
    // Starts the video thread on the open device and announces the mode and
    // the device.
    void startVideo();

signals:
    void inputScreenResolution(KvmInputScreenResolutionReport report);
    void deviceAdded(KvmDeviceInfo info);
    void deviceRemoved(KvmDeviceInfo info);
    void deviceClosed(KvmDeviceInfo info);
    void deviceSelected(KvmDeviceInfo info);
    // The capture mode an open settled on, from the device's own list: its
    // size and frames per second (0: not known). Emitted before deviceSelected.
    void captureFormat(QSize size, double rate);
    // The device cannot be used and the program cannot go on: `reason` says why.
    void fatalError(QString reason);
    // The system would not let this user open the device: `node` and the
    // errno of the refusal. Said once per arrival and per failed selection.
    void deviceRefused(KvmDeviceInfo info, QString node, int error);
    // A refused device may now be opened (its node's permissions changed).
    void deviceAccessible(KvmDeviceInfo info);
    // Video thread; only ever connected directly (the sizes are references).
    void frame(const KvmSamplePtr &sample, size_t &viewportWidth, size_t &viewportHeight,
               const KvmSamplePtr *original);

private:
    // Emits deviceRefused when the failed open of `dev` was a refusal.
    void reportRefusal(const KvmDeviceInfo &info, const KvmDevice &dev);

    std::deque<KvmDeviceInfo> m_devices;
    // Attached devices this user may not open, looked at again on every scan.
    std::deque<KvmDeviceInfo> m_refused;
    KvmDeviceInfo m_deviceInfo;
    std::unique_ptr<KvmDevice> m_dev;
    std::unique_ptr<KvmVideo> m_video;
    KvmInputScreenResolutionReport m_inputResoultion{};
    KvmVideoFormat m_videoFormatHint;
    // Handed to every video thread.
    const KvmVideoShown m_videoShown;
    const std::shared_ptr<KvmInputLine> m_line;
};

// Main thread. Requests go to the worker as queued signals, reports to the
// input line (their own thread, never behind a capture open); notifications
// come back as signals of the same names.
class KvmController : public QObject
{
    Q_OBJECT
public:
    explicit KvmController(QObject *parent = nullptr);
    // Returns only after the worker and video threads have ended.
    ~KvmController() override;

    void activateScanning(bool active);
    // Whether the frames are shown (the view is visible and its window
    // neither minimised nor unexposed); true from construction. While false
    // frames are taken from the device but not converted, and `frame` is not
    // emitted; the first frame after it turns true is converted and emitted.
    // Thread-safe.
    void setVideoShown(bool shown);
    bool isVideoShown() const;

    // The reports, sent in the order they are made.
    void sendKeyboardReport(const KvmKeyboardReport &report);
    // A keyboard state that lasts `hold` on the target at least: the next
    // report leaves no sooner. The GUI thread never waits for it.
    void sendHeldKeyboardReport(const KvmKeyboardReport &report, std::chrono::milliseconds hold);
    void sendMouseReport(const KvmMouseReport &report);
    void sendTouchReport(const KvmTouchReport &report);
    void sendTouchTypeReport(const KvmTouchTypeReport &report);
    void sendReenumerateSlaveReport();

signals:
    void selectDevice(KvmDeviceInfo info);

    void inputScreenResolution(KvmInputScreenResolutionReport report);
    // Video thread; connect only with Qt::DirectConnection and return before
    // the next frame is wanted.
    void frame(const KvmSamplePtr &sample, size_t &viewportWidth, size_t &viewportHeight,
               const KvmSamplePtr *original);
    void deviceAdded(KvmDeviceInfo info);
    void deviceRemoved(KvmDeviceInfo info);
    void deviceClosed(KvmDeviceInfo info);
    void deviceSelected(KvmDeviceInfo info);
    // Main thread: the capture mode of the open device (KvmWorker::captureFormat).
    void captureFormat(QSize size, double rate);
    // Main thread: an open failed in a way the program cannot go on from.
    void fatalError(QString reason);
    // Main thread: KvmWorker::deviceRefused and deviceAccessible.
    void deviceRefused(KvmDeviceInfo info, QString node, int error);
    void deviceAccessible(KvmDeviceInfo info);

private:
    const KvmVideoShown m_videoShown = std::make_shared<std::atomic<bool>>(true);
    // Outlives the worker, which lends it the device.
    const std::shared_ptr<KvmInputLine> m_line = std::make_shared<KvmInputLine>();
    QThread m_workerThread;
    // Lives in m_workerThread; used here only as the target of the final
    // queued quit.
    KvmWorker *m_worker = nullptr;
    QTimer m_resolutionTimer;
    QTimer m_devScanTimer;
    // The worker is destroyed in its own thread as that thread finishes; the
    // destructor returns only once that is over. QThread::wait alone orders
    // it through Qt's futex locks, which the thread sanitizer cannot see (and
    // returns without any visible hand-over when the thread had already
    // ended), so the end of the worker is published here as well.
    std::mutex m_workerGoneMutex; // Protects m_workerGone.
    std::condition_variable m_workerGoneCond;
    bool m_workerGone = false;
};

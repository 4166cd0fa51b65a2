#include "KvmController.h"

#include <algorithm>
#include <iterator>

#include <QDebug>

#include "platform.h"
#include "velmolog.h"

KvmControllerRegistrator::KvmControllerRegistrator()
{
    qRegisterMetaType<KvmVideoCallback>("KvmVideoCallback");
}

static KvmControllerRegistrator kvmControllerRegistrator;

// --- KvmVideo ---------------------------------------------------------------

KvmVideo::KvmVideo(KvmDevice &dev, KvmVideoShown shown) : m_dev(dev), m_shown(std::move(shown)) {}

KvmVideo::~KvmVideo()
{
    if (isRunning()) {
        requestInterruption();
        // The loop sees the interruption only between frames; a request
        // waiting for a frame (no signal) would otherwise hold it for up to
        // the read timeout.
        m_dev.stopVideo();
        wait();
    }
    m_finished.load(std::memory_order_acquire);
}

void KvmVideo::setCallback(KvmVideoCallback cb)
{
    QMutexLocker lock(&m_mutex);
    m_cb = std::move(cb);
}

void KvmVideo::run()
{
    // The handler writes back the size it wants; it persists for the next request.
    size_t viewportWidth = 0;
    size_t viewportHeight = 0;
    // The unscaled frame is asked for only while the shown one may be scaled:
    // when the last frame was shown at capture size and the view still wants
    // that size, the shown frame is the unscaled one, and making a second
    // copy of it would cost a full frame of memory traffic.
    KvmSamplePtr unscaled; // the last unscaled frame
    bool shownUnscaled = false;
    size_t lastWidth = 0, lastHeight = 0;
    while (!isInterruptionRequested()) {
        KvmSamplePtr sample;
        KvmSamplePtr original;
        // Nothing to show the frame on: its buffer goes straight back to the
        // driver, unconverted. The first request after the view shows again
        // converts, so no picture stays stale for more than a frame.
        const bool shown = !m_shown || m_shown->load(std::memory_order_relaxed);
        const bool wantOriginal =
            !shownUnscaled || viewportWidth != lastWidth || viewportHeight != lastHeight;
        lastWidth = viewportWidth;
        lastHeight = viewportHeight;
        const bool ok = shown ? m_dev.getVideoFrame(sample, viewportWidth, viewportHeight,
                                                    wantOriginal ? &original : nullptr)
                              : m_dev.discardVideoFrame();
        if (!ok) {
            // Ended by the stop that came with the interruption: not an error.
            if (isInterruptionRequested())
                break;
            qCDebug(lcVelmoDevice) << "ERROR DURING FRAME REQUEST";
            emit closed(true);
            m_finished.store(true, std::memory_order_release);
            return;
        }
        if (!shown)
            continue;
        if (!sample) {
            qCDebug(lcVelmoDevice) << "EMPTY FRAME";
            continue;
        }
        const auto sameSize = [](const KvmSamplePtr &a, const KvmSamplePtr &b) {
            return a && b && a->width() == b->width() && a->height() == b->height();
        };
        if (!wantOriginal) {
            // Shown at capture size as before: it is the unscaled frame. If
            // the device scaled it after all (the target's padding changed),
            // the last unscaled frame stands in once and the next request
            // asks for a new one.
            shownUnscaled = sameSize(sample, unscaled);
            original = shownUnscaled ? sample : unscaled;
        } else {
            shownUnscaled = sameSize(sample, original);
        }
        unscaled = original;
        KvmVideoCallback cb;
        {
            QMutexLocker lock(&m_mutex);
            cb = m_cb;
        }
        if (cb)
            cb(sample, viewportWidth, viewportHeight, &original);
    }
    emit closed(false);
    m_finished.store(true, std::memory_order_release);
}

// --- KvmWorker --------------------------------------------------------------

KvmWorker::KvmWorker(KvmVideoShown shown, std::shared_ptr<KvmInputLine> line)
    : m_dev(kvm::create()), m_videoShown(std::move(shown)),
      m_line(line ? std::move(line) : std::make_shared<KvmInputLine>())
{}

KvmWorker::~KvmWorker()
{
    // The last reports (the releases the window sends as it closes) reach
    // the device before it goes.
    m_line->drain();
    m_line->detach(true);
    if (m_video) {
        // A closed(true) still in flight must not reopen a device we are tearing down.
        disconnect(m_video.get(), nullptr, nullptr, nullptr);
        m_video.reset();
    }
    m_dev.reset();
}

void KvmWorker::close(Pending pending)
{
    // The keys let go of as another device is chosen were pressed on this
    // one: they go out first.
    if (pending == Pending::Deliver)
        m_line->drain();
    // No report is sent to the facade from here on; the ones made meanwhile
    // wait for the device to be lent again, unless it went away.
    m_line->detach(pending != Pending::Wait);
    bool wasOpen = false;
    if (m_video) {
        wasOpen = true;
        std::unique_ptr<KvmVideo> video = std::move(m_video);
        video.reset();
    }
    // Destroying the old facade closes its handles; the video thread that used
    // it has ended above.
    m_dev = kvm::create();
    if (wasOpen)
        emit deviceClosed(m_deviceInfo);
}

void KvmWorker::frameHandler(const KvmSamplePtr &sample, size_t &viewportWidth,
                             size_t &viewportHeight, const KvmSamplePtr *original)
{
    emit frame(sample, viewportWidth, viewportHeight, original);
}

void KvmWorker::doScan()
{
    std::deque<KvmDeviceInfo> list = kvm::scan();
    std::sort(list.begin(), list.end());

    std::deque<KvmDeviceInfo> added;
    std::deque<KvmDeviceInfo> removed;
    std::set_difference(list.begin(), list.end(), m_devices.begin(), m_devices.end(),
                        std::back_inserter(added));
    std::set_difference(m_devices.begin(), m_devices.end(), list.begin(), list.end(),
                        std::back_inserter(removed));
    m_devices = std::move(list);

    for (const KvmDeviceInfo &info : removed) {
        m_refused.erase(std::remove(m_refused.begin(), m_refused.end(), info), m_refused.end());
        if (info == m_deviceInfo)
            close(Pending::Drop);
        emit deviceRemoved(info);
    }
    // Rights given while the device stays plugged (a udev rule applied by
    // hand, a group joined): it is announced as if it had just arrived.
    for (auto it = m_refused.begin(); it != m_refused.end();) {
        if (kvm::probeAccess(*it).error != 0) {
            ++it;
            continue;
        }
        KvmDeviceInfo info = *it;
        it = m_refused.erase(it);
        std::unique_ptr<KvmDevice> dev = kvm::create();
        if (dev->open(info, true))
            dev->getFirmwareVersion(info.version);
        emit deviceAccessible(info);
    }
    for (KvmDeviceInfo &info : added) {
        std::unique_ptr<KvmDevice> dev = kvm::create();
        const bool opened = dev->open(info, true);
        if (opened)
            dev->getFirmwareVersion(info.version);
        else
            qCDebug(lcVelmoDevice) << "Can't open KVM device for Version loading";
        emit deviceAdded(info);
        if (!opened)
            reportRefusal(info, *dev);
    }
}

void KvmWorker::reportRefusal(const KvmDeviceInfo &info, const KvmDevice &dev)
{
    const KvmAccessRefusal refusal = dev.accessRefusal();
    if (refusal.error == 0)
        return;
    if (std::find(m_refused.begin(), m_refused.end(), info) == m_refused.end())
        m_refused.push_back(info);
    emit deviceRefused(info, QString::fromStdString(refusal.node), refusal.error);
}

void KvmWorker::doSelect(KvmDeviceInfo info)
{
    // The same device again (a new capture mode, a failed request): its
    // reports wait for the re-open.
    close(info == m_deviceInfo ? Pending::Wait : Pending::Deliver);
    m_deviceInfo = info;
    if (info == KvmDeviceInfo())
        return;

    if ((m_videoFormatHint.width == 0 || m_videoFormatHint.height == 0) &&
        !info.video.formats.empty()) {
        m_videoFormatHint = info.video.formats.front();
        m_videoFormatHint.width = 1920;
        m_videoFormatHint.height = 1080;
    }
    hintInputResolution();

    if (!m_dev->open(info, m_videoFormatHint)) {
        m_line->detach(true);
        emit deviceSelected(KvmDeviceInfo());
        reportRefusal(info, *m_dev);
        qCDebug(lcVelmoDevice) << "Can't open KVM Device";
        const std::string fatal = m_dev->fatalError();
        if (!fatal.empty())
            emit fatalError(QString::fromStdString(fatal));
        return;
    }

    m_line->attach(m_dev.get());
    startVideo();
}

void KvmWorker::hintInputResolution()
{
    if (m_inputResoultion.width != 0 && m_inputResoultion.height != 0) {
        m_videoFormatHint.width = m_inputResoultion.width;
        m_videoFormatHint.height = m_inputResoultion.height;
    }
}

void KvmWorker::reopenVideo()
{
    if (!m_video) {
        doSelect(m_deviceInfo);
        return;
    }
    // The HID function stays open and the input line attached: reports made
    // while the capture stops and starts again leave at their pace instead
    // of waiting for it.
    m_video.reset();
    hintInputResolution();
    if (!m_dev->reopenVideo(m_deviceInfo, m_videoFormatHint)) {
        doSelect(m_deviceInfo);
        return;
    }
    qCDebug(lcVelmoDevice) << "Capture reopened";
    startVideo();
}

void KvmWorker::startVideo()
{
    auto video = std::make_unique<KvmVideo>(*m_dev, m_videoShown);
    video->moveToThread(video.get());
    video->setCallback([this](const KvmSamplePtr &sample, size_t &viewportWidth,
                              size_t &viewportHeight, const KvmSamplePtr *original) {
        frameHandler(sample, viewportWidth, viewportHeight, original);
    });
    // Context `this`: the reopen runs in the worker thread, after the video
    // thread has returned from run().
    connect(video.get(), &KvmVideo::closed, this, [this](bool error) {
        if (error)
            doSelect(m_deviceInfo);
    });
    m_video = std::move(video);
    m_video->start();
    qCDebug(lcVelmoDevice) << "Device opened";
    // The open leaves the chosen mode in the hint; without a list of modes
    // nothing was chosen and the hint says nothing about this stream.
    if (m_deviceInfo.video.formats.empty()) {
        emit captureFormat(QSize(), 0.0);
    } else {
        const KvmVideoFormat &f = m_videoFormatHint;
        const double rate = f.fps_den != 0 ? double(f.fps_num) / double(f.fps_den) : f.fps;
        emit captureFormat(QSize(int(f.width), int(f.height)), rate);
    }
    emit deviceSelected(m_deviceInfo);
}

void KvmWorker::getInputScreenResolutionFeature()
{
    // An open that failed (a capture node that answered no format query,
    // say) is tried again on this poll while the device is still attached:
    // a device that recovers brings its video back by itself.
    if (!m_video && m_deviceInfo != KvmDeviceInfo() &&
        std::binary_search(m_devices.begin(), m_devices.end(), m_deviceInfo)) {
        qCDebug(lcVelmoDevice) << "Retrying the open of the selected device";
        doSelect(m_deviceInfo);
        if (!m_video)
            return;
    }
    KvmInputScreenResolutionReport report{};
    bool ok = false;
    {
        // A feature report on the handles the reports use: one at a time.
        const KvmInputLine::Exclusive alone(*m_line);
        ok = m_dev->getSizeReport(report);
    }
    if (!ok)
        return;
    qCDebug(lcVelmoDevice) << "Input res: " << report.width << report.height;

    if (report.width != m_inputResoultion.width || report.height != m_inputResoultion.height ||
        report.flags != m_inputResoultion.flags) {
        m_inputResoultion = report;
        if (report.width != 0 && report.height != 0)
            reopenVideo();
    }
    emit inputScreenResolution(report);
}

// --- KvmController ----------------------------------------------------------

KvmController::KvmController(QObject *parent) : QObject(parent)
{
    auto *worker = new KvmWorker(m_videoShown, m_line);
    m_worker = worker;
    worker->moveToThread(&m_workerThread);
    // Runs in the worker thread as it finishes, after its event loop: the
    // worker goes in its own thread, and then the destructor may go on.
    connect(
        &m_workerThread, &QThread::finished, this,
        [this, worker] {
            delete worker;
            {
                std::lock_guard<std::mutex> lock(m_workerGoneMutex);
                m_workerGone = true;
            }
            m_workerGoneCond.notify_all();
        },
        Qt::DirectConnection);

    connect(worker, &KvmWorker::inputScreenResolution, this, &KvmController::inputScreenResolution);
    // Reports made after a choice are for the chosen device: they wait for
    // the worker to carry it out, behind whatever it does first.
    connect(
        this, &KvmController::selectDevice, this, [this] { m_line->chooseDevice(); },
        Qt::DirectConnection);
    connect(this, &KvmController::selectDevice, worker,
            [worker, line = m_line](KvmDeviceInfo info) {
                worker->doSelect(std::move(info));
                line->passChoice();
            });
    connect(worker, &KvmWorker::frame, this, &KvmController::frame, Qt::DirectConnection);

    connect(worker, &KvmWorker::deviceAdded, this, &KvmController::deviceAdded);
    connect(worker, &KvmWorker::deviceRemoved, this, &KvmController::deviceRemoved);
    connect(worker, &KvmWorker::deviceClosed, this, &KvmController::deviceClosed);
    connect(worker, &KvmWorker::deviceSelected, this, &KvmController::deviceSelected);
    connect(worker, &KvmWorker::captureFormat, this, &KvmController::captureFormat);
    connect(worker, &KvmWorker::fatalError, this, &KvmController::fatalError);
    connect(worker, &KvmWorker::deviceRefused, this, &KvmController::deviceRefused);
    connect(worker, &KvmWorker::deviceAccessible, this, &KvmController::deviceAccessible);

    m_resolutionTimer.setInterval(1000);
    connect(&m_resolutionTimer, &QTimer::timeout, worker,
            &KvmWorker::getInputScreenResolutionFeature);
    m_devScanTimer.setInterval(500);
    connect(&m_devScanTimer, &QTimer::timeout, worker, &KvmWorker::doScan);

    m_workerThread.start();
    m_resolutionTimer.start();
    m_devScanTimer.start();
}

KvmController::~KvmController()
{
    disconnect(this, nullptr, this, nullptr);
    disconnect(&m_devScanTimer, nullptr, nullptr, nullptr);
    disconnect(&m_resolutionTimer, nullptr, nullptr, nullptr);
    m_devScanTimer.stop();
    m_resolutionTimer.stop();
    // Queued behind the requests already made (a select still to come
    // lends the device its reports wait for); the worker lets the reports
    // made so far reach the device as it goes.
    QThread *thread = &m_workerThread;
    QMetaObject::invokeMethod(
        m_worker, [thread] { thread->quit(); }, Qt::QueuedConnection);
    m_workerThread.wait();
    std::unique_lock<std::mutex> lock(m_workerGoneMutex);
    m_workerGoneCond.wait(lock, [this] { return m_workerGone; });
}

void KvmController::sendKeyboardReport(const KvmKeyboardReport &report)
{
    sendHeldKeyboardReport(report, std::chrono::milliseconds(0));
}

void KvmController::sendHeldKeyboardReport(const KvmKeyboardReport &report,
                                           std::chrono::milliseconds hold)
{
    KvmInputLine::Report r;
    r.kind = KvmInputLine::Report::Keyboard;
    r.keyboard = report;
    r.hold = hold;
    m_line->post(r);
}

void KvmController::sendMouseReport(const KvmMouseReport &report)
{
    KvmInputLine::Report r;
    r.kind = KvmInputLine::Report::Mouse;
    r.mouse = report;
    m_line->post(r);
}

void KvmController::sendTouchReport(const KvmTouchReport &report)
{
    KvmInputLine::Report r;
    r.kind = KvmInputLine::Report::Touch;
    r.touch = report;
    m_line->post(r);
}

void KvmController::sendTouchTypeReport(const KvmTouchTypeReport &report)
{
    KvmInputLine::Report r;
    r.kind = KvmInputLine::Report::TouchType;
    r.touchType = report;
    m_line->post(r);
}

void KvmController::sendReenumerateSlaveReport()
{
    KvmInputLine::Report r;
    r.kind = KvmInputLine::Report::Reenumerate;
    m_line->post(r);
}

void KvmController::setVideoShown(bool shown)
{
    m_videoShown->store(shown, std::memory_order_relaxed);
}

bool KvmController::isVideoShown() const
{
    return m_videoShown->load(std::memory_order_relaxed);
}

void KvmController::activateScanning(bool active)
{
    if (active)
        m_devScanTimer.start();
    else
        m_devScanTimer.stop();
}

#include "v4l2kvmdevice.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>

#include <sys/eventfd.h>

#include "framepipeline.h"
#include "framereuse.h"
#include "paddings.h"

namespace {

constexpr std::chrono::milliseconds kDefaultReadTimeout{2000};
// The pause an open keeps after raising the stop flag: a frame request still
// waiting on the old capture device notices the flag within its 500 ms
// select even where it is not woken. The replacement itself waits for the
// request to end (V4l2KvmDevicePriv::stopAndLock), however long it takes.
constexpr std::chrono::milliseconds kStopGrace{500};
constexpr uint64_t kStatisticsFrames = 60;

std::ostream &operator<<(std::ostream &os, const KvmVideoFormat &f)
{
    return os << f.width << "x" << f.height << ", PixFmt: " << fcc2s(uint32_t(f.mediaFormat))
              << ", FPS: " << f.fps;
}

uint32_t bppOf(int32_t code)
{
    return v4l2_media_format_bpp(code < 0 ? 0u : uint32_t(code));
}

bool sameRate(double a, double b)
{
    return std::fabs(a - b) <= DBL_EPSILON;
}

// Sleeps the whole duration even when signals interrupt it.
void sleepFully(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
}

void logInterrupted()
{
    std::clog << "doGetVideoFrame: interrupt callback non zero status detected\n";
}

int64_t microsecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                t0)
               .count() /
           1000;
}

} // namespace

namespace kvm {

std::optional<KvmVideoFormat> chooseVideoFormat(const std::deque<KvmVideoFormat> &listed,
                                                const KvmVideoFormat &hint)
{
    // A mode above the bound is as good as not listed.
    std::deque<KvmVideoFormat> formats;
    for (const KvmVideoFormat &f : listed) {
        if (frameSizeAllowed(f.width, f.height))
            formats.push_back(f);
        else
            std::clog << "Skip format above " << kMaxFrameWidth << "x" << kMaxFrameHeight << ": "
                      << f << "\n";
    }
    std::deque<KvmVideoFormat> candidates;

    if (hint.width != 0 && hint.height != 0) {
        double bestWeight = std::numeric_limits<double>::max();
        const KvmVideoFormat *best = nullptr;
        for (const KvmVideoFormat &f : formats) {
            const double weight = std::fabs(double(f.height) - double(hint.height)) +
                                  std::fabs(double(f.width) - double(hint.width));
            std::clog << "Check format: " << f << ", weight: " << weight << "\n";
            if (weight < bestWeight) {
                bestWeight = weight;
                best = &f;
                std::clog << "  Found suitable format: " << f << "\n";
            }
        }
        if (best) {
            const uint64_t w = best->width, h = best->height;
            for (const KvmVideoFormat &f : formats)
                if (f.width == w && f.height == h)
                    candidates.push_back(f);
        }
    }

    {
        const bool fromList = candidates.empty();
        const std::deque<KvmVideoFormat> &source = fromList ? formats : candidates;
        const KvmVideoFormat *target = nullptr;
        for (const KvmVideoFormat &f : source) {
            if (f.mediaFormat == hint.mediaFormat) {
                target = &f;
                break;
            }
        }
        if (!target) {
            uint32_t highest = 0;
            for (const KvmVideoFormat &f : source) {
                if (bppOf(f.mediaFormat) > highest) {
                    highest = bppOf(f.mediaFormat);
                    target = &f;
                }
            }
        }
        if (target) {
            std::deque<KvmVideoFormat> kept;
            for (const KvmVideoFormat &f : source)
                if (f.mediaFormat == target->mediaFormat)
                    kept.push_back(f);
            candidates = std::move(kept);
        }
    }

    {
        const std::deque<KvmVideoFormat> &source = candidates.empty() ? formats : candidates;
        const KvmVideoFormat *target = nullptr;
        if (hint.fps > 0) {
            for (const KvmVideoFormat &f : source) {
                if (sameRate(f.fps, hint.fps)) {
                    target = &f;
                    break;
                }
            }
        }
        if (!target) {
            double highest = 0;
            for (const KvmVideoFormat &f : source) {
                if (f.fps > highest) {
                    highest = f.fps;
                    target = &f;
                }
            }
        }
        if (target) {
            std::deque<KvmVideoFormat> kept;
            for (const KvmVideoFormat &f : source)
                if (sameRate(f.fps, target->fps))
                    kept.push_back(f);
            candidates = std::move(kept);
        }
    }

    if (!candidates.empty())
        return candidates.front();
    if (!formats.empty())
        return formats.front();
    return std::nullopt;
}

VideoCounters &videoCounters()
{
    static VideoCounters counters;
    return counters;
}

std::chrono::milliseconds readTimeoutFromValue(const char *value, bool &malformed)
{
    malformed = false;
    if (!value)
        return kDefaultReadTimeout;
    const std::string text(value);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        malformed = true;
        return kDefaultReadTimeout;
    }
    errno = 0;
    const unsigned long long ms = std::strtoull(value, nullptr, 10);
    if (errno == ERANGE || ms > std::numeric_limits<uint32_t>::max()) {
        malformed = true;
        return kDefaultReadTimeout;
    }
    if (ms == 0)
        return kDefaultReadTimeout;
    return std::chrono::milliseconds(ms);
}

} // namespace kvm

// What one video function keeps between calls. The worker thread opens and
// reads size reports, the video thread requests frames; the comments on the
// fields say who touches what.
struct V4l2KvmDevicePriv
{
    using Clock = std::chrono::steady_clock;

    // How a captured frame is shown: its size, the size it is scaled to, and
    // the input resolution that decided that.
    struct Shape
    {
        uint64_t srcWidth = 0, srcHeight = 0;
        uint64_t outWidth = 0, outHeight = 0;
        KvmInputScreenResolutionReport inputResolution{0, 0, 0};

        bool valid() const
        {
            return srcWidth != 0 && srcHeight != 0 && outWidth != 0 && outHeight != 0;
        }
    };

    V4l2KvmDevicePriv();

    void resetTimeout() { lastRequestTime = Clock::now(); }
    // The timeout of a frame request from TOVRIN3_READ_TIMEOUT, read at each
    // call (see kvm::readTimeoutFromValue); a malformed value is reported once.
    std::chrono::milliseconds readTimeout();
    // The capture device's interrupt handler: non-zero when the request
    // should stop waiting (a stop request, or the read timeout passed).
    int interruptHandler();

    // Raises requestStop and wakes a frame request waiting for a frame, from
    // any thread.
    void stop();
    // Raises the stop request, then waits until no frame request runs; returns
    // with deviceMutex held, so that none starts until the caller is done.
    std::unique_lock<std::mutex> stopAndLock();

    void setInputResolution(const KvmInputScreenResolutionReport &report);
    KvmInputScreenResolutionReport getInputResolution() const;

    // The steps of a frame request, video thread only.
    //
    // Starts a request: the capture device, or null (logged) when there is
    // none or a stop is pending. endRequest ends it.
    V4l2Device *beginRequest();
    void endRequest();
    // Waits for the next frame of the driver and reads it into `captured`,
    // or gives it straight back unread when that is null; false when the
    // wait was stopped or the read failed (logged).
    bool takeFrame(V4l2Device &device, V4l2KvmSample *captured);
    Shape shapeOf(const V4l2KvmSample &captured, uint64_t viewportWidth, uint64_t viewportHeight);
    // Makes the frame to show (and, when wanted, the unscaled one) as the
    // plan says; `result` is libyuv's. False when there was no memory for
    // the frame: only this one is lost.
    bool convert(const V4l2KvmSample &captured, const Shape &shape, FrameReuse::Plan &plan,
                 bool wantConverted, V4l2KvmSample &scaled, V4l2KvmSample &converted, int &result);
    // Keeps the captured frame to compare the next one with when it is a copy
    // of its own; a buffer lent by the driver goes back to it here.
    void releaseCapture(const V4l2Device &device, V4l2KvmSample captured,
                        const FrameReuse::Plan &plan);
    // Adds the request's time to the statistics and logs them every 60 frames.
    void countFrame(Clock::time_point t0, const Shape &shape);
    void logStatistics(const Shape &shape);

    // Set while an open replaces the capture device, or after a stop until
    // the next open; a frame request sees it through the interrupt handler.
    std::atomic<bool> requestStop{false};
    // Written under deviceMutex (by an open, or by a request as it starts) and
    // read by the interrupt handler in that request's thread.
    Clock::time_point lastRequestTime{};
    // Written by the worker thread's size-report path, read by every frame
    // request on the video thread; always copied whole under the mutex so a
    // frame never mixes two reports.
    KvmInputScreenResolutionReport inputResolution{0, 0, 0};
    std::unique_ptr<V4l2Device> device;
    // Statistics of the frame path; request thread only.
    uint64_t timeCount = 0;
    std::map<std::string, int64_t> times;
    int64_t timeTotal = 0;

    // Protects inputResolution.
    mutable std::mutex inputResolutionMutex;
    // Protects device, pipeline, fatalError and requestRunning. A frame
    // request holds it only to start and to end; an open holds it from the
    // moment no request runs until the new device streams, so a request never
    // sees a device being replaced or half set up.
    std::mutex deviceMutex;
    // Signalled when a frame request ends (requestRunning goes false).
    std::condition_variable requestEnded;
    bool requestRunning = false;
    // An eventfd in the poll set of every frame request: stop() makes it
    // readable so that the waiting request ends at once instead of after its
    // select timeout or the read timeout.
    kvm::UniqueFd stopEvent;
    // Buffers and the helper thread of the frame path; set up by the first
    // open, used by frame requests.
    std::unique_ptr<FramePipeline> pipeline;
    // Frames shown at capture size made in the buffers of earlier ones, and
    // the change records of every frame. Request thread only.
    FrameReuse reuse;
    // The last malformed TOVRIN3_READ_TIMEOUT value reported, so that a
    // value is complained about once and not every 500 ms. Request thread only.
    std::optional<std::string> reportedTimeoutValue;
    // Why the last open failed in a way the program cannot go on from.
    std::string fatalError;
};

std::chrono::milliseconds V4l2KvmDevicePriv::readTimeout()
{
    const char *value = std::getenv("TOVRIN3_READ_TIMEOUT");
    bool malformed = false;
    const auto timeout = kvm::readTimeoutFromValue(value, malformed);
    if (malformed && reportedTimeoutValue != std::string(value)) {
        std::cerr << "TOVRIN3_READ_TIMEOUT '" << value
                  << "' is not a number of milliseconds up to 4294967295, using 2000\n";
        reportedTimeoutValue = value;
    }
    return timeout;
}

int V4l2KvmDevicePriv::interruptHandler()
{
    const auto elapsed = Clock::now() - lastRequestTime;
    if (elapsed < readTimeout())
        return requestStop.load() ? 1 : 0;
    std::clog << "V4L2 interrupt handler: timeout\n";
    return 1;
}

V4l2KvmDevicePriv::V4l2KvmDevicePriv() : stopEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // Without it a stop is still seen, at the latest after the 500 ms wait.
    if (!stopEvent.isValid())
        errno_log("eventfd");
}

void V4l2KvmDevicePriv::stop()
{
    requestStop.store(true);
    if (stopEvent.isValid()) {
        const uint64_t one = 1;
        // Only fails when the counter is saturated, which wakes the request too.
        [[maybe_unused]] const ssize_t n = ::write(stopEvent.get(), &one, sizeof one);
    }
}

std::unique_lock<std::mutex> V4l2KvmDevicePriv::stopAndLock()
{
    stop();
    std::unique_lock<std::mutex> lock(deviceMutex);
    requestEnded.wait(lock, [this] { return !requestRunning; });
    return lock;
}

void V4l2KvmDevicePriv::setInputResolution(const KvmInputScreenResolutionReport &report)
{
    std::lock_guard<std::mutex> lock(inputResolutionMutex);
    inputResolution = report;
}

KvmInputScreenResolutionReport V4l2KvmDevicePriv::getInputResolution() const
{
    std::lock_guard<std::mutex> lock(inputResolutionMutex);
    return inputResolution;
}

V4l2KvmDevice::V4l2KvmDevice(KvmDevice *parent)
    : m_parent(parent), m_priv(std::make_unique<V4l2KvmDevicePriv>())
{}

V4l2KvmDevice::~V4l2KvmDevice()
{
    std::clog << "V4L2 Priv Dtor start\n";
    {
        // The owner should have ended its frame requests; if one still runs,
        // it is ended and waited for rather than left on a freed device.
        std::unique_lock<std::mutex> lock = m_priv->stopAndLock();
        m_priv->device.reset();
    }
    std::clog << "V4L2 Priv Dtor stop\n";
}

bool V4l2KvmDevice::doOpen(const KvmDeviceInfo &info, KvmVideoFormat &hint, bool skipVideo)
{
    if (skipVideo)
        return true;

    V4l2KvmDevicePriv &p = *m_priv;
    // Wakes a request waiting on the old device at once.
    p.stop();
    sleepFully(kStopGrace);
    // From here until the new device streams no frame request runs: one that
    // starts meanwhile waits for the lock and then uses the new device.
    std::unique_lock<std::mutex> lock = p.stopAndLock();

    p.fatalError.clear();
    p.device = std::make_unique<V4l2Device>(info.video.path);
    if (p.stopEvent.isValid()) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(p.stopEvent.get(), &count, sizeof count);
    }
    p.requestStop.store(false);
    p.device->setInterruptHandler([&p]() -> int { return p.interruptHandler(); });
    p.device->setStopFd(p.stopEvent.get());
    if (!p.pipeline)
        p.pipeline = std::make_unique<FramePipeline>();
    FramePipeline *pipeline = p.pipeline.get();
    p.device->setFrameCopier([pipeline](uint32_t format, uint32_t width, uint32_t height,
                                        const uint8_t *source, size_t count, uint32_t stride) {
        return pipeline->copyCaptured(format, width, height, source, count, stride);
    });

    std::clog << "Request Hint: " << hint << "\n";

    if (auto chosen = kvm::chooseVideoFormat(info.video.formats, hint)) {
        std::clog << "FOUND PREFERRED FORMAT: " << *chosen << "\n";
        hint = *chosen;
        p.device->setWidth(uint32_t(chosen->width));
        p.device->setHeight(uint32_t(chosen->height));
        p.device->setFormat(uint32_t(chosen->mediaFormat));
        p.device->setRate(uint32_t(chosen->fps_num), uint32_t(chosen->fps_den));
    }

    std::clog << "Path: " << info.video.path << std::endl;
    p.resetTimeout();

    if (!p.device->openDevice() || p.device->initDevice() < 0 || !p.device->startCapturing()) {
        p.fatalError = p.device->fatalError();
        p.device.reset();
        return false;
    }
    return true;
}

bool V4l2KvmDevice::doSendKeyboardReport(const KvmKeyboardReport &report)
{
    return m_parent ? m_parent->sendKeyboardReport(report) : false;
}

bool V4l2KvmDevice::doSendMouseReport(const KvmMouseReport &report)
{
    return m_parent ? m_parent->sendMouseReport(report) : false;
}

bool V4l2KvmDevice::doSendTouchReport(const KvmTouchReport &report)
{
    return m_parent ? m_parent->sendTouchReport(report) : false;
}

bool V4l2KvmDevice::doGetSizeReport(KvmInputScreenResolutionReport &report)
{
    if (!m_parent)
        return false;
    const bool ok = m_parent->getSizeReport(report);
    if (ok)
        m_priv->setInputResolution(report);
    return ok;
}

bool V4l2KvmDevice::doSendTouchTypeReport(const KvmTouchTypeReport &report)
{
    return m_parent ? m_parent->sendTouchTypeReport(report) : false;
}

bool V4l2KvmDevice::doSendReenumerateSlaveReport()
{
    return m_parent ? m_parent->sendReenumerateSlaveReport() : false;
}

bool V4l2KvmDevice::doGetFirmwareVersion(std::string &version)
{
    return m_parent ? m_parent->getFirmwareVersion(version) : false;
}

V4l2Device *V4l2KvmDevicePriv::beginRequest()
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!device)
        return nullptr;
    if (requestStop.load()) {
        logInterrupted();
        return nullptr;
    }
    requestRunning = true;
    resetTimeout();
    return device.get();
}

void V4l2KvmDevicePriv::endRequest()
{
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        requestRunning = false;
    }
    requestEnded.notify_all();
}

bool V4l2KvmDevicePriv::takeFrame(V4l2Device &capture, V4l2KvmSample *captured)
{
    std::error_code ec;
    const bool taken = captured ? capture.getFrame(*captured, ec) : capture.discardFrame(ec);
    if (!taken) {
        if (ec == std::errc::interrupted)
            logInterrupted();
        return false;
    }
    kvm::videoCounters().taken.fetch_add(1, std::memory_order_relaxed);
    return true;
}

V4l2KvmDevicePriv::Shape V4l2KvmDevicePriv::shapeOf(const V4l2KvmSample &captured,
                                                    uint64_t viewportWidth, uint64_t viewportHeight)
{
    Shape shape;
    shape.srcWidth = captured.width();
    shape.srcHeight = captured.height();
    // Read once: the output size and the change record follow one report.
    shape.inputResolution = getInputResolution();
    std::tie(shape.outWidth, shape.outHeight) = paddings::calculate_output_dimension(
        shape.inputResolution, shape.srcWidth, shape.srcHeight, viewportWidth, viewportHeight);
    return shape;
}

bool V4l2KvmDevicePriv::convert(const V4l2KvmSample &captured, const Shape &shape,
                                FrameReuse::Plan &plan, bool wantConverted, V4l2KvmSample &scaled,
                                V4l2KvmSample &converted, int &result)
{
    kvm::videoCounters().converted.fetch_add(1, std::memory_order_relaxed);
    try {
        result = FrameReuse::makeFrame(captured, plan, *pipeline, wantConverted, scaled, converted);
    } catch (const std::bad_alloc &) {
        std::cerr << "No memory for a " << shape.srcWidth << "x" << shape.srcHeight << " -> "
                  << shape.outWidth << "x" << shape.outHeight << " frame, skipped" << std::endl;
        return false;
    }
    return true;
}

void V4l2KvmDevicePriv::releaseCapture(const V4l2Device &capture, V4l2KvmSample captured,
                                       const FrameReuse::Plan &plan)
{
    if (capture.lastFrameCopied())
        reuse.keep(std::move(captured), plan);
}

void V4l2KvmDevicePriv::countFrame(Clock::time_point t0, const Shape &shape)
{
    const int64_t total = microsecondsSince(t0);
    times["03Total"] += total;
    timeTotal += total;
    if (++timeCount == kStatisticsFrames)
        logStatistics(shape);
}

void V4l2KvmDevicePriv::logStatistics(const Shape &shape)
{
    const double count = double(timeCount);
    std::clog << "Getting video time: " << double(timeTotal) / count << "(" << shape.srcWidth << "x"
              << shape.srcHeight << " -> " << shape.outWidth << "x" << shape.outHeight << ")\n";
    double previous = 0;
    for (const auto &[key, value] : times) {
        const double average = double(value) / count;
        std::clog << "   " << key << ": " << average << ", " << average - previous << "\n";
        previous = average;
    }
    timeTotal = 0;
    timeCount = 0;
    times.clear();
}

bool V4l2KvmDevice::doDiscardVideoFrame() const
{
    V4l2KvmDevicePriv &p = *m_priv;
    V4l2Device *device = p.beginRequest();
    if (!device)
        return false;
    kvm::ScopeGuard ended([&p] { p.endRequest(); });
    return p.takeFrame(*device, nullptr);
}

bool V4l2KvmDevice::doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame,
                                    uint64_t viewportWidth, uint64_t viewportHeight) const
{
    V4l2KvmDevicePriv &p = *m_priv;
    V4l2Device *device = p.beginRequest();
    if (!device)
        return false;
    // Whatever way the request ends, an open or the destructor waiting to
    // replace the device may go on.
    kvm::ScopeGuard ended([&p] { p.endRequest(); });

    V4l2KvmSample captured;
    if (!p.takeFrame(*device, &captured))
        return false;
    const auto t0 = V4l2KvmDevicePriv::Clock::now();
    const V4l2KvmDevicePriv::Shape shape = p.shapeOf(captured, viewportWidth, viewportHeight);
    if (!shape.valid()) {
        std::cerr << "Wrong frame size: " << shape.srcWidth << "x" << shape.srcHeight << " -> "
                  << shape.outWidth << "x" << shape.outHeight << std::endl;
        return true;
    }

    const bool wantConverted = originalFrame != nullptr;
    FrameReuse::Plan plan = p.reuse.plan(captured, shape.outWidth, shape.outHeight,
                                         shape.inputResolution, wantConverted);
    V4l2KvmSample scaled, converted;
    int result = 0;
    if (!p.convert(captured, shape, plan, wantConverted, scaled, converted, result))
        return true; // the caller sees no frame and asks again
    p.releaseCapture(*device, std::move(captured), plan);
    if (result < 0)
        std::cerr << "Error during scaling: " << result << "\n";
    p.times["02Scale"] += microsecondsSince(t0);

    frame = p.reuse.share(std::move(scaled), plan.change, result >= 0);
    // Made with every scaled frame, wanted or not: let go of, it is what the
    // next scaled frame is brought up to date from.
    KvmSamplePtr unscaled = p.reuse.shareUnscaled(std::move(converted), plan.change, result >= 0);
    if (originalFrame)
        *originalFrame = std::move(unscaled);
    p.countFrame(t0, shape);
    return true;
}

void V4l2KvmDevice::doStopVideo()
{
    m_priv->stop();
}

std::string V4l2KvmDevice::doFatalError() const
{
    std::lock_guard<std::mutex> lock(m_priv->deviceMutex);
    return m_priv->fatalError;
}

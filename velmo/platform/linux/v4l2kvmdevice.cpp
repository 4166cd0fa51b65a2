#include "v4l2kvmdevice.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>
#include <thread>

#include <sys/eventfd.h>

#include "framepipeline.h"
#include "paddings.h"

namespace {

constexpr std::chrono::milliseconds kDefaultReadTimeout{2000};
// The pause an open keeps after raising the stop flag: a frame request still
// waiting on the old capture device notices the flag within its 500 ms
// select even where it is not woken. The replacement itself waits for the
// request to end (V4l2KvmDevicePriv::stopAndLock), however long it takes.
constexpr std::chrono::milliseconds kStopGrace{500};
constexpr uint64_t kStatisticsFrames = 60;
// Frames whose changes are kept: a recycled buffer comes back one or two
// frames later, a few more when painting lags.
constexpr size_t kChangeHistory = 8;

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
    p.device->setInterruptHandler([&p]() -> int {
        const auto elapsed = V4l2KvmDevicePriv::Clock::now() - p.lastRequestTime;
        if (elapsed < p.readTimeout())
            return p.requestStop.load() ? 1 : 0;
        std::clog << "V4L2 interrupt handler: timeout\n";
        return 1;
    });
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

namespace kvm {

VideoCounters &videoCounters()
{
    static VideoCounters counters;
    return counters;
}

uint64_t nextFrameSequence()
{
    static std::atomic<uint64_t> sequence{0};
    return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace kvm

V4l2Device *V4l2KvmDevice::beginRequest() const
{
    V4l2KvmDevicePriv &p = *m_priv;
    std::lock_guard<std::mutex> lock(p.deviceMutex);
    if (!p.device)
        return nullptr;
    if (p.requestStop.load()) {
        std::clog << "doGetVideoFrame: interrupt callback non zero status detected\n";
        return nullptr;
    }
    p.requestRunning = true;
    p.resetTimeout();
    return p.device.get();
}

void V4l2KvmDevice::endRequest() const
{
    V4l2KvmDevicePriv &p = *m_priv;
    {
        std::lock_guard<std::mutex> lock(p.deviceMutex);
        p.requestRunning = false;
    }
    p.requestEnded.notify_all();
}

bool V4l2KvmDevice::doDiscardVideoFrame() const
{
    V4l2Device *device = beginRequest();
    if (!device)
        return false;
    kvm::ScopeGuard ended([this] { endRequest(); });
    std::error_code ec;
    if (!device->discardFrame(ec)) {
        if (ec == std::errc::interrupted)
            std::clog << "doGetVideoFrame: interrupt callback non zero status detected\n";
        return false;
    }
    kvm::videoCounters().taken.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool V4l2KvmDevice::doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame,
                                    uint64_t viewportWidth, uint64_t viewportHeight) const
{
    V4l2KvmDevicePriv &p = *m_priv;
    V4l2Device *device = beginRequest();
    if (!device)
        return false;
    // Whatever way the request ends, an open or the destructor waiting to
    // replace the device may go on.
    kvm::ScopeGuard ended([this] { endRequest(); });
    V4l2KvmSample captured;
    std::error_code ec;
    if (!device->getFrame(captured, ec)) {
        if (ec == std::errc::interrupted)
            std::clog << "doGetVideoFrame: interrupt callback non zero status detected\n";
        return false;
    }
    kvm::videoCounters().taken.fetch_add(1, std::memory_order_relaxed);

    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t srcWidth = captured.width();
    const uint64_t srcHeight = captured.height();
    const auto [outWidth, outHeight] = paddings::calculate_output_dimension(
        p.getInputResolution(), srcWidth, srcHeight, viewportWidth, viewportHeight);

    if (srcWidth == 0 || srcHeight == 0 || outWidth == 0 || outHeight == 0) {
        std::cerr << "Wrong frame size: " << srcWidth << "x" << srcHeight << " -> " << outWidth
                  << "x" << outHeight << std::endl;
        return true;
    }

    // Which rows differ from the frame shown last, when that one was shown
    // the same way; the view then repaints only those.
    KvmSampleChange change;
    {
        const auto &last = p.lastShown;
        const auto input = p.getInputResolution();
        size_t first = 0, end = srcHeight;
        if (last.sequence != 0 && last.outWidth == outWidth && last.outHeight == outHeight &&
            last.inputResolution.width == input.width &&
            last.inputResolution.height == input.height &&
            last.inputResolution.flags == input.flags &&
            kvm::changedRows(last.captured, captured, first, end)) {
            change.base = last.sequence;
            if (outHeight != srcHeight && first < end) {
                // A scaled row reads the source rows under it and two more on
                // either side.
                const uint64_t lo = first * outHeight / srcHeight;
                const uint64_t hi = (end * outHeight + srcHeight - 1) / srcHeight + 2;
                first = size_t(lo > 2 ? lo - 2 : 0);
                end = size_t(std::min<uint64_t>(hi, outHeight));
            }
            change.firstRow = first;
            change.endRow = end;
        }
        change.sequence = kvm::nextFrameSequence();
        p.lastShown.sequence = 0;
    }

    // Shown at capture size: the buffer of an earlier frame nobody holds any
    // more is brought up to date where little changed since (a desktop mostly
    // stands still), converting only those rows.
    const bool atCaptureSize = outWidth == srcWidth && outHeight == srcHeight;
    if (atCaptureSize) {
        p.history.push_back(change);
        if (p.history.size() > kChangeHistory)
            p.history.pop_front();
    } else {
        p.history.clear();
    }
    V4l2KvmSample reuse;
    uint64_t holds = 0;
    if (atCaptureSize && !originalFrame) {
        std::lock_guard<std::mutex> lock(p.recycled->mutex);
        reuse = std::move(p.recycled->buffer);
        holds = p.recycled->holds;
        p.recycled->holds = 0;
    }
    size_t first = 0, end = 0;
    const bool upToDate =
        reuse.size() != 0 && reuse.width() == srcWidth && reuse.height() == srcHeight &&
        kvm::rowsChangedSince(p.history, holds, first, end) && (end - first) * 2 < srcHeight;

    V4l2KvmSample scaled;
    V4l2KvmSample converted;
    int result = 0;
    kvm::videoCounters().converted.fetch_add(1, std::memory_order_relaxed);
    try {
        if (upToDate) {
            if (first < end)
                result = p.pipeline->refreshRows(captured, first, end, reuse);
            scaled = std::move(reuse);
        } else {
            result = p.pipeline->process(captured, outWidth, outHeight, originalFrame != nullptr,
                                         scaled, converted);
        }
    } catch (const std::bad_alloc &) {
        // Only this frame is lost: the caller sees no frame and asks again,
        // as after a wrong frame size.
        std::cerr << "No memory for a " << srcWidth << "x" << srcHeight << " -> " << outWidth << "x"
                  << outHeight << " frame, skipped" << std::endl;
        return true;
    }
    // A copy is kept to compare the next frame with; a lent capture buffer
    // goes back to the driver here.
    if (device->lastFrameCopied()) {
        p.lastShown.captured = std::move(captured);
        p.lastShown.sequence = change.sequence;
        p.lastShown.outWidth = outWidth;
        p.lastShown.outHeight = outHeight;
        p.lastShown.inputResolution = p.getInputResolution();
    }
    captured = V4l2KvmSample();
    if (result < 0)
        std::cerr << "Error during scaling: " << result << "\n";
    p.times["02Scale"] += microsecondsSince(t0);

    auto *shown = new V4l2KvmSample(std::move(scaled));
    shown->setChange(change);
    if (atCaptureSize && result >= 0) {
        frame = KvmSamplePtr(shown, [slot = p.recycled, sequence = change.sequence](KvmSample *s) {
            auto *sample = static_cast<V4l2KvmSample *>(s);
            V4l2KvmSample older;
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                older = std::move(slot->buffer);
                slot->buffer = std::move(*sample);
                slot->holds = sequence;
            }
            delete sample;
        });
    } else {
        frame = KvmSamplePtr(shown);
    }
    if (originalFrame)
        *originalFrame = std::make_shared<V4l2KvmSample>(std::move(converted));

    const int64_t total = microsecondsSince(t0);
    p.times["03Total"] += total;
    p.timeTotal += total;
    if (++p.timeCount == kStatisticsFrames)
        logStatistics(srcWidth, srcHeight, outWidth, outHeight);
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

void V4l2KvmDevice::logStatistics(uint64_t srcWidth, uint64_t srcHeight, uint64_t outWidth,
                                  uint64_t outHeight) const
{
    V4l2KvmDevicePriv &p = *m_priv;
    const double count = double(p.timeCount);
    std::clog << "Getting video time: " << double(p.timeTotal) / count << "(" << srcWidth << "x"
              << srcHeight << " -> " << outWidth << "x" << outHeight << ")\n";
    double previous = 0;
    for (const auto &[key, value] : p.times) {
        const double average = double(value) / count;
        std::clog << "   " << key << ": " << average << ", " << average - previous << "\n";
        previous = average;
    }
    p.timeTotal = 0;
    p.timeCount = 0;
    p.times.clear();
}

// Key press to report on the device, through the real Velmo: the time from
// the moment a key press is injected through XTEST (CLOCK_MONOTONIC, read
// right before the request is flushed to the X server) to the usbfs submit
// of the matching keyboard report that the virtual device records on the same
// clock. Velmo runs under velmo-sim with a 1920x1080 target at 60 frames per
// second streaming and input grabbed, so the key travels beside the frame
// path, as it does for a person.
//
// Lines starting with "#" are notes (frame rate, spread); the result line is
//   case=key-latency median_ms=... p99_ms=...
//
// Usage (needs an X server, e.g. Xvfb):
//   xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" key_latency_bench [presses]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velmo_session.h"
#include "vt_state.h"

namespace {

constexpr int kSkipped = 77;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())));
    return v[i];
}

// Frames the virtual node delivered per second, over `ms`.
double frameRate(e2e::VelmoSession &session, int ms)
{
    const vt::SharedState *s = session.state();
    if (!s)
        return 0;
    const uint64_t f0 = s->framesProduced.load();
    const int64_t t0 = e2e::monotonicNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const uint64_t f1 = s->framesProduced.load();
    const int64_t t1 = e2e::monotonicNs();
    return double(f1 - f0) * 1e9 / double(t1 - t0);
}

// Waits until the device has recorded more than `count` reports; the HID
// generation of the shared state moves with every report, so the wait reads
// memory and not the control socket. Returns the reports, or an empty list
// when none came within two seconds.
std::vector<e2e::Report> reportsAfter(e2e::VelmoSession &session, std::size_t count,
                                      uint32_t generation)
{
    const vt::SharedState *s = session.state();
    const bool moved = e2e::waitUntil(
        [&] { return s->hidGeneration.load(std::memory_order_acquire) != generation; }, 2000);
    if (!moved)
        return {};
    std::vector<e2e::Report> all;
    session.waitForReports([&](const std::vector<e2e::Report> &r) { return r.size() > count; },
                           2000, &all);
    return all.size() > count ? all : std::vector<e2e::Report>{};
}

} // namespace

int main(int argc, char **argv)
{
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "key_latency_bench: no X display (run it under xvfb-run)\n");
        return kSkipped;
    }
    e2e::VelmoSession session;
    e2e::VelmoSession::Options options;
    options.signal = "1920x1080";
    if (!session.start(options) || !session.waitForPicture(60000) || !session.state()) {
        std::fprintf(stderr, "key_latency_bench: %s\n", session.error().c_str());
        return 1;
    }
    const double fpsIdle = frameRate(session, 1000);

    // Grab input with the host key, then warm the path up: the first key
    // also wakes the controller's worker.
    session.tap(e2e::kKeyRightControl);
    std::vector<double> latencies;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap(5, 25);
    const int warmUp = 10;
    const uint64_t framesBefore = session.state()->framesProduced.load();
    const int64_t typingFrom = e2e::monotonicNs();
    for (int i = 0; i < warmUp + presses; ++i) {
        const std::vector<e2e::Report> before = session.reports();
        const uint32_t generation = session.state()->hidGeneration.load();
        int64_t t0 = 0;
        session.key(e2e::kKeyA, true, &t0);
        const std::vector<e2e::Report> after = reportsAfter(session, before.size(), generation);
        if (after.empty() || after[before.size()].hex() != "010000040000000000") {
            std::fprintf(stderr, "key_latency_bench: press %d: no key report (got %s)\n", i,
                         after.empty() ? "nothing" : after[before.size()].hex().c_str());
            return 1;
        }
        if (i >= warmUp)
            latencies.push_back(double(after[before.size()].submitNs - t0) / 1e6);
        const uint32_t released = session.state()->hidGeneration.load();
        session.key(e2e::kKeyA, false);
        if (reportsAfter(session, after.size(), released).empty()) {
            std::fprintf(stderr, "key_latency_bench: release %d: no report\n", i);
            return 1;
        }
        // Presses at irregular moments, not in step with the frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    }
    const double fpsDuring = double(session.state()->framesProduced.load() - framesBefore) * 1e9 /
                             double(e2e::monotonicNs() - typingFrom);

    const std::string format = session.captureFormat();
    std::printf("# 1920x1080 target, capture %s; frames delivered: %.1f/s idle, %.1f/s while "
                "typing\n",
                format.c_str(), fpsIdle, fpsDuring);
    std::printf("# %d presses: min %.3f ms, max %.3f ms\n", presses,
                *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()));
    std::printf("case=key-latency median_ms=%.3f p99_ms=%.3f\n", percentile(latencies, 50),
                percentile(latencies, 99));
    return 0;
}

// The whole loop, key to screen, through the real Velmo: a key pressed through
// XTEST (CLOCK_MONOTONIC read right before the request is flushed to the X
// server) -> Velmo's HID report -> the virtual target types the character ->
// the next frame carries it -> Velmo converts and paints it -> the character
// is on the X server's screen. The end is seen from outside the viewer: the
// X server reports a paint of the view over the character's cell (XDamage),
// and the cell's pixels then read as the character.
//
// Velmo runs under velmo-sim with one virtual Tovrin 3 whose target sends
// 1920x1080 at 60 frames per second, the window as large as the screen so
// the picture is shown unscaled. Two cases, each in a Velmo of its own (the
// target's text area holds 240 characters): the desktop picture, and the
// full-motion picture (every row of every frame changes).
//
// Beside the result, the floor: the device's frame interval, and per press
// where the key landed in it, as the time from the report reaching the
// device to the next frame it delivered. Only the rest (frame delivered ->
// on the screen) is the viewer's and the X server's.
//
// Lines starting with "#" are notes; result lines:
//   case=loop-latency median_ms=... p99_ms=... frames_per_s=...
//   case=loop-latency-motion median_ms=... p99_ms=... frames_per_s=...
// frames_per_s: frames shown (paints of the view) per second while typing.
//
// Usage (needs an X server):
//   xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" loop_latency_bench [presses]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "paint_watch.h"
#include "velmo_session.h"
#include "vt_screen.h"
#include "vt_state.h"

namespace {

constexpr int kSkipped = 77;
constexpr const char *kTitle = "Corvane Tovrin 3.0 Control Application";
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmUp = 5;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())));
    return v[i];
}

// Makes Velmo's top-level window as large as the screen.
bool fillScreen()
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            char *name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                if (std::strcmp(name, kTitle) == 0)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    if (found) {
        XMoveResizeWindow(d, found, 0, 0, unsigned(DisplayWidth(d, DefaultScreen(d))),
                          unsigned(DisplayHeight(d, DefaultScreen(d))));
        XSync(d, False);
    }
    XCloseDisplay(d);
    return found != 0;
}

struct Loop
{
    std::vector<double> total; // key -> on the screen
    std::vector<double> toReport;
    std::vector<double> toFrame; // report on the device -> the next frame delivered
    std::vector<double> toScreen;
    double framesShownPerS = 0;
    double framesPerS = 0;
    std::string format;
    e2e::Rect picture;
};

bool measureLoop(bool motion, int presses, Loop &out)
{
    e2e::VelmoSession session;
    e2e::VelmoSession::Options options;
    options.signal = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    if (!session.start(options) || !session.waitForPicture(60000) || !fillScreen() ||
        !session.waitForPicture(30000)) {
        std::fprintf(stderr, "loop_latency_bench: %s\n", session.error().c_str());
        return false;
    }
    const vt::SharedState *state = session.state();
    const e2e::Rect picture = session.picture();
    bench::PaintWatch watch;
    if (!state || !watch.open(picture)) {
        std::fprintf(stderr, "loop_latency_bench: %s\n",
                     state ? watch.error().c_str() : "no device state");
        return false;
    }
    if (motion)
        session.control("video 1 motion=1");
    session.tap(e2e::kKeyRightControl); // grab input
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const vt::ScreenLayout l =
        vt::screenLayout(kWidth, kHeight, vt::packSignal(kWidth, kHeight, 0));
    const double scale = double(picture.w) / kWidth;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap(5, 25);
    watch.wait(0);
    const uint64_t shown0 = watch.framesShown();
    const uint64_t frames0 = state->framesProduced.load();
    const int64_t from = e2e::monotonicNs();
    for (int i = 0; i < kWarmUp + presses; ++i) {
        // Where the target draws the next character.
        const uint32_t n = state->textLength.load();
        const int column = int(n) % l.textColumns, line = int(n) / l.textColumns;
        const double x = picture.x + (l.textX + column * l.cellWidth) * scale;
        const double y = picture.y + (l.textY + line * l.cellHeight) * scale;
        const e2e::Rect cell{int(x), int(y), int(l.cellWidth * scale) + 1,
                             int(l.cellHeight * scale) + 1};
        watch.wait(0, cell);
        const uint32_t generation = state->hidGeneration.load();
        int64_t t0 = 0, reported = 0, delivered = 0, onScreen = 0;
        uint64_t framesAtReport = 0;
        session.key(e2e::kKeyA, true, &t0);
        while (!onScreen && e2e::monotonicNs() - t0 < 2000000000) {
            const bool painted = watch.wait(1, cell) > 0;
            const int64_t now = e2e::monotonicNs();
            if (!reported && state->hidGeneration.load() != generation) {
                reported = now;
                framesAtReport = state->framesProduced.load();
            }
            if (reported && !delivered && state->framesProduced.load() != framesAtReport)
                delivered = now;
            if (painted && watch.glyphAt(x, y, l.unit * scale) == 'a')
                onScreen = now;
        }
        if (!onScreen) {
            std::fprintf(stderr,
                         "loop_latency_bench: press %d: no 'a' on the screen at %.0f,%.0f\n", i, x,
                         y);
            return false;
        }
        if (i >= kWarmUp) {
            out.total.push_back(double(onScreen - t0) / 1e6);
            if (reported && delivered) {
                out.toReport.push_back(double(reported - t0) / 1e6);
                out.toFrame.push_back(double(delivered - reported) / 1e6);
                out.toScreen.push_back(double(onScreen - delivered) / 1e6);
            }
        }
        const uint32_t released = state->hidGeneration.load();
        session.key(e2e::kKeyA, false);
        if (!e2e::waitUntil([&] { return state->hidGeneration.load() != released; }, 2000)) {
            std::fprintf(stderr, "loop_latency_bench: release %d: no report\n", i);
            return false;
        }
        // Presses at irregular moments, not in step with the frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    }
    watch.wait(0);
    const double seconds = double(e2e::monotonicNs() - from) / 1e9;
    out.framesShownPerS = double(watch.framesShown() - shown0) / seconds;
    out.framesPerS = double(state->framesProduced.load() - frames0) / seconds;
    out.format = session.captureFormat();
    out.picture = picture;
    return true;
}

void report(const char *name, const Loop &r)
{
    std::printf("# %s: capture %s, picture shown at %dx%d; frames %.1f/s delivered, %.1f/s "
                "shown\n",
                name, r.format.c_str(), r.picture.w, r.picture.h, r.framesPerS, r.framesShownPerS);
    std::printf(
        "# %s floor: frame interval %.3f ms; key -> report on the device median %.3f ms; "
        "report -> next frame delivered median %.3f ms, mean %.3f ms (where in the "
        "interval the key landed)\n",
        name, 1000.0 / 60.0, percentile(r.toReport, 50), percentile(r.toFrame, 50),
        r.toFrame.empty() ? 0.0 : [&] {
            double s = 0;
            for (double v : r.toFrame)
                s += v;
            return s / double(r.toFrame.size());
        }());
    std::printf("# %s viewer: frame delivered -> on the screen median %.3f ms, p99 %.3f ms; "
                "%zu presses, min %.3f ms, max %.3f ms\n",
                name, percentile(r.toScreen, 50), percentile(r.toScreen, 99), r.total.size(),
                *std::min_element(r.total.begin(), r.total.end()),
                *std::max_element(r.total.begin(), r.total.end()));
    std::printf("case=%s median_ms=%.3f p99_ms=%.3f frames_per_s=%.1f\n", name,
                percentile(r.total, 50), percentile(r.total, 99), r.framesShownPerS);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // The target's text area holds 240 characters, warm-up included.
    const int presses = std::min(int(vt::kTextCapacity) - kWarmUp,
                                 argc > 1 ? std::max(1, std::atoi(argv[1])) : 200);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "loop_latency_bench: no X display (run it under xvfb-run)\n");
        return kSkipped;
    }
    Loop desktop, motion;
    if (!measureLoop(false, presses, desktop))
        return 1;
    report("loop-latency", desktop);
    if (!measureLoop(true, presses, motion))
        return 1;
    report("loop-latency-motion", motion);
    return 0;
}

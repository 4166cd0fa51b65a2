// The viewer's own CPU time while it streams, through the real Velmo: it runs
// under velmo-sim with one virtual Tovrin 3 whose target sends 1920x1080 at 60
// frames per second (the viewer picks YU12), and the benchmark reads the CPU
// time of every thread of the Velmo process (/proc/<pid>/task/*/schedstat,
// nanoseconds on the CPU) over a window of N seconds after a warm-up.
//
// Cases, in this order:
//   viewer-cpu-1080p       the window as large as the screen (1920x1200), so
//                          the picture is shown at 1920x1080, unscaled;
//   viewer-cpu-1080p-motion  the same with the device's full-motion picture
//                          (every row of every frame changes: a video);
//   viewer-cpu-720p-motion the window made smaller, so that the picture is
//                          shown scaled to 1280x720, full motion;
//   viewer-cpu-720p        the same with the desktop picture;
//   viewer-cpu-minimised   the window iconified as a window manager does it
//                          (XIconifyWindow, then, with no window manager
//                          under Xvfb, the benchmark acts as one: it unmaps
//                          the window and sets WM_STATE to IconicState).
// Percentages are of one core.
//
// The virtual device draws its frames inside the Velmo process (the preload
// library's generator thread, named vt-frames), so its cost is in the
// process's CPU time but is not the viewer's. own_pct subtracts that thread's
// time; where it is not found, the benchmark draws the same frames (same
// renderer, size and format, the counter moving on) in its own thread for as
// many frames as the device produced in the window and takes that off.
//
// frames_per_s is the frames the device delivered into the viewer's buffers
// (captured); the notes give beside it the frames shown, counted from outside
// the viewer as the paints of its view that the X server reports (XDamage).
// A viewer that shows fewer frames than it captures is not cheaper but worse.
//
// Lines starting with "#" are notes (format chosen, frame counts, the device's
// drawing cost). Result lines:
//   case=viewer-cpu-1080p cpu_pct=... own_pct=... frames_per_s=...
//   case=viewer-cpu-1080p-motion cpu_pct=... own_pct=... frames_per_s=...
//   case=viewer-cpu-720p-motion cpu_pct=... own_pct=... frames_per_s=...
//   case=viewer-cpu-720p cpu_pct=... own_pct=... frames_per_s=...
//   case=viewer-cpu-minimised cpu_pct=... own_pct=... frames_per_s=...
//   case=gstreamer-1080p cpu_pct=... own_pct=... frames_per_s=...
//   case=gstreamer-1080p-motion cpu_pct=... own_pct=... frames_per_s=...
// The last two are GStreamer's `v4l2src ! videoconvert ! ximagesink` on the
// same stream (I420) under the same X server, each under its own velmo-sim;
// a note gives Velmo's own CPU per frame over GStreamer's.
//
// Usage (needs an X server):
//   xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" viewer_cpu_bench [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/videodev2.h>
#include <sys/wait.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "paint_watch.h"
#include "velmo_session.h"
#include "vt_screen.h"
#include "vt_state.h"

namespace {

constexpr int kSkipped = 77;
constexpr const char *kTitle = "Corvane Tovrin 3.0 Control Application";

struct DirCloser
{
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parent pid and command name of a process, from /proc/<pid>/stat.
bool processInfo(pid_t pid, pid_t &parent, std::string &name)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    return bool(rest >> state >> parent);
}

// The Velmo process started below this one.
pid_t findProcess(const std::string &wanted)
{
    DirPtr dir(opendir("/proc"));
    if (!dir)
        return -1;
    const pid_t self = getpid();
    while (dirent *e = readdir(dir.get())) {
        const pid_t pid = pid_t(std::atol(e->d_name));
        pid_t parent = 0;
        std::string name;
        if (pid <= 0 || !processInfo(pid, parent, name) || name != wanted)
            continue;
        for (pid_t p = parent; p > 1;) {
            if (p == self)
                return pid;
            if (!processInfo(p, parent, name))
                break;
            p = parent;
        }
    }
    return -1;
}

// Nanoseconds on the CPU of each thread of `pid` so far, by thread id, with
// the thread's name.
struct ThreadTime
{
    std::string name;
    int64_t ns = 0;
};
std::map<std::string, ThreadTime> threadTimes(pid_t pid)
{
    std::map<std::string, ThreadTime> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DirPtr dir(opendir(base.c_str()));
    if (!dir)
        return out;
    while (dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream s(readFile(base + "/" + e->d_name + "/schedstat"));
        ThreadTime t;
        if (!(s >> t.ns))
            continue;
        t.name = readFile(base + "/" + e->d_name + "/comm");
        while (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        out[e->d_name] = t;
    }
    return out;
}

// Nanoseconds on the CPU of every thread of `pid` so far. A thread that ended
// takes its time with it; the viewer's threads live as long as the stream.
int64_t processCpuNs(pid_t pid)
{
    int64_t total = 0;
    for (const auto &[tid, t] : threadTimes(pid))
        total += t.ns;
    return total;
}

int64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct ViewerWindow
{
    Display *display = nullptr;
    ::Window id = 0;
};

bool findWindow(ViewerWindow &w)
{
    ::Window root = DefaultRootWindow(w.display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(w.display, root, &root, &parent, &children, &count))
        return false;
    for (unsigned i = 0; i < count && !w.id; ++i) {
        char *name = nullptr;
        if (XFetchName(w.display, children[i], &name) && name) {
            if (std::strcmp(name, kTitle) == 0)
                w.id = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return w.id != 0;
}

// What a window manager does for an iconify request: the window is unmapped
// and its WM_STATE says Iconic.
void iconify(ViewerWindow &w)
{
    XIconifyWindow(w.display, w.id, DefaultScreen(w.display));
    const Atom wmState = XInternAtom(w.display, "WM_STATE", False);
    const long state[2] = {IconicState, 0};
    XChangeProperty(w.display, w.id, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(state), 2);
    XUnmapWindow(w.display, w.id);
    XSync(w.display, False);
}

struct Measured
{
    double cpuPct = 0;
    double framesPerS = 0;
    uint64_t frames = 0;
    uint64_t shown = 0;
    double seconds = 0;
    double devicePct = -1; // the device's drawing thread, -1 when not found
};

// Frames shown so far, counted by a thread that watches the view's paints.
std::atomic<uint64_t> g_shown{0};

Measured measure(const char *name, pid_t pid, const vt::SharedState *state, int seconds,
                 bool countShown = true)
{
    const uint64_t s0 = g_shown.load();
    const auto threads0 = threadTimes(pid);
    const int64_t c0 = processCpuNs(pid);
    const uint64_t f0 = state->framesProduced.load();
    const int64_t t0 = e2e::monotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int64_t c1 = processCpuNs(pid);
    const uint64_t f1 = state->framesProduced.load();
    const uint64_t s1 = g_shown.load();
    const int64_t t1 = e2e::monotonicNs();
    // Where the time went, thread by thread: a note for whoever profiles.
    std::string split;
    int64_t deviceNs = -1;
    for (const auto &[tid, t] : threadTimes(pid)) {
        const auto before = threads0.find(tid);
        const int64_t ns = t.ns - (before == threads0.end() ? 0 : before->second.ns);
        if (t.name == "vt-frames")
            deviceNs = std::max<int64_t>(deviceNs, 0) + ns;
        char item[96];
        std::snprintf(item, sizeof item, " %s/%s=%.2f", t.name.c_str(), tid.c_str(),
                      100.0 * double(ns) / double(t1 - t0));
        if (ns > (t1 - t0) / 2000)
            split += item;
    }
    std::printf("# %s threads (%% of a core):%s\n", name, split.c_str());
    Measured m;
    m.seconds = double(t1 - t0) / 1e9;
    m.cpuPct = 100.0 * double(c1 - c0) / double(t1 - t0);
    m.frames = f1 - f0;
    m.shown = s1 - s0;
    if (deviceNs >= 0)
        m.devicePct = 100.0 * double(deviceNs) / double(t1 - t0);
    m.framesPerS = double(m.frames) / m.seconds;
    if (countShown)
        std::printf("# %s frames: %llu captured, %llu shown (%.1f/s)\n", name,
                    static_cast<unsigned long long>(m.frames),
                    static_cast<unsigned long long>(m.shown), double(m.shown) / m.seconds);
    else
        std::printf("# %s frames: %llu captured (shown not counted)\n", name,
                    static_cast<unsigned long long>(m.frames));
    std::fflush(stdout);
    return m;
}

// CPU nanoseconds the virtual device spends drawing `frames` frames of the
// stream: the same renderer, size and format, two buffers, the counter
// moving on, as its generator thread does.
int64_t deviceDrawingNs(uint64_t frames, bool motion)
{
    constexpr int kWidth = 1920, kHeight = 1080;
    vt::FrameRenderer renderer(V4L2_PIX_FMT_YUV420, kWidth, kHeight);
    std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(renderer.frameBytes()));
    std::vector<vt::FrameRenderer::Memo> memos(2);
    const uint64_t signal = vt::packSignal(kWidth, kHeight, 0);
    const vt::HidView hid;
    for (uint32_t i = 0; i < 4; ++i) // the base picture and both buffers drawn once
        renderer.render(buffers[i % 2].data(), memos[i % 2], signal, i, hid, motion);
    const int64_t t0 = threadCpuNs();
    for (uint64_t i = 0; i < frames; ++i)
        renderer.render(buffers[i % 2].data(), memos[i % 2], signal, uint32_t(i + 4), hid, motion);
    return threadCpuNs() - t0;
}

// The device's share of the process: its drawing thread's own time when the
// thread was found, else the same frames drawn here.
double devicePctOf(const Measured &m, bool motion)
{
    if (m.devicePct >= 0)
        return m.devicePct;
    return 100.0 * double(deviceDrawingNs(m.frames, motion)) / (m.seconds * 1e9);
}

// The same stream shown by GStreamer, `v4l2src ! videoconvert ! ximagesink`
// (I420, 1920x1080 at 60, the sink's window at the video's size), under its
// own velmo-sim: the CPU time of the gst-launch process over the window, less
// the device's drawing as for the viewer. False when it does not run.
bool gstreamerCase(const char *name, bool motion, int seconds, int warmUp, Measured &out,
                   double &devicePct)
{
    char dir[] = "/tmp/viewer-cpu-gst-XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    const std::string rootFile = std::string(dir) + "/root";
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(VELMO_SIM, "velmo-sim", "--devices", "0", "--device",
                motion ? "tovrin3,motion=1" : "tovrin3", "--signal", "1920x1080", "--root-file",
                rootFile.c_str(), "--", "gst-launch-1.0", "-q", "v4l2src", "device=/dev/video0",
                "!", "video/x-raw,format=I420,width=1920,height=1080,framerate=60/1", "!",
                "videoconvert", "!", "ximagesink", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);
    std::string root;
    vt::SharedState *state = nullptr;
    auto stop = [&] {
        if (state)
            vt::unmapState(state);
        ::kill(-child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        ::unlink(rootFile.c_str());
        ::rmdir(dir);
    };
    pid_t pid = -1;
    const bool up = e2e::waitUntil(
        [&] {
            if (root.empty()) {
                root = readFile(rootFile);
                while (!root.empty() && root.back() == '\n')
                    root.pop_back();
            }
            if (!root.empty() && !state)
                state = vt::mapState(vt::statePath(root, "video0"));
            if (pid < 0)
                pid = findProcess("gst-launch-1.0");
            return state && pid > 0 && state->framesProduced.load() > 30;
        },
        30000);
    if (!up) {
        stop();
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmUp));
    out = measure(name, pid, state, seconds, false);
    devicePct = devicePctOf(out, motion);
    stop();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const int warmUp = 3;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "viewer_cpu_bench: no X display (run it under xvfb-run)\n");
        return kSkipped;
    }
    e2e::VelmoSession session;
    e2e::VelmoSession::Options options;
    options.signal = "1920x1080";
    if (!session.start(options) || !session.waitForPicture(60000) || !session.state()) {
        std::fprintf(stderr, "viewer_cpu_bench: %s\n", session.error().c_str());
        return 1;
    }
    const pid_t pid = findProcess("Velmo");
    ViewerWindow w;
    w.display = XOpenDisplay(nullptr);
    if (pid < 0 || !w.display || !findWindow(w)) {
        std::fprintf(stderr, "viewer_cpu_bench: no Velmo process or window\n");
        return 1;
    }
    // As large as the screen: the view then holds the whole 1920x1080 picture.
    const int screenW = DisplayWidth(w.display, DefaultScreen(w.display));
    const int screenH = DisplayHeight(w.display, DefaultScreen(w.display));
    XMoveResizeWindow(w.display, w.id, 0, 0, unsigned(screenW), unsigned(screenH));
    XSync(w.display, False);
    if (!session.waitForPicture(30000)) {
        std::fprintf(stderr, "viewer_cpu_bench: %s\n", session.error().c_str());
        return 1;
    }
    const e2e::Rect picture = session.picture();
    const std::string format = session.captureFormat();
    std::printf("# capture %s, screen %dx%d, picture shown at %dx%d, %d s per case after %d s\n",
                format.c_str(), screenW, screenH, picture.w, picture.h, seconds, warmUp);
    std::fflush(stdout);

    const vt::SharedState *state = session.state();
    bench::PaintWatch watch;
    if (!watch.open(picture)) {
        std::fprintf(stderr, "viewer_cpu_bench: %s\n", watch.error().c_str());
        return 1;
    }
    const e2e::Rect view = watch.window();
    std::atomic<bool> stop{false};
    std::thread counting([&] {
        while (!stop.load()) {
            watch.wait(100);
            g_shown.store(watch.framesShown());
        }
    });

    struct Result
    {
        const char *name;
        Measured m;
        double devicePct;
    };
    std::vector<Result> results;
    auto run = [&](const char *name, bool motion) {
        session.control(std::string("video 1 motion=") + (motion ? "1" : "0"));
        std::this_thread::sleep_for(std::chrono::seconds(warmUp));
        const Measured m = measure(name, pid, state, seconds);
        results.push_back({name, m, devicePctOf(m, motion)});
    };
    run("1080p", false);
    run("1080p-motion", true);

    // Smaller by what the view loses: the picture then fills a 1280x720 view.
    // The picture is found by its colour bars, which only the desktop shows.
    session.control("video 1 motion=0");
    const e2e::Rect outer = session.windowGeometry();
    XResizeWindow(w.display, w.id, unsigned(1280 + outer.w - view.w),
                  unsigned(720 + outer.h - view.h));
    XSync(w.display, False);
    if (!session.waitForPicture(30000)) {
        std::fprintf(stderr, "viewer_cpu_bench: %s\n", session.error().c_str());
        return 1;
    }
    std::printf("# picture shown at %dx%d\n", session.picture().w, session.picture().h);
    run("720p-motion", true);
    run("720p", false);

    iconify(w);
    run("minimised", false);
    XCloseDisplay(w.display);
    stop.store(true);
    counting.join();
    session.closeAndWait(10000);

    // GStreamer on the same stream under the same X server, the reference the
    // viewer is held to.
    for (const bool motion : {false, true}) {
        Result r{motion ? "gstreamer-1080p-motion" : "gstreamer-1080p", {}, 0};
        if (gstreamerCase(r.name, motion, seconds, warmUp, r.m, r.devicePct))
            results.push_back(r);
        else
            std::printf("# %s: gst-launch-1.0 did not stream\n", r.name);
    }
    auto own = [&](const char *name) {
        for (const Result &r : results)
            if (std::strcmp(r.name, name) == 0 && r.m.frames)
                return (r.m.cpuPct - r.devicePct) / double(r.m.frames);
        return 0.0;
    };
    if (own("gstreamer-1080p") > 0 && own("gstreamer-1080p-motion") > 0)
        std::printf("# own CPU per frame captured, Velmo over GStreamer: desktop %.2f, full motion "
                    "%.2f\n",
                    own("1080p") / own("gstreamer-1080p"),
                    own("1080p-motion") / own("gstreamer-1080p-motion"));

    for (const Result &r : results) {
        std::printf("# %s: device drawing %.3f ms a frame (%.2f %% of a core at %.1f frames/s)\n",
                    r.name,
                    r.m.frames ? r.devicePct * 10.0 * r.m.seconds / double(r.m.frames) : 0.0,
                    r.devicePct, r.m.framesPerS);
    }
    for (const Result &r : results) {
        if (r.m.shown)
            std::printf("# %s: viewer's own CPU per frame shown: %.3f ms\n", r.name,
                        (r.m.cpuPct - r.devicePct) * 10.0 * r.m.seconds / double(r.m.shown));
    }
    for (const Result &r : results)
        std::printf("case=%s%s cpu_pct=%.2f own_pct=%.2f frames_per_s=%.1f\n",
                    std::strncmp(r.name, "gstreamer", 9) ? "viewer-cpu-" : "", r.name, r.m.cpuPct,
                    r.m.cpuPct - r.devicePct, r.m.framesPerS);
    return 0;
}

#include "velmo_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "vt_control.h"
#include "vt_screen.h"
#include "vt_state.h"

namespace e2e {

namespace {

constexpr const char *kTitle = "Corvane Tovrin 3.0 Control Application";

struct XFreeDeleter
{
    void operator()(void *p) const
    {
        if (p)
            XFree(p);
    }
};

struct ImageDeleter
{
    void operator()(XImage *image) const
    {
        if (image)
            XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool near(unsigned long pixel, const XImage &image, vt::Rgb want, int tolerance)
{
    // A TrueColor visual of depth 24: eight bits per channel at the masks.
    const int r = int((pixel & image.red_mask) >> 16);
    const int g = int((pixel & image.green_mask) >> 8);
    const int b = int(pixel & image.blue_mask);
    return std::abs(r - want.r) <= tolerance && std::abs(g - want.g) <= tolerance &&
           std::abs(b - want.b) <= tolerance;
}

int brightness(unsigned long pixel, const XImage &image)
{
    return int((pixel & image.red_mask) >> 16) + int((pixel & image.green_mask) >> 8) +
           int(pixel & image.blue_mask);
}

// Velmo's windows come and go while a session looks at them (a closing
// viewer, the previous test's window that the server has not yet removed):
// a request about a window that is gone fails, and must not end the process
// as Xlib's default handler does. The caller sees the failed call's result.
int ignoreXError(Display *, XErrorEvent *)
{
    return 0;
}

bool windowTitled(Display *display, Window root, Window *found)
{
    Window parent = 0, rootReturn = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count))
        return false;
    std::unique_ptr<Window, XFreeDeleter> owner(children);
    for (unsigned i = 0; i < count; ++i) {
        char *name = nullptr;
        if (!XFetchName(display, children[i], &name) || !name)
            continue;
        std::unique_ptr<char, XFreeDeleter> nameOwner(name);
        XWindowAttributes attributes{};
        if (std::strcmp(name, kTitle) == 0 &&
            XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
            *found = children[i];
            return true;
        }
    }
    return false;
}

// Removes a directory tree this session made (no symbolic links inside).
void removeTree(const std::string &path)
{
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        // Left behind in /tmp; nothing depends on it.
    }
}

} // namespace

std::string Report::hex() const
{
    std::string s;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s;
}

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

VelmoSession::VelmoSession() = default;

VelmoSession::~VelmoSession()
{
    vt::unmapState(m_state);
    stop();
    if (m_display && m_other)
        XDestroyWindow(m_display, m_other);
    if (m_display)
        XCloseDisplay(m_display);
    if (!m_dir.empty() && !m_options.keepLog)
        removeTree(m_dir);
}

bool VelmoSession::start(const Options &options)
{
    m_options = options;
    m_display = XOpenDisplay(nullptr);
    if (!m_display) {
        m_error = "no X display";
        return false;
    }
    XSetErrorHandler(ignoreXError);
    // A viewer of an earlier session may still be leaving.
    Window old = 0;
    if (!waitUntil([&] { return !windowTitled(m_display, DefaultRootWindow(m_display), &old); },
                   10000)) {
        m_error = "another Velmo window is on the display";
        return false;
    }
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(m_display, &event, &errorBase, &major, &minor)) {
        m_error = "the X server has no XTEST extension";
        return false;
    }
    // Requests to the window manager reach every client that selects
    // structure notifications on the root window.
    XSelectInput(m_display, DefaultRootWindow(m_display), StructureNotifyMask);
    char dir[] = "/tmp/velmo-e2e-XXXXXX";
    if (!::mkdtemp(dir)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_dir = dir;
    const std::string config = m_dir + "/config";
    ::mkdir(config.c_str(), 0700);

    // Velmo runs inside a shell that records its exit status and then stays,
    // so that velmo-sim, which ends with its program, keeps the device and its
    // records after Velmo has quit.
    const std::string script = std::string("\"$0\" \"$@\"; echo $? > '") + m_dir +
                               "/status.part' && mv '" + m_dir + "/status.part' '" + m_dir +
                               "/status'; exec sleep 3600";
    std::vector<std::string> args = {
        VELMO_SIM,       "--devices", "1",       "--signal", m_options.signal, "--root-file",
        m_dir + "/root", "--",        "/bin/sh", "-c",       script,           VELMO_BIN};
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string item = *e;
        if (item.rfind("XDG_CONFIG_HOME=", 0) != 0 && item.rfind("QT_QPA_PLATFORM=", 0) != 0)
            env.push_back(item);
    }
    // Settings of its own: the viewer writes them when it closes.
    env.push_back("XDG_CONFIG_HOME=" + config);
    env.push_back("QT_QPA_PLATFORM=xcb");
    // The device layer's lines (off by default) name the capture format.
    if (!std::getenv("QT_LOGGING_RULES"))
        env.push_back("QT_LOGGING_RULES=velmo.device.debug=true");
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = m_dir + "/log";

    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Both sides set the group, so that a kill right after fork() already
    // reaches it.
    ::setpgid(pid, pid);
    m_group = pid;
    if (!readRoot(20000))
        return false;
    if (!findWindow(30000))
        return false;
    // Without a window manager the keyboard follows the pointer
    // (PointerRoot) unless a client sets the focus: give it to Velmo, and put
    // the pointer over its window too.
    const Rect g = windowGeometry();
    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
    moveTo(g.x + g.w / 2, g.y + g.h / 2);
    sync();
    return true;
}

bool VelmoSession::readRoot(int timeoutMs)
{
    const std::string path = m_dir + "/root";
    const bool found = waitUntil(
        [&] {
            int status = 0;
            if (::waitpid(m_group, &status, WNOHANG) == m_group) {
                m_group = -1;
                return true;
            }
            return ::access(path.c_str(), R_OK) == 0;
        },
        timeoutMs);
    if (!found || m_group < 0) {
        m_error = "velmo-sim did not name its testbed:\n" + log();
        return false;
    }
    m_root = readFile(path);
    while (!m_root.empty() && m_root.back() == '\n')
        m_root.pop_back();
    return true;
}

bool VelmoSession::findWindow(int timeoutMs)
{
    Window found = 0;
    const bool ok = waitUntil(
        [&] { return windowTitled(m_display, DefaultRootWindow(m_display), &found); }, timeoutMs);
    if (!ok)
        m_error = std::string("no window titled \"") + kTitle + "\":\n" + log();
    m_window = found;
    return ok;
}

bool VelmoSession::findPicture(Rect &picture) const
{
    const Rect g = windowGeometry();
    ImagePtr image(
        XGetImage(m_display, m_window, 0, 0, unsigned(g.w), unsigned(g.h), AllPlanes, ZPixmap));
    if (!image || image->bits_per_pixel != 32)
        return false;
    // The desktop colour fills the picture below the bars, from its left to
    // its right edge and down to its bottom; the bars begin at its top. Only
    // rows with a long stretch of it count: a toolbar icon may hold a few
    // pixels of a similar blue.
    int left = g.w, right = -1, bottom = -1, top = g.h;
    for (int y = 0; y < g.h; ++y) {
        int first = -1, last = -1, count = 0;
        for (int x = 0; x < g.w; ++x) {
            const unsigned long p = XGetPixel(image.get(), x, y);
            if (near(p, *image, vt::kDesktopColour, 24)) {
                first = first < 0 ? x : first;
                last = x;
                ++count;
            } else if (near(p, *image, vt::kBarColours[1], 24)) {
                top = std::min(top, y);
            }
        }
        if (count >= 64) {
            left = std::min(left, first);
            right = std::max(right, last);
            bottom = y;
        }
    }
    if (right - left < 64 || bottom - top < 64)
        return false;
    picture = {g.x + left, g.y + top, right - left + 1, bottom - top + 1};
    return true;
}

bool VelmoSession::waitForPicture(int timeoutMs)
{
    // The viewer reopens the capture once it has read the target's size, and
    // the window may still settle its layout: done when the picture keeps its
    // place while the frame counter drawn on it moves on (frames stream).
    Rect last;
    std::string first, counter;
    const bool flowing = waitUntil(
        [&] {
            Rect now;
            if (!findPicture(now))
                return false;
            if (now.x != last.x || now.y != last.y || now.w != last.w || now.h != last.h) {
                last = m_picture = now;
                first.clear();
                return false;
            }
            counter = readScreen(Cells::Counter, vt::kCounterDigits);
            if (counter.find_first_not_of("0123456789") != std::string::npos)
                return false;
            if (first.empty())
                first = counter;
            return counter != first;
        },
        timeoutMs);
    if (!flowing)
        m_error = "no streaming picture: frame counter \"" + counter + "\" in the picture at " +
                  std::to_string(last.x) + "," + std::to_string(last.y) + " " +
                  std::to_string(last.w) + "x" + std::to_string(last.h) + ":\n" + log();
    return flowing;
}

Rect VelmoSession::screen() const
{
    return {0, 0, DisplayWidth(m_display, DefaultScreen(m_display)),
            DisplayHeight(m_display, DefaultScreen(m_display))};
}

Rect VelmoSession::windowGeometry() const
{
    XWindowAttributes a{};
    if (!m_window || !XGetWindowAttributes(m_display, m_window, &a))
        return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(m_display, m_window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

bool VelmoSession::pointer(int &x, int &y) const
{
    Window rootReturn = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    return XQueryPointer(m_display, DefaultRootWindow(m_display), &rootReturn, &child, &x, &y, &wx,
                         &wy, &mask);
}

void VelmoSession::key(unsigned keycode, bool press, int64_t *flushedAt)
{
    XTestFakeKeyEvent(m_display, keycode, press ? True : False, CurrentTime);
    if (flushedAt)
        *flushedAt = monotonicNs();
    XFlush(m_display);
}

void VelmoSession::tap(unsigned keycode)
{
    key(keycode, true);
    key(keycode, false);
}

void VelmoSession::button(unsigned button, bool press)
{
    XTestFakeButtonEvent(m_display, button, press ? True : False, CurrentTime);
    XFlush(m_display);
}

void VelmoSession::moveTo(int x, int y)
{
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime);
    XFlush(m_display);
}

void VelmoSession::moveBy(int dx, int dy)
{
    XTestFakeRelativeMotionEvent(m_display, dx, dy, CurrentTime);
    XFlush(m_display);
}

void VelmoSession::sync()
{
    XSync(m_display, False);
}

void VelmoSession::focusOtherWindow()
{
    const Rect s = screen();
    m_other = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), s.w - 220, s.h - 220,
                                  200, 200, 0, 0, 0);
    XMapRaised(m_display, m_other);
    sync();
    XSetInputFocus(m_display, m_other, RevertToParent, CurrentTime);
    sync();
}

const vt::SharedState *VelmoSession::state()
{
    if (!m_state && !m_root.empty())
        m_state = vt::mapState(vt::statePath(m_root, "video0"));
    return m_state;
}

std::string VelmoSession::control(const std::string &command) const
{
    return vt::controlRequest(m_root, command);
}

std::vector<Report> VelmoSession::reports() const
{
    std::vector<Report> out;
    std::istringstream lines(control("reports 1 clock"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Report r;
        std::string kind, hex;
        if (!(fields >> r.submitNs >> r.interfaceNumber >> kind >> hex))
            continue; // the closing "ok"
        r.feature = kind == "feature";
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            r.bytes.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        out.push_back(std::move(r));
    }
    return out;
}

std::string VelmoSession::typedText() const
{
    const std::string answer = control("text 1");
    const std::size_t end = answer.find('\n');
    return end == std::string::npos ? std::string() : answer.substr(0, end);
}

bool VelmoSession::waitForReports(const std::function<bool(const std::vector<Report> &)> &done,
                                  int timeoutMs, std::vector<Report> *last) const
{
    std::vector<Report> seen;
    const bool ok = waitUntil(
        [&] {
            seen = reports();
            return done(seen);
        },
        timeoutMs);
    if (last)
        *last = std::move(seen);
    return ok;
}

std::string VelmoSession::textOnScreen(int count)
{
    return readScreen(Cells::Text, count);
}

std::string VelmoSession::readScreen(Cells cells, int count)
{
    int fw = 0, fh = 0;
    if (std::sscanf(m_options.signal.c_str(), "%dx%d", &fw, &fh) != 2 || fw <= 0 || fh <= 0)
        return {};
    // The viewer captures at the target's size and scales the frame into
    // the picture rectangle: font pixels are sampled at their centres.
    const vt::ScreenLayout l =
        vt::screenLayout(fw, fh, vt::packSignal(uint16_t(fw), uint16_t(fh), 0));
    const int originX = cells == Cells::Text ? l.textX : l.counterX;
    const int originY = cells == Cells::Text ? l.textY : l.counterY;
    const Rect g = windowGeometry();
    ImagePtr image(
        XGetImage(m_display, m_window, 0, 0, unsigned(g.w), unsigned(g.h), AllPlanes, ZPixmap));
    if (!image)
        return {};
    const double sx = double(m_picture.w) / fw, sy = double(m_picture.h) / fh;
    std::string out;
    for (int i = 0; i < count; ++i) {
        uint8_t rows[vt::kGlyphHeight] = {};
        for (int gy = 0; gy < vt::kGlyphHeight; ++gy) {
            for (int gx = 0; gx < vt::kGlyphWidth; ++gx) {
                const double fx = originX + i * l.cellWidth + gx * l.unit + l.unit / 2.0;
                const double fy = originY + gy * l.unit + l.unit / 2.0;
                const int x = m_picture.x - g.x + int(fx * sx);
                const int y = m_picture.y - g.y + int(fy * sy);
                if (x < 0 || y < 0 || x >= g.w || y >= g.h)
                    continue;
                if (brightness(XGetPixel(image.get(), x, y), *image) > 3 * 160)
                    rows[gy] = uint8_t(rows[gy] | (0x10 >> gx));
            }
        }
        const char c = vt::glyphChar(rows);
        out += c ? c : '?';
    }
    return out;
}

std::vector<bool> VelmoSession::fullScreenRequests()
{
    const Atom state = XInternAtom(m_display, "_NET_WM_STATE", False);
    const Atom fullScreen = XInternAtom(m_display, "_NET_WM_STATE_FULLSCREEN", False);
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
        XEvent e{};
        XNextEvent(m_display, &e);
        if (e.type != ClientMessage || e.xclient.window != m_window ||
            e.xclient.message_type != state)
            continue;
        // data.l[0]: 0 remove, 1 add, 2 toggle; l[1] and l[2]: the states.
        if (Atom(e.xclient.data.l[1]) != fullScreen && Atom(e.xclient.data.l[2]) != fullScreen)
            continue;
        const bool now = !m_fullScreenRequests.empty() && m_fullScreenRequests.back();
        const bool enter = e.xclient.data.l[0] == 1 || (e.xclient.data.l[0] == 2 && !now);
        // Qt may ask more than once for the same state: one change each.
        if (!m_fullScreenRequests.empty() && enter == now)
            continue;
        m_fullScreenRequests.push_back(enter);
        // Answered as a window manager does: the state property, which Qt
        // reads back as the window's state, and the geometry.
        if (enter) {
            m_normalGeometry = windowGeometry();
            const Rect s = screen();
            XChangeProperty(m_display, m_window, state, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(&fullScreen), 1);
            XMoveResizeWindow(m_display, m_window, s.x, s.y, unsigned(s.w), unsigned(s.h));
        } else {
            XChangeProperty(m_display, m_window, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
            const Rect &g = m_normalGeometry;
            XMoveResizeWindow(m_display, m_window, g.x, g.y, unsigned(g.w), unsigned(g.h));
        }
        XFlush(m_display);
    }
    return m_fullScreenRequests;
}

int VelmoSession::closeAndWait(int timeoutMs)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = m_window;
    e.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, m_window, False, NoEventMask, &e);
    XFlush(m_display);
    const std::string path = m_dir + "/status";
    if (!waitUntil([&] { return ::access(path.c_str(), R_OK) == 0; }, timeoutMs))
        return -1;
    return std::atoi(readFile(path).c_str());
}

std::string VelmoSession::captureFormat() const
{
    const std::string text = log();
    const std::string tag = "FOUND PREFERRED FORMAT: ";
    const std::size_t chosen = text.rfind(tag);
    if (chosen == std::string::npos)
        return "?";
    const std::size_t from = chosen + tag.size();
    return text.substr(from, text.find('\n', from) - from);
}

std::string VelmoSession::log() const
{
    return m_dir.empty() ? std::string() : readFile(m_dir + "/log");
}

void VelmoSession::stop()
{
    if (m_group <= 0)
        return;
    // velmo-sim forwards the signal to its program and then removes its
    // testbed; the shell and Velmo get it directly as well.
    ::kill(-m_group, SIGTERM);
    int status = 0;
    const bool ended =
        waitUntil([&] { return ::waitpid(m_group, &status, WNOHANG) == m_group; }, 5000);
    if (!ended) {
        ::kill(-m_group, SIGKILL);
        ::waitpid(m_group, &status, 0);
    }
    // Whatever is left of the group (the shell's sleep) goes too.
    ::kill(-m_group, SIGKILL);
    m_group = -1;
    // The next session must not find this viewer's window.
    Window old = 0;
    if (m_display)
        waitUntil([&] { return !windowTitled(m_display, DefaultRootWindow(m_display), &old); },
                  5000);
}

} // namespace e2e

// The real Velmo program as a person runs it: started under velmo-sim against
// one virtual Tovrin 3, on the X display of the calling process, driven with
// synthetic X input (XTEST) and observed through the X server (its window,
// its pixels) and the virtual device's control socket (the HID reports it
// received, the text typed on the target).
//
// Shared by the end-to-end input tests and the key latency benchmark. The
// caller itself needs no preload library: velmo-sim brings its own.
//
// Threads: one thread only (the X connection is not shared).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// Xlib's macros (None, Bool, Status...) collide with other headers: only
// the session's source includes it.
struct _XDisplay;

namespace vt {
struct SharedState;
}

namespace e2e {

// X11 keycodes (evdev code + 8) of the keys the tests press.
enum Keycode : unsigned
{
    kKeyRightControl = 105, // the viewer's default host key
    kKeyLeftAlt = 64,
    kKeyA = 38,
    kKeyE = 26,
    kKeyF = 41,
    kKeyL = 46,
    kKeyM = 58,
    kKeyN = 57,
    kKeyO = 32,
    kKeyT = 28,
    kKeyV = 55,
};

// One HID report as the device recorded it.
struct Report
{
    int64_t submitNs = 0; // usbfs submit time, CLOCK_MONOTONIC
    int interfaceNumber = 0;
    bool feature = false;
    std::vector<uint8_t> bytes; // report id first

    uint8_t id() const { return bytes.empty() ? 0 : bytes[0]; }
    std::string hex() const;
};

struct Rect
{
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

class VelmoSession
{
public:
    struct Options
    {
        std::string signal = "640x480"; // velmo-sim --signal
        bool keepLog = false;           // leave the child's output file behind
    };

    VelmoSession();
    ~VelmoSession(); // ends the whole process group of velmo-sim
    VelmoSession(const VelmoSession &) = delete;
    VelmoSession &operator=(const VelmoSession &) = delete;

    // Opens the display, starts velmo-sim with Velmo and waits (bounded) for
    // the testbed root and for Velmo's top-level window to be mapped. False
    // with error() set otherwise.
    bool start(const Options &options);
    // Waits until the virtual target's picture shows in the window, with its
    // frame counter moving on (frames stream), and finds its rectangle in
    // root coordinates (picture()).
    bool waitForPicture(int timeoutMs);

    const std::string &error() const { return m_error; }
    bool hasDisplay() const { return m_display != nullptr; }
    Rect picture() const { return m_picture; }
    Rect screen() const;
    // The top-level window's geometry in root coordinates.
    Rect windowGeometry() const;
    // The pointer's position in root coordinates.
    bool pointer(int &x, int &y) const;

    // Synthetic input; every call reaches the X server before it returns
    // (XFlush), so that events from several calls keep their order.
    // `flushedAt`, when given, receives monotonicNs() read after the event
    // was queued and right before it is flushed to the X server.
    void key(unsigned keycode, bool press, int64_t *flushedAt = nullptr);
    void tap(unsigned keycode);
    void button(unsigned button, bool press);
    void moveTo(int x, int y);
    void moveBy(int dx, int dy);
    // Round trip: the X server has processed every request made so far.
    void sync();

    // Maps a window of this client and gives it the input focus, as a window
    // manager does when the user clicks elsewhere or switches windows. The
    // window goes with the session.
    void focusOtherWindow();

    // The device's records, read through the control socket.
    std::vector<Report> reports() const;
    std::string typedText() const;
    std::string control(const std::string &command) const;
    // The device's shared state (frames produced, HID generation), mapped
    // on first use; nullptr when there is none.
    const vt::SharedState *state();

    // Polls until the reports satisfy `done` or the time is up; returns the
    // last reports read either way, and whether `done` held.
    bool waitForReports(const std::function<bool(const std::vector<Report> &)> &done, int timeoutMs,
                        std::vector<Report> *last = nullptr) const;

    // Reads the text drawn in the typed-text area of the target's picture as
    // the window shows it (the font of the virtual screen); '?' for a cell
    // that holds no glyph.
    std::string textOnScreen(int count);

    // The full-screen requests Velmo's window sent to the window manager
    // (_NET_WM_STATE client messages on the root window) as changes: true to
    // enter, false to leave, oldest first. There is no window manager under Xvfb: each
    // request read here is answered as one would (the window's state property
    // and its geometry), so call this while waiting for the window to change.
    std::vector<bool> fullScreenRequests();

    // Asks the window to close as a window manager's close button does
    // (WM_DELETE_WINDOW), and waits for Velmo to end. Its exit status, or -1.
    int closeAndWait(int timeoutMs);

    // Velmo's and velmo-sim's output so far, for failure messages.
    std::string log() const;
    // The capture format Velmo chose last, as its device layer logs it
    // ("1920x1080, PixFmt: YU12, FPS: 60"), or "?".
    std::string captureFormat() const;

private:
    enum class Cells
    {
        Text,
        Counter
    };
    std::string readScreen(Cells cells, int count);
    bool findPicture(Rect &picture) const;
    bool findWindow(int timeoutMs);
    bool readRoot(int timeoutMs);
    void stop();

    Options m_options;
    std::string m_error;
    std::string m_dir;  // private temporary directory
    std::string m_root; // the testbed root (UMOCKDEV_DIR of Velmo)
    _XDisplay *m_display = nullptr;
    unsigned long m_window = 0; // XID of Velmo's top-level window
    unsigned long m_other = 0;  // focusOtherWindow()
    vt::SharedState *m_state = nullptr;
    std::vector<bool> m_fullScreenRequests;
    Rect m_normalGeometry; // before the last full-screen request
    Rect m_picture;
    pid_t m_group = -1; // velmo-sim, leader of its own process group
};

// Polls `done` every few milliseconds until it holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// CLOCK_MONOTONIC in nanoseconds: the clock of Report::submitNs.
int64_t monotonicNs();

} // namespace e2e

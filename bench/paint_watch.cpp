/*
 * Finds the window that shows the picture, subscribes to its damage events and reads its pixels
 * back. A successful open() must come first, since it sets the connection, window and origin that
 * the other methods use. wait() turns queued events into a frame count and a hit count, while
 * glyphAt() samples the screen on its own, needing no event.
 */
#include "paint_watch.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include "vt_screen.h"

namespace bench {

PaintWatch::~PaintWatch()
{
    if (!m_display)
        return;
    if (m_damage)
        XDamageDestroy(m_display, m_damage);
    XCloseDisplay(m_display);
}

namespace {

// A read that races a resize asks for pixels outside the window: the answer
// is no image, not the end of the benchmark.
int ignoreXError(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

e2e::Rect PaintWatch::window() const
{
    XWindowAttributes a{};
    if (!XGetWindowAttributes(m_display, m_window, &a))
        return {};
    return {m_originX, m_originY, a.width, a.height};
}

bool PaintWatch::open(const e2e::Rect &picture)
{
    XSetErrorHandler(ignoreXError);
    m_display = XOpenDisplay(nullptr);
    int errorBase = 0;
    if (!m_display || !XDamageQueryExtension(m_display, &m_eventBase, &errorBase)) {
        m_error = "no X display with the DAMAGE extension";
        return false;
    }
    // Down from the root to the deepest window at the picture's centre: the
    // view paints into a window of its own, and a window's damage does not
    // include its children's.
    const ::Window root = DefaultRootWindow(m_display);
    ::Window at = root, child = 0;
    int x = picture.x + picture.w / 2, y = picture.y + picture.h / 2;
    for (;;) {
        int cx = 0, cy = 0;
        // The point stays in root coordinates at each level; child comes back as 0 once no child
        // window contains it, which ends the descent.
        if (!XTranslateCoordinates(m_display, root, at, x, y, &cx, &cy, &child) || !child)
            break;
        at = child;
    }
    if (at == root) {
        m_error = "no window under the picture";
        return false;
    }
    m_window = at;
    XTranslateCoordinates(m_display, m_window, root, 0, 0, &m_originX, &m_originY, &child);
    m_damage = XDamageCreate(m_display, m_window, XDamageReportRawRectangles);
    // The round trip ensures the server has handled the damage request before open() returns, so
    // later paints are reported.
    XSync(m_display, False);
    return true;
}

int PaintWatch::wait(int timeoutMs, const e2e::Rect &area)
{
    pollfd p{ConnectionNumber(m_display), POLLIN, 0};
    // Events may already sit in Xlib's queue, where poll() on the socket would not see them, so
    // the queue is checked first.
    if (!XPending(m_display) && ::poll(&p, 1, timeoutMs) <= 0)
        return 0;
    int touched = 0;
    while (XPending(m_display)) {
        XEvent e;
        XNextEvent(m_display, &e);
        if (e.type != m_eventBase + XDamageNotify)
            continue;
        const auto &d = reinterpret_cast<const XDamageNotifyEvent &>(e);
        // The time moves only when a frame is counted: events at 100, 103 and 106 ms give two
        // frames, at 100 and 106.
        if (!m_counted || d.timestamp - m_lastFrameTime >= 5) {
            ++m_frames;
            m_counted = true;
            m_lastFrameTime = d.timestamp;
        }
        const e2e::Rect r{m_originX + d.area.x, m_originY + d.area.y, d.area.width, d.area.height};
        if (area.w <= 0 || (r.x < area.x + area.w && area.x < r.x + r.w && r.y < area.y + area.h &&
                            area.y < r.y + r.h))
            ++touched;
    }
    return touched;
}

char PaintWatch::glyphAt(double x, double y, double unit)
{
    // The extra pixel covers the fraction that int() cuts off, so the last sample stays inside the
    // image.
    const int w = int(vt::kGlyphWidth * unit) + 1, h = int(vt::kGlyphHeight * unit) + 1;
    XImage *image = XGetImage(m_display, m_window, int(x) - m_originX, int(y) - m_originY,
                              unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!image)
        return 0;
    uint8_t rows[vt::kGlyphHeight] = {};
    for (int gy = 0; gy < vt::kGlyphHeight; ++gy) {
        for (int gx = 0; gx < vt::kGlyphWidth; ++gx) {
            // Samples the middle of each font pixel: with unit 2, column 1 spans pixels 2 and 3
            // and reads 3.
            const unsigned long p =
                XGetPixel(image, int((gx + 0.5) * unit), int((gy + 0.5) * unit));
            const unsigned sum =
                unsigned((p >> 16) & 0xff) + unsigned((p >> 8) & 0xff) + unsigned(p & 0xff);
            // Lit means a channel sum above 480; column 0 goes to bit 4, column 1 to bit 3.
            if (sum > 3 * 160)
                rows[gy] = uint8_t(rows[gy] | (0x10 >> gx));
        }
    }
    XDestroyImage(image);
    return vt::glyphChar(rows);
}

} // namespace bench

// What the X server shows of the viewer, watched from outside it: the paints
// of the window that holds the picture (XDamage, one event per drawing
// request) and the pixels there. The benchmarks count frames shown with it
// and see a typed character arrive on the screen.
//
// Threads: one thread per watcher (it owns its X connection).
#pragma once

#include <cstdint>
#include <string>

#include "velmo_session.h"

struct _XDisplay;

namespace bench {

class PaintWatch
{
public:
    PaintWatch() = default;
    ~PaintWatch();
    PaintWatch(const PaintWatch &) = delete;
    PaintWatch &operator=(const PaintWatch &) = delete;

    // Watches the deepest window under the centre of `picture` (root
    // coordinates): the view's own window. False with error() set otherwise.
    bool open(const e2e::Rect &picture);
    const std::string &error() const { return m_error; }
    // The watched window's size now.
    e2e::Rect window() const;

    // Waits up to `timeoutMs` for paints, takes every one queued and returns
    // how many of them touched `area` (root coordinates; 0x0: anywhere).
    int wait(int timeoutMs, const e2e::Rect &area = {});
    // Frames painted so far: drawing requests of one frame come together,
    // one that comes 5 ms or more after the last counted one (X server
    // time) starts a new frame.
    uint64_t framesShown() const { return m_frames; }

    // The glyph drawn in the font of the virtual screen in the cell whose
    // font pixels start at `cell` (root coordinates) with `unit` screen pixels
    // per font pixel; 0 when the cell holds none.
    char glyphAt(double x, double y, double unit);

private:
    _XDisplay *m_display = nullptr;
    unsigned long m_window = 0;
    unsigned long m_damage = 0;
    int m_eventBase = 0;
    int m_originX = 0; // the window's origin in root coordinates
    int m_originY = 0;
    bool m_counted = false;
    uint64_t m_frames = 0;
    unsigned long m_lastFrameTime = 0;
    std::string m_error;
};

} // namespace bench

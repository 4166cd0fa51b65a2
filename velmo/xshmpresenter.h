// Puts frames on a window straight from the memory they were converted in.
//
// A frame painted through Qt is copied into the window's backing store and
// from there sent to the X server: at 1080p and 60 frames a second that copy
// alone is as much memory traffic as the conversion. A frame made in a shared
// block (KvmSample::sharedBlock) can instead be handed to the X server by
// MIT-SHM, which reads it where it lies.
//
// Each block is attached to the server once and detached when the frame pool
// has let it go. A put returns only once the server has read the pixels, so
// the caller may let the frame go (and the pool reuse its memory) right after.
//
// Threads: GUI thread only (it shares Qt's X connection).
#pragma once

#include <memory>
#include <vector>

#include <QPoint>
#include <QRect>

#include "kvmsystem.h"

class XShmPresenter
{
public:
    XShmPresenter();
    ~XShmPresenter();

    XShmPresenter(const XShmPresenter &) = delete;
    XShmPresenter &operator=(const XShmPresenter &) = delete;

    // Puts `source` (frame pixels) at `to` in `window`, a window of this
    // process. False when it cannot: not X11, the server has no MIT-SHM for
    // this client, the window's pixel layout is not the frame's 32-bit one,
    // the frame is not in a shared block, or the server refused; the caller
    // then paints the frame as it would otherwise. After the server has
    // refused once, every later call is false.
    bool put(const KvmSample &frame, const QRect &source, const QPoint &to, unsigned long window);

    // Frames put so far.
    uint64_t puts() const { return m_puts; }

private:
    struct Segment;
    bool ready(unsigned long window);
    uint32_t segmentFor(const std::shared_ptr<const KvmSharedBlock> &block);
    void detachGone();
    void fail(const char *what);

    enum class State
    {
        Unknown,
        Usable,
        Unusable,
    };
    State m_state = State::Unknown;
    unsigned long m_window = 0; // what m_gc and m_windowFits were made for
    bool m_windowFits = false;
    uint32_t m_gc = 0;
    std::vector<Segment> m_segments;
    uint64_t m_puts = 0;
};

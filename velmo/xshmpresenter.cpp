/*
 * Draws frames by letting the X server read them straight from shared memory, without sending
 * pixels over the connection. put() has ready() check the server and window, drops attachments of
 * freed blocks, finds or makes the attachment for the frame's block, then waits for the server's
 * answer. A false result means the frame was not drawn and the caller has to paint it another way.
 * Failures of the mechanism itself end it for this object's life, while an unsuitable window or
 * frame only refuses that call.
 */
#include "xshmpresenter.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QX11Info>
#include <QtGlobal>

#include "velmolog.h"

// One block attached to the server. The weak pointer does not keep the block alive; its expiry is
// what tells detachGone() to release the attachment.
struct XShmPresenter::Segment
{
    std::weak_ptr<const KvmSharedBlock> block;
    uint32_t seg;
};

namespace {

xcb_connection_t *connection()
{
    return QX11Info::isPlatformX11() ? QX11Info::connection() : nullptr;
}

// Owns a reply that xcb allocated with malloc, hence free() rather than delete. A null reply,
// meaning the request failed, is allowed and tests false.
template <typename T> struct Freed
{
    T *reply;
    explicit Freed(T *r) : reply(r) {}
    ~Freed() { std::free(reply); }
    Freed(const Freed &) = delete;
    Freed &operator=(const Freed &) = delete;
    T *operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// Whether the visual stores a pixel as the frames do: 32 bits, blue in the
// low byte, then green, then red (Qt's RGB32 on a little-endian machine).
bool visualIsXrgb(const xcb_setup_t *setup, xcb_visualid_t id)
{
    for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
        for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
             xcb_depth_next(&depth)) {
            for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
                 xcb_visualtype_next(&visual)) {
                const xcb_visualtype_t *v = visual.data;
                if (v->visual_id != id)
                    continue;
                return (v->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                        v->_class == XCB_VISUAL_CLASS_DIRECT_COLOR) &&
                       v->red_mask == 0xff0000u && v->green_mask == 0xff00u &&
                       v->blue_mask == 0xffu;
            }
        }
    }
    return false;
}

// Depth 24 may be stored in 24 or 32 bits per pixel. put() counts a row in 4-byte pixels, so only
// the 32-bit form will do.
bool depth24Is32Bits(const xcb_setup_t *setup)
{
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == 24)
            return f.data->bits_per_pixel == 32;
    }
    return false;
}

} // namespace

XShmPresenter::XShmPresenter()
{
    // Qt's own switch for X servers whose shared memory misbehaves.
    if (qEnvironmentVariableIntValue("QT_X11_NO_MITSHM") != 0)
        m_state = State::Unusable;
}

XShmPresenter::~XShmPresenter()
{
    xcb_connection_t *c = connection();
    if (!c || xcb_connection_has_error(c))
        return;
    for (const Segment &s : m_segments)
        xcb_shm_detach(c, s.seg);
    if (m_gc)
        xcb_free_gc(c, m_gc);
    // xcb only queues requests; the flush sends the releases now instead of with some later
    // request.
    xcb_flush(c);
}

// Final for this object: ready() refuses from here on and nothing resets the state.
void XShmPresenter::fail(const char *what)
{
    m_state = State::Unusable;
    qCDebug(lcVelmoView) << "Frames are painted through Qt:" << what;
}

// Checks the extension once and each window when its id changes, so the blocking round trips are
// not repeated for every frame. On success m_gc is valid for that window.
bool XShmPresenter::ready(unsigned long window)
{
    if (m_state == State::Unusable || window == 0)
        return false;
    xcb_connection_t *c = connection();
    if (!c || xcb_connection_has_error(c))
        return false;
    if (m_state == State::Unknown) {
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present) {
            fail("the X server has no MIT-SHM");
            return false;
        }
        Freed<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        // Passing a descriptor needs version 1.2: 1.1 is refused, 1.2 and 2.0 are accepted.
        if (!version || version->major_version < 1 ||
            (version->major_version == 1 && version->minor_version < 2)) {
            fail("the X server's MIT-SHM takes no file descriptors");
            return false;
        }
        m_state = State::Usable;
    }
    if (window == m_window)
        return m_windowFits;

    // A window of another pixel layout (a 16-bit display, a 32-bit visual)
    // gets its frames through Qt, which converts them.
    if (m_gc) {
        xcb_free_gc(c, m_gc);
        m_gc = 0;
    }
    m_window = window;
    // Set before the queries, so an early return below is remembered as a refusal and the same
    // window is not queried again.
    m_windowFits = false;
    const auto id = xcb_window_t(window);
    Freed<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    Freed<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    const xcb_setup_t *setup = xcb_get_setup(c);
    if (!geometry || !attributes || geometry->depth != 24 ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !depth24Is32Bits(setup) ||
        !visualIsXrgb(setup, attributes->visual))
        return false;
    m_gc = xcb_generate_id(c);
    // Keeps copies through this GC from adding exposure events to the connection shared with Qt.
    const uint32_t noExposures = 0;
    xcb_create_gc(c, m_gc, id, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    m_windowFits = true;
    return true;
}

// Needs a working connection, so put() calls it only after ready() has succeeded.
void XShmPresenter::detachGone()
{
    xcb_connection_t *c = connection();
    for (auto it = m_segments.begin(); it != m_segments.end();) {
        if (it->block.expired()) {
            xcb_shm_detach(c, it->seg);
            it = m_segments.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the block's attachment, making it on first use; 0 means failure.
uint32_t XShmPresenter::segmentFor(const std::shared_ptr<const KvmSharedBlock> &block)
{
    for (const Segment &s : m_segments) {
        // Compares ownership, not addresses: a new block could reuse a freed one's address, but
        // never its control block while this weak pointer exists.
        if (!s.block.owner_before(block) && !block.owner_before(s.block))
            return s.seg;
    }
    xcb_connection_t *c = connection();
    // xcb closes the descriptor it sends: it gets a copy.
    const int fd = ::fcntl(block->fd, F_DUPFD_CLOEXEC, 0);
    // Running out of descriptors may pass, so this does not call fail() and the next frame tries
    // again.
    if (fd < 0)
        return 0;
    const uint32_t seg = xcb_generate_id(c);
    xcb_generic_error_t *error =
        xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, fd, /*read_only*/ 1));
    if (error) {
        std::free(error);
        fail("the X server cannot map this program's memory (a display on another machine?)");
        return 0;
    }
    // Recorded only once the server has accepted it, so every listed id is one that can be
    // detached.
    m_segments.push_back(Segment{block, seg});
    return seg;
}

bool XShmPresenter::put(const KvmSample &frame, const QRect &source, const QPoint &to,
                        unsigned long window)
{
    // Holding the block here keeps its memory and descriptor alive until the server has answered.
    const std::shared_ptr<const KvmSharedBlock> block = frame.sharedBlock();
    if (!block || !ready(window))
        return false;
    detachGone();

    const uint8_t *data = frame.data();
    const size_t width = frame.width();
    const size_t height = frame.height();
    const size_t stride = frame.lineSize();
    // The server is given the stride as the image width in pixels, so it must be whole pixels and
    // fit 16 bits. A 1366-pixel row with a stride of 5504 bytes is announced as 1376 pixels wide.
    if (!data || width == 0 || height == 0 || data < block->base || stride % 4 != 0 ||
        stride / 4 < width || stride / 4 > 0xffff || height > 0xffff)
        return false;
    const size_t offset = size_t(data - block->base);
    // The first test keeps the subtraction from wrapping, and dividing avoids an overflowing
    // product. With 8294400 bytes and a stride of 7680, offset 0 leaves 1080 rows, but offset 4096
    // leaves 1079 and a 1080-row frame is refused.
    if (offset > block->size || (block->size - offset) / stride < height || offset > 0xffffffffu)
        return false;
    // Containment also guarantees that the source values survive the 16-bit casts below.
    if (!QRect(0, 0, int(width), int(height)).contains(source) || source.isEmpty())
        return false;

    const uint32_t seg = segmentFor(block);
    if (!seg)
        return false;
    xcb_connection_t *c = connection();
    const auto cookie = xcb_shm_put_image_checked(
        c, xcb_drawable_t(window), m_gc, uint16_t(stride / 4), uint16_t(height),
        uint16_t(source.x()), uint16_t(source.y()), uint16_t(source.width()),
        uint16_t(source.height()), int16_t(to.x()), int16_t(to.y()), 24, XCB_IMAGE_FORMAT_Z_PIXMAP,
        0, seg, uint32_t(offset));
    // The answer comes after the server has read the pixels: the frame's
    // memory may be written again once this returns.
    xcb_generic_error_t *error = xcb_request_check(c, cookie);
    if (error) {
        const uint8_t code = error->error_code;
        std::free(error);
        // A window destroyed as it closes, or re-created, is no reason to
        // stop: its successor is looked at afresh.
        if (code == XCB_WINDOW || code == XCB_DRAWABLE) {
            // No window has id 0, so the next ready() repeats its checks even if the same id comes
            // back.
            m_window = 0;
            return false;
        }
        fail("the X server refused a frame");
        return false;
    }
    ++m_puts;
    return true;
}

// The video view's input half: Qt's key, mouse, wheel and focus events and
// X's pointer grab in, calls into the input rules (velmo_input), reports and
// grabbing signals out.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QX11Info>

#include "KvmWidget.h"
#include "velmolog.h"
#include "xkeyrepeat.h"

namespace {

// X generic events (XGE) and the two XInput2 event types the diagnostics
// look at.
constexpr uint8_t kXGenericEvent = 35;
constexpr uint16_t kXiMotion = 6;
constexpr uint16_t kXiRawMotion = 17;

uint8_t reportButtons(Qt::MouseButtons buttons)
{
    uint8_t bits = 0;
    if (buttons & Qt::LeftButton)
        bits |= input::button::Left;
    if (buttons & Qt::RightButton)
        bits |= input::button::Right;
    if (buttons & Qt::MiddleButton)
        bits |= input::button::Middle;
    if (buttons & Qt::BackButton)
        bits |= input::button::Back;
    if (buttons & Qt::ForwardButton)
        bits |= input::button::Forward;
    return bits;
}

// The X connection when the view runs on X11, else null.
xcb_connection_t *xConnection()
{
    return QX11Info::isPlatformX11() ? QX11Info::connection() : nullptr;
}

} // namespace

void KvmWidget::queryXInput()
{
    if (xcb_connection_t *c = xConnection()) {
        static const char kXInput[] = "XInputExtension";
        const xcb_query_extension_cookie_t cookie =
            xcb_query_extension(c, uint16_t(sizeof kXInput - 1), kXInput);
        std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(c, cookie, nullptr), &std::free);
        if (reply && reply->present) {
            m_xiMajorOpcode = reply->major_opcode;
            m_xiavail = true;
            qCDebug(lcVelmoView) << "XInputExtension major:" << reply->major_opcode
                                 << reply->first_event << reply->first_error;
        }
    }
    // Qt guesses auto-repeat from a release followed by a press of the same
    // key: a guess that lets server repeats through as separate presses when
    // the press comes late, and merges a fast doubled letter into one. With
    // the server's own word on what is a repeat, the view needs no guess.
    m_detectableAutoRepeat = xkeyrepeat::enableDetectable();
    qCDebug(lcVelmoView) << "Detectable auto-repeat:" << m_detectableAutoRepeat;
}

// --- Keyboard -------------------------------------------------------------

void KvmWidget::keyPressEvent(QKeyEvent *event)
{
    processKeyboardEvent(event);
}

void KvmWidget::keyReleaseEvent(QKeyEvent *event)
{
    processKeyboardEvent(event);
}

bool KvmWidget::focusNextPrevChild(bool)
{
    return false;
}

void KvmWidget::processKeyboardEvent(QKeyEvent *event)
{
    const quint32 native = event->nativeScanCode();
    const bool press = event->type() == QEvent::KeyPress;
    const uint8_t code = Hid::nativeToHid(QGuiApplication::platformName().toStdString(), native);
    // The target repeats a held key by itself.
    if (m_detectableAutoRepeat && native < m_keysDown.size()) {
        // Qt's own guess is ignored: it calls a real release and press of a
        // doubled letter a repeat.
        if (press && m_keysDown.test(native))
            return;
        m_keysDown.set(native, press);
    } else if (event->isAutoRepeat()) {
        return;
    }
    qCDebug(lcVelmoView) << "PRE" << native << "->" << code << "(" << event->key()
                         << event->modifiers() << ")";
    // Inactive, the view still holds the keyboard grab and gets the keys
    // (the X server's repeats of a key still held among them): control is
    // back with the host until the application is active again.
    if (processHostKey(code, press) || !m_grabInput ||
        QGuiApplication::applicationState() != Qt::ApplicationActive)
        return;
    if (keyboardEvent(code, press))
        emit keyboardReport(m_kbdReport);
}

// --- Host key -------------------------------------------------------------

void KvmWidget::addHostAction(const std::vector<Hid::HidKey> &keys, size_t id)
{
    addHostAction(keys, [this, id] { emit hostAction(id); });
}

bool KvmWidget::processHostKey(uint8_t code, bool press)
{
    const HostKeyOutcome outcome = hostKeyEvent(code, press);
    if (outcome.toggleGrabbing)
        toggleInputGrabbing();
    if (outcome.action >= 0) {
        // A copy: the callback may change the view (full screen, a new host
        // key), even register an action.
        const std::function<void()> cb = hostActionAt(size_t(outcome.action)).cb;
        if (cb)
            cb();
    }
    return outcome.taken;
}

// --- Grabbing -------------------------------------------------------------

void KvmWidget::grabInput()
{
    if (m_grabInput)
        return;
    m_grabInput = true;
    setCursor(m_showHostCursor && m_mouseGrabbing != Relative ? m_default
                                                              : QCursor(Qt::BlankCursor));
    centerCursor();
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    clipCursor(true);
    grabKeyboard();
    grabMouse();
    skipGrabbingClick();
    emit inputGrabbingActivated();
}

void KvmWidget::releaseInput()
{
    if (!m_grabInput)
        return;
    // What is still held now would never be released on the target: the
    // releases arrive while the view no longer sends.
    releaseTargetInput();
    m_grabInput = false;
    setCursor(m_default);
    setMouseTracking(false);
    setFocusPolicy(Qt::NoFocus);
    clipCursor(false);
    releaseKeyboard();
    releaseMouse();
    emit inputGrabbingDeactivated();
}

void KvmWidget::toggleInputGrabbing()
{
    if (m_grabInput)
        releaseInput();
    else
        grabInput();
}

void KvmWidget::regrabInput()
{
    if (!m_grabInput)
        return;
    releaseInput();
    grabInput();
}

void KvmWidget::clipCursor(bool activate)
{
    xcb_connection_t *c = xConnection();
    if (!c)
        return;
    if (!activate || QGuiApplication::applicationState() != Qt::ApplicationActive) {
        m_clipRetryTimer.stop();
        m_clipRetriesLeft = 0;
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return;
    }
    const auto window = xcb_window_t(winId());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const xcb_grab_pointer_cookie_t cookie =
            xcb_grab_pointer(c, 1, window, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, window,
                             XCB_NONE, XCB_CURRENT_TIME);
        std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> reply(
            xcb_grab_pointer_reply(c, cookie, nullptr), &std::free);
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
            m_clipRetryTimer.stop();
            m_clipRetriesLeft = 0;
            return;
        }
        if (!reply || reply->status != XCB_GRAB_STATUS_ALREADY_GRABBED)
            break;
        // Another client holds the pointer: break its grab and try again.
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    }
    // Tried again later from the event loop: this is called on every paint,
    // move and activation change, and must never hold the window up.
    if (m_clipRetryTimer.isActive())
        return;
    if (m_clipRetriesLeft == 0)
        m_clipRetriesLeft = 5;
    if (--m_clipRetriesLeft == 0)
        return;
    m_clipRetryTimer.start();
}

void KvmWidget::onApplicationStateChanged(Qt::ApplicationState state)
{
    // Another window took the focus (a click elsewhere, a window manager's
    // shortcut): control goes back to the host as with the host key, however
    // it was taken. A grab kept while inactive would swallow the keys the
    // person now types into the other window, and the releases of keys held
    // now go there too: none may stay down for the repeat rule.
    if (state == Qt::ApplicationActive)
        return;
    m_keysDown.reset();
    if (m_grabInput)
        endGrabOnFocusLoss();
}

void KvmWidget::focusOutEvent(QFocusEvent *event)
{
    // A release that comes while another window has the keyboard is not
    // seen here: a key must not stay down for the repeat rule.
    m_keysDown.reset();
    // A menu or a popup of the viewer itself takes the focus only for a moment.
    if (m_grabInput && event->reason() != Qt::PopupFocusReason)
        endGrabOnFocusLoss();
    QWidget::focusOutEvent(event);
}

void KvmWidget::endGrabOnFocusLoss()
{
    qCDebug(lcVelmoView) << "Focus lost while grabbed: control back to the host";
    releaseInput();
    forgetHostKeyState();
}

void KvmWidget::releaseTargetInput()
{
    if (releaseKeys())
        emit keyboardReport(m_kbdReport);
    if (const std::optional<KvmMouseReport> mouse = releaseMouseButtons())
        emit mouseReport(*mouse);
    if (const std::optional<KvmTouchReport> touch = releaseTouch())
        emit touchReport(*touch);
}

// --- Pointer --------------------------------------------------------------

void KvmWidget::centerCursor()
{
    if (m_mouseGrabbing == Relative) {
        QCursor::setPos(mapToGlobal(QPoint(width() / 2, height() / 2)));
    } else {
        const QPoint pos = mapFromGlobal(QCursor::pos());
        setPointerPosition({pos.x(), pos.y()});
    }
}

void KvmWidget::setMouseType(KvmMouseType type)
{
    if (type == Absolute)
        m_touchResendTimer.start();
    else
        m_touchResendTimer.stop();
    if (setPointerMode(type))
        regrabInput();
}

void KvmWidget::showHostCursor(bool show)
{
    if (show == m_showHostCursor)
        return;
    m_showHostCursor = show;
    if (m_grabInput && m_mouseGrabbing != Relative)
        setCursor(show ? m_default : QCursor(Qt::BlankCursor));
}

void KvmWidget::onTouchResend()
{
    if (const std::optional<KvmTouchReport> touch = touchResend())
        emit touchReport(*touch);
}

void KvmWidget::mousePressEvent(QMouseEvent *event)
{
    if (!m_grabInput) {
        grabInput();
        return;
    }
    if (acceptPress())
        processMouseEvent(event);
}

void KvmWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_grabInput && acceptRelease())
        processMouseEvent(event);
}

void KvmWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (m_grabInput && acceptMove())
        processMouseEvent(event);
}

void KvmWidget::wheelEvent(QWheelEvent *event)
{
    if (m_grabInput) {
        processMouseEvent(event);
    } else if (!m_vScroll->isHidden() || !m_hScroll->isHidden()) {
        // Not grabbed, the wheel scrolls actual size as in any viewer: by
        // lines of a twentieth of the view, a notch being 120 eighths of a
        // degree. Set here rather than handed to the bars, which would give
        // a step they cannot take back to the view.
        const QPoint angle = event->angleDelta();
        const int lines = QApplication::wheelScrollLines();
        m_hScroll->setValue(m_hScroll->value() - angle.x() * lines * m_hScroll->singleStep() / 120);
        m_vScroll->setValue(m_vScroll->value() - angle.y() * lines * m_vScroll->singleStep() / 120);
        event->accept();
    }
}

input::PointerView KvmWidget::pointerView(const QPoint &pos) const
{
    const QRect area = imageArea();
    input::PointerView view;
    view.imageArea = input::Area{area.left(), area.top(), area.width(), area.height()};
    view.width = width();
    view.height = height();
    // At a whole factor (Integer, actual size) each target pixel is a block
    // of the view: the absolute pointer takes the pixel the position lies
    // in, and only of the part shown, so a scrolled view reaches what it
    // shows and not the whole target.
    if (m_placement.factor >= 1 && m_placedTarget.width > 0 && m_placedTarget.height > 0) {
        if (const std::optional<input::Point> px =
                input::targetPixel(m_placement, m_placedTarget, {pos.x(), pos.y()}))
            view.absolute = input::Point{input::absoluteValue(px->x, m_placedTarget.width),
                                         input::absoluteValue(px->y, m_placedTarget.height)};
    }
    return view;
}

void KvmWidget::sendPointerReports(const input::PointerReports &reports)
{
    if (reports.touch)
        emit touchReport(*reports.touch);
    for (const KvmMouseReport &r : reports.mouse)
        emit mouseReport(r);
}

void KvmWidget::processMouseEvent(QMouseEvent *event)
{
    QPoint pos = event->localPos().toPoint();
    // Actual size scrolls after the pointer, so that every part of the
    // target can be reached with the grabbed pointer; the position then
    // maps through the scrolled placement.
    if (m_mouseGrabbing != Relative)
        followPointer(pos);
    // Relative mode measures from the centre wherever the pointer went: a
    // fast motion that reaches the band or the view's edge is still the
    // hand's motion, and the pointer must go back to the centre after it or
    // the next motion is measured from the edge. Elsewhere the band is no
    // place on the target, but a button let go over it must still be let go
    // there: at the nearest point of the picture.
    if (m_mouseGrabbing != Relative && !inImageArea(pos.x(), pos.y())) {
        if (event->type() != QEvent::MouseButtonRelease || !holdsButton())
            return;
        const QRect area = imageArea();
        pos = QPoint(std::clamp(pos.x(), area.left(), area.right()),
                     std::clamp(pos.y(), area.top(), area.bottom()));
    }
    const bool changed = processMouseEventCommon(pos, event->buttons());
    const input::PointerReports reports = takeMouseEventReports();
    if (changed)
        sendPointerReports(reports);
}

void KvmWidget::processMouseEvent(QWheelEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (m_mouseGrabbing != Relative && !inImageArea(pos.x(), pos.y()))
        return;
    const bool changed = processMouseEventCommon(event);
    sendPointerReports(takeWheelReports(changed, event->angleDelta().y()));
}

bool KvmWidget::processMouseEventCommon(QMouseEvent *event)
{
    return processMouseEventCommon(event->localPos().toPoint(), event->buttons());
}

bool KvmWidget::processMouseEventCommon(QWheelEvent *event)
{
    return processMouseEventCommon(event->position().toPoint(), event->buttons());
}

bool KvmWidget::processMouseEventCommon(const QPoint &pos, Qt::MouseButtons buttons)
{
    const bool changed = pointerStep(pointerView(pos), {pos.x(), pos.y()}, reportButtons(buttons));
    if (m_mouseGrabbing == Relative) {
        centerCursor();
    } else if (m_mouseGrabbing == Absolute) {
        // Every absolute event renews the touch; a held button keeps it
        // coming from here on.
        m_touchResendTimer.start();
    }
    return changed;
}

// --- XInput2 diagnostics --------------------------------------------------

bool KvmWidget::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    if (m_xiavail && eventType == "xcb_generic_event_t" && message) {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) == kXGenericEvent) {
            const auto *ge = static_cast<const xcb_ge_generic_event_t *>(message);
            if (ge->extension == m_xiMajorOpcode && ge->event_type != kXiMotion) {
                qCDebug(lcVelmoView) << "XI EVENT:" << ge->event_type;
                if (ge->event_type == kXiRawMotion) {
                    xcb_connection_t *c = xConnection();
                    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
                        c ? xcb_query_pointer_reply(
                                c, xcb_query_pointer(c, xcb_window_t(QX11Info::appRootWindow())),
                                nullptr)
                          : nullptr,
                        &std::free);
                    if (reply)
                        qCDebug(lcVelmoView) << reply->root_x << reply->root_y;
                    else
                        qCDebug(lcVelmoView)
                            << "Failed to query the cursor position, ignoring this event.";
                }
            }
        }
    }
    return QWidget::nativeEvent(eventType, message, result);
}

/*
 * Tracks visibility by filtering events of the view, its window and the native window handle.
 * Relevant events only queue update(), which recomputes the state and signals a change. The
 * constructor sets the starting state without a signal, so users read isShown() first.
 */
#include "viewvisibility.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

ViewVisibility::ViewVisibility(QWidget *view, QObject *parent)
    : QObject(parent), m_view(view), m_window(view->window())
{
    m_view->installEventFilter(this);
    if (m_window != m_view)
        m_window->installEventFilter(this);
    watchWindowHandle();
    m_shown = canBeSeen(view);
}

bool ViewVisibility::canBeSeen(const QWidget *view)
{
    if (!view || !view->isVisible())
        return false;
    const QWidget *window = view->window();
    if (window->isMinimized())
        return false;
    const QWindow *handle = window->windowHandle();
    return handle && handle->isExposed();
}

bool ViewVisibility::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
        scheduleUpdate();
        break;
    // A new native window may come with another QWindow, so the filter has to move to it.
    case QEvent::WinIdChange:
        if (watched == m_window) {
            watchWindowHandle();
            scheduleUpdate();
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void ViewVisibility::watchWindowHandle()
{
    QWindow *handle = m_window ? m_window->windowHandle() : nullptr;
    if (handle == m_handle)
        return;
    if (m_handle)
        m_handle->removeEventFilter(this);
    m_handle = handle;
    if (m_handle)
        m_handle->installEventFilter(this);
}

void ViewVisibility::scheduleUpdate()
{
    if (m_updateScheduled)
        return;
    // A burst of events leads to one update; update() clears the flag first, so later events queue
    // another.
    m_updateScheduled = true;
    QMetaObject::invokeMethod(this, &ViewVisibility::update, Qt::QueuedConnection);
}

void ViewVisibility::update()
{
    m_updateScheduled = false;
    // The window handle exists only once the window has been shown.
    watchWindowHandle();
    // A deleted view leaves m_view null, which counts as not shown.
    const bool shown = canBeSeen(m_view);
    if (shown == m_shown)
        return;
    // Stored before the signal so that slots calling isShown() read the new value.
    m_shown = shown;
    emit shownChanged(shown);
}

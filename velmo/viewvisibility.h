// Whether a widget can be seen as far as Qt knows: the widget is visible, its
// window is not minimised, and the window system has the window exposed (an
// unmapped or iconified window is not). The viewer stops converting frames
// while its view cannot be seen.
//
// Thread: GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;
class QWindow;

class ViewVisibility : public QObject
{
    Q_OBJECT
public:
    explicit ViewVisibility(QWidget *view, QObject *parent = nullptr);

    bool isShown() const { return m_shown; }
    // The state as the widget and its window report it now.
    static bool canBeSeen(const QWidget *view);

signals:
    void shownChanged(bool shown);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Re-evaluated once the event that prompted it has been handled: Qt
    // updates some of the state (a window's state, its exposure) only as the
    // event is delivered.
    void scheduleUpdate();
    void update();
    void watchWindowHandle();

    QPointer<QWidget> m_view;
    QPointer<QWidget> m_window;
    QPointer<QWindow> m_handle;
    bool m_shown = false;
    bool m_updateScheduled = false;
};

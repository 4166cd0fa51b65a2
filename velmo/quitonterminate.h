// Ends the event loop on SIGTERM or SIGINT as closing the main window does, so
// a desktop session that ends, or a Ctrl+C in the terminal, still saves the
// settings and closes the devices instead of killing the process mid-frame.
// Main thread; one instance at a time (the signal handler has no context).
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitOnTerminate : public QObject
{
    Q_OBJECT
public:
    // `window` is closed first (its close event saves the settings), then the
    // application quits.
    explicit QuitOnTerminate(QWidget *window);
    ~QuitOnTerminate() override;

private:
    void onSignal();

    QWidget *m_window;
    int m_fds[2] = {-1, -1}; // self-pipe: the handler writes, the event loop reads
    QSocketNotifier *m_notifier = nullptr;
};

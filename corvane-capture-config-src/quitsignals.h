// SIGTERM, SIGINT and SIGHUP as events of the main thread. A logout or a
// shutdown sends SIGTERM: in the middle of a flash that would leave the
// device with an open flash session, so the signals are taken from the
// default action and reach the window as a close request. Main thread; one
// instance per process.
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // Ends the process as the signal's default action would have.
    [[noreturn]] static void terminateNow(int signal);

signals:
    void received(int signal);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};

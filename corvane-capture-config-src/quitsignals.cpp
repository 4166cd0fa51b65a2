/*
 * Carries Unix signals into the Qt event loop through a socket pair. The constructor creates the
 * pair, watches its reading end and only then installs the handler; the handler writes the signal
 * number as one byte, which readSignal takes out and emits. The pair is global because a signal
 * handler receives no object pointer.
 */
#include "quitsignals.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <sys/socket.h>

#include <QSocketNotifier>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only write to a descriptor; the main thread reads it.
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    // write can change errno while the interrupted code still needs the old value.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[0], &number, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0) {
        // -1 tells the destructor that no handler was installed.
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::readSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        // A signal the parent ignores (nohup) stays ignored.
        struct sigaction previous = {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

QuitSignals::~QuitSignals()
{
    if (g_pipe[0] < 0)
        return;
    // Handlers go before the descriptors close; otherwise a signal could write to a closed or
    // reused number.
    for (const int signal : kSignals) {
        struct sigaction current = {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == onSignal)
            std::signal(signal, SIG_DFL);
    }
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::terminateNow(int signal)
{
    // With the default action restored, raise lets the parent see the signal itself as the cause
    // of death.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    // A signal that is blocked or ignored in this process.
    ::_exit(128 + signal);
}

void QuitSignals::readSignal()
{
    unsigned char number = 0;
    if (::read(g_pipe[1], &number, 1) == 1)
        emit received(number);
}

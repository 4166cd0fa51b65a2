/*
 * Turns SIGTERM and SIGINT into an ordinary event-loop callback: the handler writes one byte to a
 * pipe, the notifier wakes on it, and onSignal() closes the window and quits outside signal
 * context.
 */
#include "quitonterminate.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>

namespace {

// Write end of the current instance's pipe; -1 when there is none.
volatile std::sig_atomic_t g_writeFd = -1;

void onTerminateSignal(int)
{
    // write() may change errno under the code the signal interrupted.
    const int saved = errno;
    const char one = 1;
    if (g_writeFd >= 0) {
        // A full pipe already holds a wake-up: nothing is lost.
        [[maybe_unused]] const ssize_t n = ::write(int(g_writeFd), &one, 1);
    }
    errno = saved;
}

} // namespace

QuitOnTerminate::QuitOnTerminate(QWidget *window) : m_window(window)
{
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the drain loop ends
    // once the pipe is empty.
    if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        std::fprintf(stderr, "pipe2 error %d, %s\n", err, std::strerror(err));
        m_fds[0] = m_fds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnTerminate::onSignal);
    // Set before the handlers are installed, so the first signal already finds the pipe.
    g_writeFd = m_fds[1];
    struct sigaction sa
    {
    };
    sa.sa_handler = onTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

QuitOnTerminate::~QuitOnTerminate()
{
    if (m_fds[1] < 0)
        return;
    // The handlers go before the descriptors close, or a late signal could write to a reused
    // number.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    g_writeFd = -1;
    ::close(m_fds[0]);
    ::close(m_fds[1]);
}

void QuitOnTerminate::onSignal()
{
    char drain[16];
    while (::read(m_fds[0], drain, sizeof drain) > 0) {
    }
    if (m_window)
        m_window->close();
    QCoreApplication::quit();
}

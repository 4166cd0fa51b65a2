/*
 * Sends input reports from a thread of its own, so posting does not wait for the device. post()
 * queues them and run() sends them in order while a device is attached and no Exclusive is alive.
 * A Choice entry is a barrier in that queue: what follows it stays until passChoice() removes it.
 * One mutex guards the shared state but is released during a send; m_sending marks that gap and
 * m_idle announces its end.
 */
#include "kvminputline.h"

#include <algorithm>

#include "kvmdevice.h"

KvmInputLine::KvmInputLine() : m_thread([this] { run(); }) {}

KvmInputLine::~KvmInputLine()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reports still queued are abandoned, but a send under way is finished, since join() waits
        // for it.
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void KvmInputLine::post(const Report &report)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(report);
    }
    m_wake.notify_all();
}

void KvmInputLine::attach(KvmDevice *device)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_device = device;
    }
    m_wake.notify_all();
}

void KvmInputLine::chooseDevice()
{
    Report choice;
    choice.kind = Report::Choice;
    post(choice);
}

void KvmInputLine::passChoice()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without a device, both sides of the barrier are dropped up to the next one: A, Choice,
        // B, Choice, C becomes Choice, C. With a device only the first Choice goes, and the
        // reports around it are sent.
        if (!m_device)
            dropPending();
        const auto choice = std::find_if(m_queue.begin(), m_queue.end(),
                                         [](const Report &r) { return r.kind == Report::Choice; });
        if (choice != m_queue.end())
            m_queue.erase(choice);
        if (!m_device)
            dropPending();
    }
    m_wake.notify_all();
}

// Needs m_mutex held. m_sending counts too, because a report leaves the queue before it is sent.
bool KvmInputLine::pendingSent() const
{
    return !m_sending && (m_queue.empty() || m_queue.front().kind == Report::Choice);
}

void KvmInputLine::dropPending()
{
    while (!m_queue.empty() && m_queue.front().kind != Report::Choice)
        m_queue.pop_front();
}

void KvmInputLine::drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_quit || !m_device || m_paused != 0 || pendingSent(); });
}

void KvmInputLine::detach(bool drop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Cleared before waiting, so run() starts no further send; the wait then covers one already
    // using the old pointer. Reports kept with drop false remain for the next device.
    m_device = nullptr;
    if (drop)
        dropPending();
    waitIdle(lock);
}

KvmInputLine::Exclusive::Exclusive(KvmInputLine &line) : m_line(line)
{
    std::unique_lock<std::mutex> lock(m_line.m_mutex);
    // A count, so overlapping Exclusives keep the line paused until the last one ends.
    ++m_line.m_paused;
    m_line.waitIdle(lock);
}

KvmInputLine::Exclusive::~Exclusive()
{
    {
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        --m_line.m_paused;
    }
    m_line.m_wake.notify_all();
}

void KvmInputLine::waitIdle(std::unique_lock<std::mutex> &lock)
{
    m_idle.wait(lock, [this] { return !m_sending; });
}

void KvmInputLine::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto ready = [this] {
            return m_quit || (m_device && m_paused == 0 && !m_queue.empty() &&
                              m_queue.front().kind != Report::Choice);
        };
        m_wake.wait(lock, ready);
        if (m_quit)
            return;
        // Held back by the last report's hold; a report posted meanwhile,
        // or the device taken away, is seen when the wait ends.
        if (Clock::now() < m_nextAt) {
            m_wake.wait_until(lock, m_nextAt, [this] { return m_quit; });
            // The wait released the lock, so the device may be gone or the queue empty; everything
            // is checked again before front() is used.
            continue;
        }
        const Report report = m_queue.front();
        m_queue.pop_front();
        // Copied under the lock, as detach() may clear m_device during the send. m_sending must be
        // set before unlocking, or detach() could return too early.
        KvmDevice *device = m_device;
        m_sending = true;
        lock.unlock();

        switch (report.kind) {
        case Report::Keyboard:
            device->sendKeyboardReport(report.keyboard);
            break;
        case Report::Mouse:
            device->sendMouseReport(report.mouse);
            break;
        case Report::Touch:
            device->sendTouchReport(report.touch);
            break;
        case Report::TouchType:
            device->sendTouchTypeReport(report.touchType);
            break;
        case Report::Reenumerate:
            device->sendReenumerateSlaveReport();
            break;
        case Report::Choice:
            break;
        }
        // Counted from the end of the send: the device took the report in
        // before it returned, so the hold it sees is at least this long.
        const Clock::time_point sent = Clock::now();

        lock.lock();
        m_nextAt = sent + report.hold;
        m_sending = false;
        m_idle.notify_all();
    }
}

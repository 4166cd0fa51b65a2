// The reports to the target on a timeline of their own: a thread that sends
// the HID reports in the order they were made, each one no sooner than the
// hold the report before it asked for, on the clock of its own sends. Nothing
// the capture does stands in front of it: a re-open of the video function,
// its waits and retries run on the worker, which only lends the device to the
// line and takes it back.
//
// While the device is taken back (the HID function re-opens) reports wait,
// and then leave at their pace, never in a burst. When the device went away
// for good the reports waiting for it are dropped, not sent to the next one.
//
// Threads: post() from any thread; attach(), detach() and the Exclusive guard
// from the worker, which owns the device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "KvmReports.h"

class KvmDevice;

class KvmInputLine
{
public:
    using Clock = std::chrono::steady_clock;

    struct Report
    {
        enum Kind
        {
            Keyboard,
            Mouse,
            Touch,
            TouchType,
            Reenumerate,
            // Not sent: the reports after it are for the device chosen then.
            Choice
        } kind = Keyboard;
        KvmKeyboardReport keyboard{};
        KvmMouseReport mouse{};
        KvmTouchReport touch{};
        KvmTouchTypeReport touchType{};
        // How long this report's state lasts on the target at least: the
        // next report leaves no sooner than this after this one was sent.
        std::chrono::milliseconds hold{0};
    };

    KvmInputLine();
    // Ends the thread; reports still waiting are dropped.
    ~KvmInputLine();
    KvmInputLine(const KvmInputLine &) = delete;
    KvmInputLine &operator=(const KvmInputLine &) = delete;

    void post(const Report &report);

    // Any thread, as another device is chosen: the reports made from now on
    // are for that one, and wait until passChoice().
    void chooseDevice();
    // Worker, once the choice has been carried out (the chosen device lent,
    // or none): the reports made after it may go. Without a device they are
    // dropped up to the next choice.
    void passChoice();

    // The device the reports go to from now on. Reports waiting leave at
    // their pace.
    void attach(KvmDevice *device);
    // Returns once every report posted so far has been sent, or at once
    // when there is no device to send them to.
    void drain();
    // Takes the device back: returns once no report is being sent to it.
    // With `drop` the device went away and the reports waiting for it are
    // dropped (those made after a later choice stay); without, they wait for
    // the next attach().
    void detach(bool drop);

    // The device to the worker alone while it lives (a feature report, which
    // shares the HID handles): no report is sent meanwhile.
    class Exclusive
    {
    public:
        explicit Exclusive(KvmInputLine &line);
        ~Exclusive();
        Exclusive(const Exclusive &) = delete;
        Exclusive &operator=(const Exclusive &) = delete;

    private:
        KvmInputLine &m_line;
    };

private:
    void run();
    // Waits, with m_mutex held by `lock`, until no report is being sent.
    void waitIdle(std::unique_lock<std::mutex> &lock);
    // m_mutex held: the reports before the first choice are all sent.
    bool pendingSent() const;
    // m_mutex held: drops the reports before the first choice.
    void dropPending();

    std::mutex m_mutex;             // protects everything below but m_thread
    std::condition_variable m_wake; // a report, a device, a pause ended, the end
    std::condition_variable m_idle; // a send ended, the device taken back
    std::deque<Report> m_queue;
    KvmDevice *m_device = nullptr;
    int m_paused = 0;
    bool m_sending = false;
    bool m_quit = false;
    // The earliest the next report may leave.
    Clock::time_point m_nextAt;
    std::thread m_thread;
};

// Text typed on the target as key presses: the clipboard's text read into
// the keys of a US-layout keyboard (input/pastemap.h), the names of the
// characters no key types, and a typer that sends the keys as keyboard
// reports at a steady pace.
//
// Threads: GUI thread only (the typer is driven by a QTimer of that thread;
// its reports reach the device through the controller's queued signal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "KvmReports.h"
#include "input/pastemap.h"

namespace paste {

// The keys for `text`, read as code points (so a character outside the
// basic plane is one unsupported character, not two halves); line ends as
// plan(const std::u32string &) folds them.
Plan plan(const QString &text);

// How the user sees an untypable character: "é (U+00E9)", or "U+0007" for
// one that has no picture (a control character).
QString describe(char32_t c);

} // namespace paste

// Sends the reports of paste::reports() one per interval. Never blocks: the
// pace comes from a timer, so the window stays responsive and Cancel works
// between any two reports. GUI thread only.
class PasteTyper : public QObject
{
    Q_OBJECT
public:
    // Between two reports, so each state lasts this long on the target. A
    // USB keyboard is polled every 8 to 10 ms; a state that lasts shorter
    // than a poll can be missed, which is how fast pastes drop characters.
    // 17 ms holds every state over one poll and still types about 30
    // unshifted characters a second (two reports each).
    static constexpr int DefaultIntervalMs = 17;

    explicit PasteTyper(QObject *parent = nullptr);

    // A value of 0 or less means the default; more than a second is cut to
    // a second.
    void setInterval(int ms);
    int interval() const { return m_timer.interval(); }

    // Starts typing `keys`; the first report goes one interval from now, so
    // that whatever was sent just before has its moment on the target. Does
    // nothing and returns false while typing or when there is nothing to type.
    bool start(const std::vector<paste::Key> &keys);
    // Stops typing; when a key (or Shift) is down on the target, sends the
    // report with nothing held. Emits finished(false). Does nothing when idle.
    void stop();
    bool isActive() const { return m_active; }
    // Characters of the current (or last) text.
    int total() const { return m_total; }

signals:
    void keyboardReport(KvmKeyboardReport report);
    // `typed` characters have been pressed and released.
    void progress(int typed);
    // Typing has ended: all typed (true) or stopped (false). Nothing is held.
    void finished(bool completed);

private:
    void step();

    QTimer m_timer;
    std::vector<KvmKeyboardReport> m_reports;
    std::size_t m_next = 0;
    int m_total = 0;
    int m_typed = 0;
    bool m_active = false;
    bool m_held = false; // the last report sent holds a key or Shift
};

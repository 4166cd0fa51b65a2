// Text typed on the target as key presses: the clipboard's text turned into
// the keys of a US-layout keyboard, and a typer that sends them as keyboard
// reports at a steady pace.
//
// The target decides what a key means by its own layout, so the text can
// only be typed as what a US keyboard's keys produce; anything else is named
// to the user before a key is sent.
//
// Threads: GUI thread only (the typer is driven by a QTimer of that thread;
// its reports reach the device through the controller's queued signal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "KvmReports.h"
#include "hidkey.h"

namespace paste {

// One key of a US-layout keyboard, with or without Shift.
struct Key
{
    Hid::HidKey key;
    bool shift;

    bool operator==(const Key &o) const { return key == o.key && shift == o.shift; }
};

// The key that types `c` on a US-layout target: the 95 printable ASCII
// characters, '\n' (Enter) and '\t' (Tab). None for anything else,
// '\r' included (plan() folds line ends).
std::optional<Key> usKey(char32_t c);

struct Plan
{
    std::vector<Key> keys; // what can be typed, in text order
    // Characters no key types, each once, in order of first appearance.
    std::vector<char32_t> unsupported;
};

// The keys for `text`, read as code points (so a character outside the
// basic plane is one unsupported character, not two halves). "\r\n" and a
// lone '\r' are each one Enter: a line end, whichever convention the text
// came with.
Plan plan(const QString &text);

// How the user sees an untypable character: "é (U+00E9)", or "U+0007" for
// one that has no picture (a control character).
QString describe(char32_t c);

// The reports that type `keys`: for each key, Shift alone first when the key
// needs it (so the target sees Shift before the key), then the key, then
// nothing held. Every key ends released, so stopping between any two reports
// leaves at most the last key down, and a repeated character is two presses.
std::vector<KvmKeyboardReport> reports(const std::vector<Key> &keys);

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

// The keys held on the target and the keyboard report they make. The view
// applies every key event that is for the target and sends the report when
// it changed; when control goes back to the host it lets go of them all.
//
// Threads: one thread (the view's GUI thread).
#pragma once

#include <cstdint>
#include <deque>

#include "KvmReports.h"

namespace input {

class Keyboard
{
public:
    // One press or release for the target; true when the report changed
    // (keyboardState() then holds the report to send).
    bool keyboardEvent(uint8_t code, bool press);
    // Lets go of every held key; true when something was held, so that the
    // report with nothing held must be sent.
    bool releaseKeys();
    const KvmKeyboardReport &keyboardState() const { return m_kbdReport; }

protected:
    // The report last sent.
    KvmKeyboardReport m_kbdReport{};
    // Held non-modifier keys in press order; a seventh and later key waits
    // here for a free slot of the report.
    std::deque<uint8_t> m_keys;
};

} // namespace input

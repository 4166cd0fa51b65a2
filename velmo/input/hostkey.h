// The host key and its combinations: which key events belong to the host
// (and never reach the target), when a press and release of the host key
// alone toggles grabbing, and which registered action a combination runs.
//
// Plain state and decisions: the video view offers every key event and does
// what the answer says (toggle grabbing, run an action), so a table of key
// sequences tests the rules without a window.
//
// Threads: one thread (the view's GUI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "input/hidkey.h"

namespace input {

class HostKeys
{
public:
    // What the current host-key press has turned into.
    enum HostAction
    {
        None = 0,     // held, nothing else has happened yet
        Bypass = 1,   // abandoned: keys go to the target until the next host press
        Complete = 2, // a combination is in progress or done: no toggle on release
    };

    // A host combination: `keys` held in this order with the host key; `cb`
    // runs when the last of them is released.
    struct Action
    {
        std::vector<Hid::HidKey> keys;
        std::function<void()> cb;
    };

    // What one key event asks of the view.
    struct HostKeyOutcome
    {
        bool taken = false;          // the key is the host's: do not send it
        bool toggleGrabbing = false; // the host key was pressed and released alone
        // Index of the action whose combination this release completed, or -1.
        std::ptrdiff_t action = -1;
    };

    Hid::HidKey hostKey() const { return m_hostKey; }
    void setHostKey(Hid::HidKey key) { m_hostKey = key; }

    // Appends an action; its index in registration order is its id.
    void addHostAction(const std::vector<Hid::HidKey> &keys, std::function<void()> cb);
    const Action &hostActionAt(std::size_t i) const { return m_hostActions[i]; }

    // Offers one key event (a HID code, 0 when the key has none) that is not
    // an auto-repeat, grabbed or not.
    HostKeyOutcome hostKeyEvent(uint8_t code, bool press);

    // Forgets a press whose release will not be seen (the focus or the
    // application went while the host key or a combination was held). A
    // host-key release that follows does nothing.
    void forgetHostKeyState();

protected:
    Hid::HidKey m_hostKey = Hid::KEY_RightControl;
    bool m_hostPressed = false;
    HostAction m_hostAction = None;
    // Keys pressed as part of the current combination, press order; each
    // leaves on its release.
    std::deque<int> m_hostSequence;
    // The action that last fired in the current combination, or -1 (any may).
    std::ptrdiff_t m_hostActionId = -1;
    std::vector<Action> m_hostActions;
};

} // namespace input

#include "input/hostkey.h"

#include <algorithm>
#include <utility>

namespace input {

namespace {

// A meta key right after the host key abandons the press (Bypass): the user
// meant a shortcut of the target. Shift is no meta key, so host+Shift+Tab
// stays a host combination.
bool isMetaKey(int code)
{
    switch (code) {
    case Hid::KEY_LeftControl:
    case Hid::KEY_LeftAlt:
    case Hid::KEY_LeftGUI:
    case Hid::KEY_RightControl:
    case Hid::KEY_RightAlt:
    case Hid::KEY_RightGUI:
        return true;
    default:
        return false;
    }
}

} // namespace

void HostKeys::addHostAction(const std::vector<Hid::HidKey> &keys, std::function<void()> cb)
{
    m_hostActions.push_back(Action{keys, std::move(cb)});
}

HostKeys::HostKeyOutcome HostKeys::hostKeyEvent(uint8_t code, bool press)
{
    HostKeyOutcome out;
    if (code == m_hostKey) {
        if (press) {
            m_hostPressed = true;
            m_hostAction = None;
        } else {
            // Only a press seen here toggles: after a focus loss the press
            // was forgotten, and its release alone is no request.
            out.toggleGrabbing = m_hostPressed && m_hostAction == None;
            m_hostPressed = false;
        }
        out.taken = true;
        return out;
    }

    if (press) {
        if (m_hostPressed) {
            if (isMetaKey(code) && m_hostSequence.empty() && m_hostAction == None) {
                m_hostAction = Bypass;
                return out;
            }
            if (m_hostAction == Bypass)
                return out;
        } else if (m_hostAction == Bypass || m_hostSequence.empty()) {
            return out;
        }
        // A key of a combination, possibly one whose host key was released
        // first.
        if (m_hostAction == None) {
            m_hostAction = Complete;
            m_hostActionId = -1;
        }
        m_hostSequence.push_back(code);
    } else {
        const auto held = std::find(m_hostSequence.begin(), m_hostSequence.end(), int(code));
        if (held == m_hostSequence.end() || m_hostAction == Bypass)
            return out;
        if (m_hostAction == None) {
            m_hostAction = Complete;
            m_hostActionId = -1;
        }
        for (std::size_t i = 0; i < m_hostActions.size(); ++i) {
            if (m_hostActionId != -1 && m_hostActionId != std::ptrdiff_t(i))
                continue;
            const std::vector<Hid::HidKey> &keys = m_hostActions[i].keys;
            if (keys.empty() || keys.size() != m_hostSequence.size() || keys.back() != code ||
                !std::equal(keys.begin(), keys.end(), m_hostSequence.begin(),
                            [](Hid::HidKey k, int h) { return int(k) == h; }))
                continue;
            m_hostActionId = std::ptrdiff_t(i);
            out.action = m_hostActionId;
            break;
        }
        m_hostSequence.erase(held);
    }

    if (m_hostPressed && m_hostSequence.empty())
        m_hostActionId = -1;
    out.taken = true;
    return out;
}

void HostKeys::forgetHostKeyState()
{
    m_hostPressed = false;
    m_hostAction = None;
    m_hostSequence.clear();
    m_hostActionId = -1;
}

} // namespace input

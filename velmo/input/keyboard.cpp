/*
 * Keeps the report and the list of held keys in step: applyKey() edits both on each event, and
 * releaseKeys() empties both together.
 */
#include "input/keyboard.h"

#include <cstring>

#include "input/hidkey.h"

namespace input {

bool Keyboard::keyboardEvent(uint8_t code, bool press)
{
    return Hid::applyKey(m_kbdReport, m_keys, code, press);
}

bool Keyboard::releaseKeys()
{
    static const KvmKeyboardReport none{};
    const bool held = std::memcmp(&m_kbdReport, &none, sizeof none) != 0 || !m_keys.empty();
    m_keys.clear();
    m_kbdReport = KvmKeyboardReport{};
    return held;
}

} // namespace input

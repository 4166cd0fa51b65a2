#include "pastetyper.h"

#include <algorithm>
#include <cstring>

#include <QChar>

namespace paste {

namespace {

// The US layout's keys that give a different character with Shift, other
// than letters: unshifted, shifted.
struct SymbolKey
{
    char plain;
    char shifted;
    Hid::HidKey key;
};

constexpr SymbolKey kSymbolKeys[] = {
    {'1', '!', Hid::KEY_1},           {'2', '@', Hid::KEY_2},
    {'3', '#', Hid::KEY_3},           {'4', '$', Hid::KEY_4},
    {'5', '%', Hid::KEY_5},           {'6', '^', Hid::KEY_6},
    {'7', '&', Hid::KEY_7},           {'8', '*', Hid::KEY_8},
    {'9', '(', Hid::KEY_9},           {'0', ')', Hid::KEY_0},
    {'-', '_', Hid::KEY_Minus},       {'=', '+', Hid::KEY_Equals},
    {'[', '{', Hid::KEY_LeftBracket}, {']', '}', Hid::KEY_RightBracket},
    {'\\', '|', Hid::KEY_Backslash},  {';', ':', Hid::KEY_Semicolon},
    {'\'', '"', Hid::KEY_Quote},      {'`', '~', Hid::KEY_Grave},
    {',', '<', Hid::KEY_Comma},       {'.', '>', Hid::KEY_Period},
    {'/', '?', Hid::KEY_Slash},
};

// Left Shift's bit in the modifier byte.
constexpr uint8_t kLeftShift = 0x02;

KvmKeyboardReport reportOf(uint8_t modifiers, uint8_t key)
{
    KvmKeyboardReport r{};
    std::memcpy(&r, &modifiers, 1);
    r.keys[0] = key;
    return r;
}

} // namespace

std::optional<Key> usKey(char32_t c)
{
    if (c >= 'a' && c <= 'z')
        return Key{Hid::HidKey(Hid::KEY_A + (c - 'a')), false};
    if (c >= 'A' && c <= 'Z')
        return Key{Hid::HidKey(Hid::KEY_A + (c - 'A')), true};
    switch (c) {
    case ' ':
        return Key{Hid::KEY_Space, false};
    case '\n':
        return Key{Hid::KEY_Enter, false};
    case '\t':
        return Key{Hid::KEY_Tab, false};
    default:
        break;
    }
    for (const SymbolKey &s : kSymbolKeys) {
        if (c == char32_t(s.plain))
            return Key{s.key, false};
        if (c == char32_t(s.shifted))
            return Key{s.key, true};
    }
    return std::nullopt;
}

Plan plan(const QString &text)
{
    Plan p;
    const QVector<uint> codes = text.toUcs4();
    for (int i = 0; i < codes.size(); ++i) {
        char32_t c = codes[i];
        if (c == '\r') {
            if (i + 1 < codes.size() && codes[i + 1] == '\n')
                ++i;
            c = '\n';
        }
        if (const std::optional<Key> k = usKey(c)) {
            p.keys.push_back(*k);
        } else if (std::find(p.unsupported.begin(), p.unsupported.end(), c) ==
                   p.unsupported.end()) {
            p.unsupported.push_back(c);
        }
    }
    return p;
}

QString describe(char32_t c)
{
    const QString code = QStringLiteral("U+%1").arg(
        QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    if (!QChar::isPrint(uint(c)))
        return code;
    const uint ucs4 = uint(c);
    return QStringLiteral("%1 (%2)").arg(QString::fromUcs4(&ucs4, 1), code);
}

std::vector<KvmKeyboardReport> reports(const std::vector<Key> &keys)
{
    std::vector<KvmKeyboardReport> out;
    out.reserve(keys.size() * 3);
    for (const Key &k : keys) {
        const uint8_t modifiers = k.shift ? kLeftShift : 0;
        if (k.shift)
            out.push_back(reportOf(modifiers, 0));
        out.push_back(reportOf(modifiers, k.key));
        out.push_back(KvmKeyboardReport{});
    }
    return out;
}

} // namespace paste

namespace {

bool holdsAnything(const KvmKeyboardReport &r)
{
    static const KvmKeyboardReport none{};
    return std::memcmp(&r, &none, sizeof r) != 0;
}

} // namespace

PasteTyper::PasteTyper(QObject *parent) : QObject(parent)
{
    // Even spacing matters more than wake-ups here: a coarse timer may fire
    // 5 % early, and the interval is the time a state lasts on the target.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(DefaultIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &PasteTyper::step);
}

void PasteTyper::setInterval(int ms)
{
    m_timer.setInterval(ms <= 0 ? DefaultIntervalMs : std::min(ms, 1000));
}

bool PasteTyper::start(const std::vector<paste::Key> &keys)
{
    if (m_active || keys.empty())
        return false;
    m_reports = paste::reports(keys);
    m_next = 0;
    m_total = int(keys.size());
    m_typed = 0;
    m_held = false;
    m_active = true;
    m_timer.start();
    return true;
}

void PasteTyper::stop()
{
    if (!m_active)
        return;
    m_active = false;
    m_timer.stop();
    m_reports.clear();
    if (m_held) {
        m_held = false;
        emit keyboardReport(KvmKeyboardReport{});
    }
    emit finished(false);
}

void PasteTyper::step()
{
    if (!m_active || m_next >= m_reports.size())
        return;
    const KvmKeyboardReport report = m_reports[m_next++];
    const bool held = holdsAnything(report);
    const bool last = m_next == m_reports.size();
    m_held = held;
    if (last) {
        m_active = false;
        m_timer.stop();
        m_reports.clear();
    }
    emit keyboardReport(report);
    // A receiver may have stopped the typing (Cancel between two reports):
    // stop() has said all there is to say.
    if (!last && !m_active)
        return;
    if (!held) {
        ++m_typed;
        emit progress(m_typed);
    }
    if (last)
        emit finished(true);
}

#include "pastetyper.h"

#include <algorithm>
#include <cstring>

#include <QChar>

namespace paste {

Plan plan(const QString &text)
{
    const QVector<uint> codes = text.toUcs4();
    return plan(std::u32string(codes.begin(), codes.end()));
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

/*
 * Turns text written to std::clog into debug messages of the device category. Both stream hooks
 * feed append(), which collects characters per thread and logs at each newline. The buffer object
 * itself holds no text, so threads share no pending line.
 */
#include "velmolog.h"

#include <iostream>
#include <string>

// Debug and info lines off by default; warnings and errors always show.
Q_LOGGING_CATEGORY(lcVelmoDevice, "velmo.device", QtWarningMsg)
Q_LOGGING_CATEGORY(lcVelmoView, "velmo.view", QtWarningMsg)
Q_LOGGING_CATEGORY(lcVelmoWindow, "velmo.window", QtWarningMsg)
Q_LOGGING_CATEGORY(lcVelmoUpdate, "velmo.update", QtWarningMsg)

namespace velmolog {

namespace {

// The calling thread's unfinished line: a line is one message however many
// insertions build it.
std::string &pendingLine()
{
    thread_local std::string line;
    return line;
}

void append(const char *s, std::streamsize n)
{
    std::string &line = pendingLine();
    for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] != '\n') {
            line += s[i];
            continue;
        }
        qCDebug(lcVelmoDevice).noquote() << QString::fromLocal8Bit(line.data(), int(line.size()));
        line.clear();
    }
}

} // namespace

bool verboseRequested(const QStringList &arguments)
{
    // Skips the program name; only an exact match counts.
    return arguments.mid(1).contains(QLatin1String(kVerboseOption));
}

void enableDiagnostics()
{
    QLoggingCategory::setFilterRules(QStringLiteral("velmo.*.debug=true"));
}

ClogToCategory::ClogToCategory() : m_previous(std::clog.rdbuf(&m_buffer)) {}

ClogToCategory::~ClogToCategory()
{
    // Must happen here, before m_buffer is destroyed, or std::clog would keep a dangling buffer.
    std::clog.rdbuf(m_previous);
}

ClogToCategory::LineBuffer::int_type ClogToCategory::LineBuffer::overflow(int_type ch)
{
    // End-of-file carries no character; any other value than eof reports success.
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    append(&c, 1);
    return ch;
}

std::streamsize ClogToCategory::LineBuffer::xsputn(const char *s, std::streamsize n)
{
    // Reporting all n characters as written keeps the stream from entering a failed state.
    append(s, n);
    return n;
}

} // namespace velmolog

// A per-user settings file checked before Qt reads it. Qt turns an "@Variant"
// value back into data with QDataStream, which reserves whatever count the
// file states: one list claiming 2^31-1 entries ends the program with
// std::bad_alloc at every start, until the person finds the file. The check
// walks every such value with the counts bounded by the bytes that are really
// there; a file that fails is moved aside, so the program starts with its
// defaults and the person still has the file. No Qt settings object may be
// open on the file while this runs. Any thread; no state.
#pragma once

#include <QByteArray>
#include <QString>

namespace settingsguard {

// Whether one "@Variant(...)" payload (the bytes between the parentheses,
// unescaped) can be read by QDataStream without an allocation larger than the
// payload justifies: containers whose stated count exceeds what the
// remaining bytes can hold, strings longer than the rest, and types this walk
// does not know are refused.
bool isReadableVariant(const QByteArray &payload);

// Whether every "@Variant(...)" value in the INI text is readable.
bool isReadableIni(const QByteArray &text);

// Checks the file; when it cannot be read safely, renames it to a new name
// beside it ("<name>.unreadable", then "<name>.unreadable-2", ...) and writes
// one warning naming it. Returns the new name, or an empty string when the
// file was fine, absent, or could not be moved (then it is emptied instead).
QString setAsideIfUnreadable(const QString &path);

} // namespace settingsguard

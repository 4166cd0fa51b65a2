#include "settingsguard.h"

#include <cctype>
#include <cstring>
#include <limits>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace settingsguard {

namespace {

// Nesting deeper than this is no settings value of ours; Qt's own reader
// would recurse as deep as the file says.
constexpr int kMaxDepth = 32;

// QSettings streams "@Variant" values with QDataStream::Qt_4_0 (big endian,
// no null flag after the type). Type ids as that stream version writes them.
enum TypeId : quint32
{
    Invalid = 0,
    Bool = 1,
    Int = 2,
    UInt = 3,
    LongLong = 4,
    ULongLong = 5,
    Double = 6,
    Char = 7,
    Map = 8,
    List = 9,
    String = 10,
    StringList = 11,
    ByteArray = 12,
    BitArray = 13,
    Date = 14,
    Time = 15,
    DateTime = 16,
    Url = 17,
    Locale = 18,
    Rect = 19,
    RectF = 20,
    Size = 21,
    SizeF = 22,
    Line = 23,
    LineF = 24,
    Point = 25,
    PointF = 26,
    Hash = 28,
};

class Walker
{
public:
    explicit Walker(const QByteArray &bytes)
        : m_data(reinterpret_cast<const uchar *>(bytes.constData())),
          m_left(std::size_t(bytes.size()))
    {}

    bool variant(int depth)
    {
        quint32 type = 0;
        if (depth > kMaxDepth || !u32(type))
            return false;
        switch (type) {
        case Invalid: // followed by an empty string
        case String:
        case Url:
        case Locale:
            return sized();
        case ByteArray:
            return sized();
        case Bool:
            return skip(1);
        case Char:
            return skip(2);
        case Int:
        case UInt:
        case Date:
        case Time:
            return skip(4);
        case LongLong:
        case ULongLong:
        case Double:
        case Size:
        case Point:
            return skip(8);
        case DateTime:
            return skip(9);
        case Rect:
        case SizeF:
        case Line:
        case PointF:
            return skip(16);
        case RectF:
        case LineF:
            return skip(32);
        case BitArray: {
            quint32 bits = 0;
            return u32(bits) && skip((std::size_t(bits) + 7) / 8);
        }
        case StringList:
            return container(4, [this] { return sized(); });
        case List:
            return container(4, [this, depth] { return variant(depth + 1); });
        case Map:
        case Hash:
            return container(8, [this, depth] { return sized() && variant(depth + 1); });
        default:
            // A type whose stream form this walk does not know may hold a
            // count of its own (a polygon, a region): not ours, not read.
            return false;
        }
    }

private:
    bool u32(quint32 &value)
    {
        if (m_left < 4)
            return false;
        value = quint32(m_data[0]) << 24 | quint32(m_data[1]) << 16 | quint32(m_data[2]) << 8 |
                quint32(m_data[3]);
        m_data += 4;
        m_left -= 4;
        return true;
    }

    bool skip(std::size_t n)
    {
        if (n > m_left)
            return false;
        m_data += n;
        m_left -= n;
        return true;
    }

    // A string or byte array: a byte count (all ones: null), then the bytes.
    bool sized()
    {
        quint32 length = 0;
        if (!u32(length))
            return false;
        return length == 0xFFFFFFFFu || skip(length);
    }

    // Qt reserves the stated count before it reads an element: the count
    // may be no more than the remaining bytes can hold.
    template <typename Element> bool container(std::size_t minElement, Element element)
    {
        quint32 count = 0;
        if (!u32(count) || std::size_t(count) > m_left / minElement)
            return false;
        for (quint32 i = 0; i < count; ++i) {
            if (!element())
                return false;
        }
        return true;
    }

    const uchar *m_data;
    std::size_t m_left;
};

// Qt's INI value unescaping: backslash escapes (\x hex and octal of any
// length), double quotes, and commas outside quotes that make the value a
// list. Each resulting string is Latin-1, as Qt reads an INI file.
QList<QByteArray> unescapeValue(const QByteArray &raw)
{
    QList<QByteArray> out;
    QByteArray current;
    bool quoted = false;
    const auto put = [&current](uint code) {
        code &= 0xFFFF;
        current.append(code > 0xFF ? '?' : char(code));
    };
    const int n = raw.size();
    int i = 0;
    while (i < n) {
        const char ch = raw.at(i);
        if (ch == '\\') {
            if (++i >= n)
                break;
            const char e = raw.at(i++);
            static const char codes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                            {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                            {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
            bool done = false;
            for (const auto &c : codes) {
                if (e == c[0]) {
                    current.append(c[1]);
                    done = true;
                    break;
                }
            }
            if (done)
                continue;
            if (e == 'x' && i < n && std::isxdigit(uchar(raw.at(i)))) {
                uint code = 0;
                while (i < n && std::isxdigit(uchar(raw.at(i)))) {
                    const char h = raw.at(i++);
                    code = (code << 4) + uint(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                put(code);
            } else if (e >= '0' && e <= '7') {
                uint code = uint(e - '0');
                while (i < n && raw.at(i) >= '0' && raw.at(i) <= '7')
                    code = (code << 3) + uint(raw.at(i++) - '0');
                put(code);
            }
            // Any other escaped character (a line break included) is dropped.
            continue;
        }
        if (ch == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        if (ch == ',' && !quoted) {
            out.append(current.trimmed());
            current.clear();
            ++i;
            continue;
        }
        current.append(ch);
        ++i;
    }
    out.append(current.trimmed());
    return out;
}

// The file's logical lines: a line break after an unescaped backslash
// continues the line, as Qt reads it.
QList<QByteArray> logicalLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    QByteArray line;
    for (int i = 0; i < text.size(); ++i) {
        const char ch = text.at(i);
        if (ch == '\\' && i + 1 < text.size()) {
            line.append(ch);
            line.append(text.at(++i));
            continue;
        }
        if (ch == '\n' || ch == '\r') {
            lines.append(line);
            line.clear();
            continue;
        }
        line.append(ch);
    }
    lines.append(line);
    return lines;
}

const char kVariant[] = "@Variant(";

} // namespace

bool isReadableVariant(const QByteArray &payload)
{
    Walker walker(payload);
    return walker.variant(0);
}

bool isReadableIni(const QByteArray &text)
{
    // Cheap way out for the usual file: nothing for QDataStream to read.
    if (!text.contains("Variant"))
        return true;
    for (const QByteArray &line : logicalLines(text)) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('['))
            continue;
        const int equals = trimmed.indexOf('=');
        if (equals < 0)
            continue;
        for (const QByteArray &value : unescapeValue(trimmed.mid(equals + 1))) {
            if (!value.startsWith(kVariant) || !value.endsWith(')'))
                continue;
            // Qt streams from just after the opening parenthesis; the
            // closing one is left over at the end and never read.
            if (!isReadableVariant(value.mid(int(std::strlen(kVariant)))))
                return false;
        }
    }
    return true;
}

QString setAsideIfUnreadable(const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray text = file.readAll();
    file.close();
    if (isReadableIni(text))
        return QString();

    QString aside = path + QStringLiteral(".unreadable");
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".unreadable-%1").arg(n);
    if (QFile::rename(path, aside)) {
        qWarning().noquote() << QStringLiteral("Settings file %1 cannot be read; it was kept as %2 "
                                               "and the defaults are used.")
                                    .arg(path, aside);
        return aside;
    }
    // Left in place, it would end every start the same way.
    qWarning().noquote() << QStringLiteral("Settings file %1 cannot be read and cannot be moved "
                                           "aside; it was emptied and the defaults are used.")
                                .arg(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    return QString();
}

} // namespace settingsguard

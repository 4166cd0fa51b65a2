#include "version.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

namespace {

// strtol's reading of a component: leading blanks and a sign accepted,
// stops at the first non-digit, 0 without digits. Out-of-range values
// saturate in strtol and are then cut to int, as the service's own tools do.
int component(const char *text, const char **end)
{
    char *stop = nullptr;
    const long value = std::strtol(text, &stop, 10);
    if (end)
        *end = stop;
    return static_cast<int>(value);
}

// Whether every component of `list` from `from` on is 0.
bool restIsZero(const std::deque<int> &list, size_t from)
{
    for (size_t i = from; i < list.size(); ++i)
        if (list[i] != 0)
            return false;
    return true;
}

} // namespace

Version::Version(const std::string &version) : m_extraComparator(defaultExtraComparator)
{
    // c_str(): strtol needs the terminating NUL, and an embedded NUL ends
    // the text it reads, like the end of the string.
    const char *text = version.c_str();
    size_t pos = 0;
    const size_t colon = version.find(':');
    if (colon != std::string::npos) {
        m_epoch = component(text, nullptr);
        pos = colon + 1;
    }
    for (size_t dot = version.find('.', pos); dot != std::string::npos;
         dot = version.find('.', pos)) {
        m_components.push_back(component(text + pos, nullptr));
        pos = dot + 1;
    }
    const char *stop = nullptr;
    m_components.push_back(component(text + pos, &stop));
    if (*stop != '\0')
        m_extra = stop;
}

bool Version::defaultExtraComparator(const std::string &left, const std::string &right,
                                     Version::Comp op)
{
    switch (op) {
    case Less:
        return left < right;
    case Equal:
        return left == right;
    }
    return false;
}

bool Version::operator==(const Version &other) const
{
    if (m_epoch != other.m_epoch)
        return false;
    const size_t common = std::min(m_components.size(), other.m_components.size());
    for (size_t i = 0; i < common; ++i)
        if (m_components[i] != other.m_components[i])
            return false;
    if (!restIsZero(m_components, common) || !restIsZero(other.m_components, common))
        return false;
    return m_extraComparator(m_extra, other.m_extra, Equal);
}

bool Version::operator<(const Version &other) const
{
    if (m_epoch != other.m_epoch)
        return m_epoch < other.m_epoch;
    const size_t common = std::min(m_components.size(), other.m_components.size());
    for (size_t i = 0; i < common; ++i)
        if (m_components[i] != other.m_components[i])
            return m_components[i] < other.m_components[i];
    if (!restIsZero(m_components, common))
        return false;
    if (!restIsZero(other.m_components, common))
        return true;
    return m_extraComparator(m_extra, other.m_extra, Less);
}

bool Version::operator!=(const Version &other) const
{
    return !(*this == other);
}

bool Version::operator>(const Version &other) const
{
    return !(*this < other) && !(*this == other);
}

bool Version::operator<=(const Version &other) const
{
    return *this < other || *this == other;
}

bool Version::operator>=(const Version &other) const
{
    return *this > other || *this == other;
}

std::ostream &operator<<(std::ostream &stream, const Version &ver)
{
    if (ver.m_epoch != 0)
        stream << ver.m_epoch << ':';
    bool first = true;
    for (int c : ver.m_components) {
        if (!first)
            stream << '.';
        stream << c;
        first = false;
    }
    return stream << ver.m_extra;
}

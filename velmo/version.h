// Version strings as the update service and the device report them, such as
// 0.99.26, 1.2.3-rc1 or 2:1.0: an epoch before a colon, dot-separated
// numbers, and a textual suffix after the digits of the last number.
//
// The parser never fails: text it cannot read as a number counts as 0, so a
// malformed version from the network orders low instead of stopping the
// update check. A plain value type with no dependencies beyond the standard
// library; any thread.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <string>

class Version
{
public:
    enum Comp
    {
        Less = 0,
        Equal = 1,
    };

    explicit Version(const std::string &version);

    // Suffixes compare byte-wise: none is less than any (1.0 < 1.0-beta),
    // and 1.0-beta < 1.0-rc.
    static bool defaultExtraComparator(const std::string &left, const std::string &right,
                                       Version::Comp op);

    bool operator<(const Version &other) const;
    bool operator==(const Version &other) const;
    bool operator!=(const Version &other) const;
    bool operator>(const Version &other) const;
    bool operator<=(const Version &other) const;
    bool operator>=(const Version &other) const;

    int epoch() const { return m_epoch; }
    const std::deque<int> &components() const { return m_components; }
    const std::string &extra() const { return m_extra; }

    friend std::ostream &operator<<(std::ostream &stream, const Version &ver);

private:
    int m_epoch = 0;
    // Never empty once constructed.
    std::deque<int> m_components;
    std::string m_extra;
    std::function<bool(const std::string &, const std::string &, Version::Comp)> m_extraComparator;
};

std::ostream &operator<<(std::ostream &stream, const Version &ver);

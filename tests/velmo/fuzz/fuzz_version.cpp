// Arbitrary text as two version strings (split at the first newline): the
// parser must take anything, and the order must stay an order.
#include <cstdint>
#include <sstream>
#include <string>

#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\n');
    const std::string left = input.substr(0, split);
    const std::string right = split == std::string::npos ? std::string() : input.substr(split + 1);
    const Version a(left), b(right);

    if (a.components().empty() || b.components().empty())
        __builtin_trap();
    // Reflexive, irreflexive, antisymmetric, and exactly one of <, ==, >.
    if (!(a == a) || a < a || !(a <= a) || !(a >= a) || a != a)
        __builtin_trap();
    if ((a < b && b < a) || (a == b) != (b == a))
        __builtin_trap();
    if (int(a < b) + int(a == b) + int(a > b) != 1)
        __builtin_trap();
    if ((a < b) != (b > a) || (a <= b) != (b >= a))
        __builtin_trap();

    // What is printed reads back as the same version, unless a colon in the
    // suffix of an epoch-less version turns into an epoch.
    std::ostringstream printed;
    printed << a;
    if (a.extra().find(':') == std::string::npos && !(Version(printed.str()) == a))
        __builtin_trap();
    return 0;
}

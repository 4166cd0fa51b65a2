// Small firmware packages and images built by the tests themselves.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

// Writes a ZIP archive with the given members (name -> content). Members
// named in stored are kept uncompressed, so a test can find and damage them.
bool writeZip(const std::string &path, const std::map<std::string, Bytes> &members,
              const std::set<std::string> &stored = {});

// Flips one byte in the middle of a stored member's data inside the file, so
// reading the member fails its CRC check at the end.
bool damageStoredMember(const std::string &path, const Bytes &content);

// Marks a member of an existing archive as a symbolic link (Unix mode 0120777),
// its data then being the link's target path.
bool markSymlink(const std::string &path, const std::string &name);

// Renames every copy of member name `from` to `to` (same length) in the
// archive's bytes, which libzip itself refuses to do when `to` exists: the
// archive then holds two members of one name.
bool renameInPlace(const std::string &path, const std::string &from, const std::string &to);

// Rewrites the uncompressed size a member's local and central headers state,
// leaving its data and CRC as they are.
bool setStatedSize(const std::string &path, const std::string &name, uint32_t size);

Bytes bytesOf(const std::string &text);

// A deterministic pseudo-random payload.
Bytes pattern(std::size_t size, uint32_t seed);

// EDID text: three header lines, then 8 lines of 16 values per 128-byte block.
std::string edidText(const Bytes &edid);
// count 128-byte blocks with valid checksums.
Bytes edidBlocks(int count, uint8_t seed = 1);

struct RamSection
{
    uint32_t address;
    Bytes data; // a multiple of 4 bytes
};
// FX3 boot image: "CY", two control bytes, sections, closing entry, checksum.
Bytes ramImage(const std::vector<RamSection> &sections, uint32_t entry, int checksumDelta = 0);

// The members of a complete package of the given product key; writes
// product.info unless key is "legacy" (then the legacy names are used).
struct Package
{
    std::map<std::string, Bytes> members;
    Bytes fx3, fpga, ram, edid; // what the device should receive
    uint32_t entry = 0x40001000;
};
Package package(const std::string &key, bool withEdid = true);

} // namespace fixtures

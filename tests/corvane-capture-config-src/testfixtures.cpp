/*
 * Builds firmware payloads in memory and packs them into ZIP archives, then alters finished
 * archives on disk to produce odd or broken ones. The payload builders feed package(), whose
 * members map has the shape writeZip() takes. The altering functions need an archive that already
 * exists at the path: markSymlink() goes through libzip, while the others search and patch the raw
 * bytes. Content comes from fixed seeds, so repeated runs yield the same bytes.
 */
#include "testfixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include <zip.h>

namespace fixtures {

bool writeZip(const std::string &path, const std::map<std::string, Bytes> &members,
              const std::set<std::string> &stored)
{
    std::remove(path.c_str());
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, content] : members) {
        // libzip reads the buffer at zip_close, so it must not free it.
        zip_source_t *source = zip_source_buffer(archive, content.data(), content.size(), 0);
        const zip_int64_t index =
            source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        // zip_file_add takes over the source only when it succeeds, so a failed add leaves it to
        // be freed here. Freeing a null source does nothing, which covers a failed
        // zip_source_buffer too.
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        if (stored.count(name))
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    return zip_close(archive) == 0;
}

bool damageStoredMember(const std::string &path, const Bytes &content)
{
    FILE *f = std::fopen(path.c_str(), "r+b");
    if (!f)
        return false;
    Bytes file;
    for (int c; (c = std::fgetc(f)) != EOF;)
        file.push_back(uint8_t(c));
    const auto at = std::search(file.begin(), file.end(), content.begin(), content.end());
    bool ok = at != file.end();
    if (ok) {
        // The search finds the content only if it lies uncompressed in the file. Content of 100
        // bytes found at offset 40 is hit at 40 + 50 = 90.
        const long offset = long(at - file.begin()) + long(content.size() / 2);
        ok = std::fseek(f, offset, SEEK_SET) == 0 &&
             std::fputc(file[std::size_t(offset)] ^ 0xFF, f) != EOF;
    }
    return std::fclose(f) == 0 && ok;
}

namespace {

bool readFile(const std::string &path, Bytes &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    for (int c; (c = std::fgetc(f)) != EOF;)
        out.push_back(uint8_t(c));
    return std::fclose(f) == 0;
}

bool writeFile(const std::string &path, const Bytes &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Reads width bytes, lowest first: 50 4B 03 04 gives 0x04034b50. There is no bounds check, so
// callers must keep at + width within b.
uint32_t le(const Bytes &b, std::size_t at, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint32_t(b[at + std::size_t(i)]) << (8 * i);
    return v;
}

} // namespace

bool markSymlink(const std::string &path, const std::string &name)
{
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), 0, &error);
    if (!archive)
        return false;
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    // For Unix entries the file mode sits in the upper 16 bits of the external attributes, so
    // 0120777 (0xA1FF) becomes 0xA1FF0000.
    const bool ok = index >= 0 && zip_file_set_external_attributes(
                                      archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                      zip_uint32_t(S_IFLNK | 0777) << 16) == 0;
    if (!ok) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

bool renameInPlace(const std::string &path, const std::string &from, const std::string &to)
{
    Bytes file;
    // Equal lengths keep each offset and name length field in the archive correct without
    // rewriting them.
    if (from.size() != to.size() || !readFile(path, file))
        return false;
    int renamed = 0;
    // Replaces each match in the whole file, member data included, so from should be text that
    // occurs only as a name. It must not be empty, or the search would never advance.
    for (auto at = file.begin();
         (at = std::search(at, file.end(), from.begin(), from.end())) != file.end();
         at += long(from.size()), ++renamed)
        std::copy(to.begin(), to.end(), at);
    return renamed > 0 && writeFile(path, file);
}

bool setStatedSize(const std::string &path, const std::string &name, uint32_t size)
{
    Bytes file;
    if (!readFile(path, file))
        return false;
    // Local header: size at 22, name length at 26, name at 30. Central
    // header: size at 24, name length at 28, name at 46.
    struct Layout
    {
        uint32_t signature;
        std::size_t sizeAt, nameLengthAt, nameAt;
    };
    int patched = 0;
    for (const Layout &l : {Layout{0x04034b50, 22, 26, 30}, Layout{0x02014b50, 24, 28, 46}}) {
        // The name is the last part examined, so this bound also keeps the signature, size and
        // length reads inside the file.
        for (std::size_t i = 0; i + l.nameAt + name.size() <= file.size(); ++i) {
            // Comparing the length as well as the bytes stops a name from matching a longer one
            // that begins with it.
            if (le(file, i, 4) != l.signature || le(file, i + l.nameLengthAt, 2) != name.size() ||
                std::memcmp(&file[i + l.nameAt], name.data(), name.size()) != 0)
                continue;
            for (int b = 0; b < 4; ++b)
                file[i + l.sizeAt + std::size_t(b)] = uint8_t(size >> (8 * b));
            ++patched;
        }
    }
    // One local and one central header are expected; with any other count the file stays
    // untouched.
    return patched == 2 && writeFile(path, file);
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes pattern(std::size_t size, uint32_t seed)
{
    Bytes out(size);
    // Adding 1 makes seed 0 start from 1. A zero state would stay zero through all the shifts and
    // XORs below.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

std::string edidText(const Bytes &edid)
{
    std::string text = "EDID BYTES:\n0x   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
                       "    ------------------------------------------------\n";
    char buf[8];
    for (std::size_t i = 0; i < edid.size(); i += 16) {
        // The label counts rows, not bytes, so byte 128 starts row 08. The mask keeps it at two
        // digits, and row 256 shows 00 again.
        std::snprintf(buf, sizeof(buf), "%02X | ", unsigned((i / 16) & 0xFF));
        text += buf;
        for (std::size_t j = i; j < i + 16 && j < edid.size(); ++j) {
            std::snprintf(buf, sizeof(buf), "%02X ", edid[j]);
            text += buf;
        }
        text += "\n";
    }
    return text;
}

// Blocks are pseudo-random apart from the last byte and carry no real EDID header. Each block gets
// its own seed, so they differ.
Bytes edidBlocks(int count, uint8_t seed)
{
    Bytes out;
    for (int b = 0; b < count; ++b) {
        Bytes block = pattern(128, seed + uint32_t(b));
        uint8_t sum = 0;
        for (int i = 0; i < 127; ++i)
            sum = uint8_t(sum + block[std::size_t(i)]);
        // Makes the 128 bytes add up to 0 modulo 256: a sum of 0x30 gives 0xD0, and a sum of 0
        // wraps to 0.
        block[127] = uint8_t(0x100 - sum);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

namespace {
void put32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
} // namespace

Bytes ramImage(const std::vector<RamSection> &sections, uint32_t entry, int checksumDelta)
{
    Bytes out = {'C', 'Y', 0x1C, 0xB0};
    uint32_t sum = 0;
    for (const RamSection &s : sections) {
        // The length is stored in 32-bit words, so 5000 bytes give 1250. An empty section would
        // write 0, the same value that marks the closing entry.
        put32(out, uint32_t(s.data.size() / 4));
        put32(out, s.address);
        for (std::size_t i = 0; i + 3 < s.data.size(); i += 4) {
            sum += uint32_t(s.data[i]) | uint32_t(s.data[i + 1]) << 8 |
                   uint32_t(s.data[i + 2]) << 16 | uint32_t(s.data[i + 3]) << 24;
        }
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    put32(out, 0);
    put32(out, entry);
    // The sum covers only the data words, not lengths or addresses, and wraps at 32 bits. A
    // non-zero delta yields a wrong checksum; -1 converts to 0xFFFFFFFF and so lowers it by one.
    put32(out, sum + uint32_t(checksumDelta));
    return out;
}

Package package(const std::string &key, bool withEdid)
{
    struct Names
    {
        const char *fpga, *fx3, *ram, *edid;
    };
    static const std::map<std::string, Names> names = {
        {"legacy",
         {"pellam3.bin", "CorvaneDriverlessGrabber.img", "usb-sandbox.img",
          "edid_pellam3_uvc.edid"}},
        {"pellam3", {"pellam3.bin", "pellam3.img", "pellam3-sandbox.img", "edid_pellam3_uvc.edid"}},
        {"wressa3", {"wressa3.bin", "wressa3.img", "wressa3-sandbox.img", "edid_wressa3.edid"}},
        {"pellam3_4k",
         {"pellam3_4k.bin", "pellam3_4k.img", "pellam3_4k-sandbox.img",
          "edid_pellam3_4k_uvc.edid"}},
        {"tovrin3", {"tovrin3.bin", "tovrin3.img", "tovrin3-sandbox.img", "edid_tovrin3_uvc.edid"}},
    };
    // An unknown key throws std::out_of_range.
    const Names &n = names.at(key);
    Package p;
    // Sizes that are not multiples of the 4096-byte block, so the last
    // block is short.
    p.fx3 = pattern(3 * 4096 + 1000, 11);
    p.fpga = pattern(2 * 4096 + 123, 22);
    p.edid = edidBlocks(2);
    p.ram = ramImage({{0x40000000, pattern(5000, 33)}, {0x40008000, pattern(64, 44)}}, p.entry);
    if (key != "legacy")
        p.members["product.info"] = bytesOf(key + "\n");
    p.members[n.fpga] = p.fpga;
    p.members[n.fx3] = p.fx3;
    p.members[n.ram] = p.ram;
    // The archive holds the EDID as a text dump, while p.edid keeps the raw bytes and is filled
    // even when the member is left out.
    if (withEdid)
        p.members[n.edid] = bytesOf(edidText(p.edid));
    return p;
}

} // namespace fixtures

// Writes one seed input per fuzz target into the given directory:
// <dir>/package/, <dir>/edid/, <dir>/ramimage/.
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "testfixtures.h"

namespace {

bool writeFile(const std::string &path, const fixtures::Bytes &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (const char *sub : {"", "/package", "/edid", "/ramimage"})
        ::mkdir((dir + sub).c_str(), 0755);
    const fixtures::Package p = fixtures::package("tovrin3");
    fixtures::Package small = p;
    // Small members keep the seed archive small.
    small.members["tovrin3.bin"] = fixtures::pattern(64, 1);
    small.members["tovrin3.img"] = fixtures::pattern(64, 2);
    bool ok = fixtures::writeZip(dir + "/package/tovrin3.fw", small.members);
    ok = writeFile(dir + "/edid/two-blocks.txt",
                   fixtures::bytesOf(fixtures::edidText(fixtures::edidBlocks(2)))) &&
         ok;
    ok = writeFile(dir + "/ramimage/two-sections.img",
                   fixtures::ramImage({{0x40000000, fixtures::pattern(64, 3)},
                                       {0x40001000, fixtures::pattern(8, 4)}},
                                      0x40000000)) &&
         ok;
    return ok ? 0 : 1;
}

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
    // Small members keep the seed archive small; images at the size floor
    // still pass, so the fuzzer starts past it.
    small.members["tovrin3.bin"] = fixtures::pattern(1024, 1);
    small.members["tovrin3.img"] = fixtures::pattern(1024, 2);
    const std::string seed = dir + "/package/tovrin3.fw";
    bool ok = fixtures::writeZip(seed, small.members);
    // Seeds one step from the refusals of a member that is not a plain file,
    // two members of one name and a member longer than its headers state.
    const std::string link = dir + "/package/symlink.fw";
    ok =
        fixtures::writeZip(link, small.members) && fixtures::markSymlink(link, "tovrin3.img") && ok;
    fixtures::Package twins = small;
    twins.members["tovrin3.im_"] = fixtures::Bytes(1024, 0xEE);
    const std::string twin = dir + "/package/twins.fw";
    ok = fixtures::writeZip(twin, twins.members) &&
         fixtures::renameInPlace(twin, "tovrin3.im_", "tovrin3.img") && ok;
    const std::string longer = dir + "/package/longer.fw";
    ok = fixtures::writeZip(longer, small.members) &&
         fixtures::setStatedSize(longer, "tovrin3.img", 512) && ok;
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

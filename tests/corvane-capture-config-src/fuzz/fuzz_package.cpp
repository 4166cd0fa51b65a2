// Arbitrary bytes as a firmware package: the product key reader, the member
// check and the reading of every member to its end with the checks the
// flashing steps run (as the update does before its first write), for every
// product, must neither crash nor read out of bounds nor outgrow the caps.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <unistd.h>

#include <QtGlobal>

#include "firmwarepackage.h"
#include "ziparchive.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The member check's diagnostics would drown the fuzzer's own output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Zip opens by path, as the tool does with the user's file.
    static const std::string path =
        "/tmp/corvane-fuzz-package-" + std::to_string(::getpid()) + ".fw";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    Zip zip(QString::fromStdString(path));
    if (!zip)
        return 0;
    for (const ZipStat &st : zip.stats()) {
        zip.nameCount(st.name());
        zip.isPlainFile(st.index());
    }
    QString key, text;
    if (readProductKey(zip, key, text))
        findProduct(key);
    // The EDID text and the parser's diagnostics are written where the update
    // writes them; here they go nowhere.
    std::ostream discard(nullptr);
    // One kind of member at a time, so a member that fails its check does
    // not keep the fuzzer away from the others.
    ImagesNeeded ram, flash, edid;
    ram.ram = true;
    flash.flash = true;
    edid.edid = true;
    for (const auto &entry : productTable()) {
        checkMembers(zip, entry.second);
        for (const ImagesNeeded &needed : {ram, flash, edid}) {
            PackageImages images;
            if (!loadPackageImages(zip, entry.second, needed, images, text, discard))
                continue;
            // What passed is what the steps may write.
            if (images.fx3.size() > MemberCaps::kFlashImage ||
                images.fpga.size() > MemberCaps::kFlashImage ||
                images.ramImage.size() > MemberCaps::kRamImage ||
                images.edid.size() > MemberCaps::kEdidBytes || images.fx3.size() % 4 != 0 ||
                (needed.flash && (images.fx3.size() < 1024 || images.fpga.size() < 1024)) ||
                (needed.edid && (images.edid.empty() || images.edid.size() % 128 != 0)))
                __builtin_trap();
        }
    }
    return 0;
}

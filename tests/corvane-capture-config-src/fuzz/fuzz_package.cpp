// Arbitrary bytes as a firmware package: the product key reader and the
// member check of every product must neither crash nor read out of bounds.
#include <cstdint>
#include <cstdio>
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
    zip.stats();
    QString key, text;
    if (readProductKey(zip, key, text))
        findProduct(key);
    for (const auto &entry : productTable())
        checkMembers(zip, entry.second);
    return 0;
}

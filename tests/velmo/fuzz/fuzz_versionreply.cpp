// Arbitrary bytes as the update service's version reply, and the firmware
// URL it names as the download's file name: nothing may crash, and a name
// that is accepted is always a plain file name.
#include <cstdint>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include "updatechecker.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

bool plain(const QString &name)
{
    return !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parser logs what it reads; millions of lines would only slow the run.
    static const QtMessageHandler previous = qInstallMessageHandler(quiet);
    (void)previous;

    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    VersionInfo info;
    QString error;
    const bool parsed = UpdateChecker::parseVersionReply(body, &info, &error);
    if (parsed != error.isEmpty())
        __builtin_trap();
    if (!parsed && !(info.firmware.version.isEmpty() && info.firmware.url.isEmpty() &&
                     info.firmware.hash.isEmpty() && info.software.version.isEmpty()))
        __builtin_trap();

    for (const QString &url : {info.firmware.url, QString::fromUtf8(body)}) {
        const QString name = UpdateChecker::plainFileName(QUrl(url));
        if (!name.isEmpty() && !plain(name))
            __builtin_trap();
    }
    return 0;
}

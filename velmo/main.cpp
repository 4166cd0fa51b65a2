#include <cstdio>
#include <cstring>

#include <QApplication>

#include "KvmMainWindow.h"
#include "menustyle.h"
#include "quitonterminate.h"
#include "velmolog.h"

int main(int argc, char *argv[])
{
    // Answered before Qt starts: no display is needed to ask.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Velmo %s\n", VELMO_VERSION);
            return 0;
        }
    }
    // Before any device exists: the device layer's informational lines are
    // diagnostics like the rest, off unless asked for.
    const velmolog::ClogToCategory deviceLog;
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(VELMO_VERSION));
    if (velmolog::verboseRequested(QApplication::arguments()))
        velmolog::enableDiagnostics();
    app.setStyle(new MenuStyle);
    KvmMainWindow window;
    const QuitOnTerminate quitOnTerminate(&window);
    window.show();
    return app.exec();
}

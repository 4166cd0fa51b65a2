#include <QApplication>

#include "KvmMainWindow.h"
#include "menustyle.h"
#include "quitonterminate.h"
#include "velmolog.h"

int main(int argc, char *argv[])
{
    // Before any device exists: the device layer's informational lines are
    // diagnostics like the rest, off unless asked for.
    const velmolog::ClogToCategory deviceLog;
    QApplication app(argc, argv);
    if (velmolog::verboseRequested(QApplication::arguments()))
        velmolog::enableDiagnostics();
    app.setStyle(new MenuStyle);
    KvmMainWindow window;
    const QuitOnTerminate quitOnTerminate(&window);
    window.show();
    return app.exec();
}

#include <QApplication>

#include "KvmMainWindow.h"
#include "menustyle.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setStyle(new MenuStyle);
    KvmMainWindow window;
    window.show();
    return app.exec();
}

// CorvaneCaptureConfig: lists, configures and updates the maker's capture
// devices through libusb.
#include <QApplication>

#include "devicedescription.h"
#include "toolentry.h"
#include "usbsubsystem.h"

int main(int argc, char **argv)
{
    // Up before and down after everything that may touch USB: the window's
    // worker threads end when the window is destroyed, inside this scope.
    const usb::Subsystem usbSubsystem;
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
        tool::setApplicationNames();
        registerDeviceMetaTypes();
        tool::applyVerbosity(QApplication::arguments());
        // QApplication has taken its own options out of the arguments by now.
        std::unique_ptr<UpdateRepair> window =
            tool::createUpdateRepair(QApplication::arguments(), usbSubsystem.isInitialized());
        QuitSignals quitSignals;
        tool::routeQuitSignals(quitSignals, window.get());
        window->show();
        result = app.exec();
        window.reset();
    }
    return result;
}

/*
 * Start-up steps that set the application's names, switch debug logging on, build the updater
 * window from the command line and tie quit signals to it. The names have to be set before the
 * window is created, because a default-constructed QSettings finds its file through them.
 */
#include "toolentry.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSettings>

#include "devicefilter.h"
#include "settingsguard.h"

namespace tool {

void setApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane Systems Inc"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane Capture Config"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("corvane.com"));
}

bool applyVerbosity(const QStringList &arguments)
{
    // mid(1) skips the program's own path, so just a real argument equal to --verbose counts.
    if (!arguments.mid(1).contains(QLatin1String("--verbose")))
        return false;
    QLoggingCategory::setFilterRules(QStringLiteral("corvane.*.debug=true"));
    return true;
}

std::unique_ptr<UpdateRepair> createUpdateRepair(const QStringList &arguments, bool usbAvailable)
{
    // The remembered firmware folder is read later, by the file dialog; a
    // file that would end the program there is moved aside first.
    settingsguard::setAsideIfUnreadable(QSettings().fileName());
    const CommandLine line = parseCommandLine(arguments);
    return std::make_unique<UpdateRepair>(nullptr, line.filter, line.firmwarePath, line.autoUpdate,
                                          usbAvailable);
}

void routeQuitSignals(QuitSignals &quitSignals, UpdateRepair *window)
{
    // The window is the connection's context object, so the lambda is no longer called once the
    // window is destroyed.
    QObject::connect(&quitSignals, &QuitSignals::received, window, [window](int signal) {
        if (!window->quitAfterUpdate())
            QuitSignals::terminateNow(signal);
    });
}

} // namespace tool

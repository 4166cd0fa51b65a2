// The steps of the tool's start-up that come after the USB library and the
// application exist, so a test can build the window exactly as the program
// does. Main thread.
#pragma once

#include <memory>

#include <QStringList>

#include "quitsignals.h"
#include "updaterepair.h"

namespace tool {

// Organisation, application and domain: they name the per-user settings
// store (the remembered firmware folder).
void setApplicationNames();

// Turns every "corvane." category's debug lines on when the process
// arguments (arguments[0] the program) hold --verbose; returns whether they
// did. The device options leave the argument alone, and rules from the
// environment (QT_LOGGING_RULES) still win over it.
bool applyVerbosity(const QStringList &arguments);

// The window for these process arguments (the application's own options
// already removed, arguments[0] the program).
std::unique_ptr<UpdateRepair> createUpdateRepair(const QStringList &arguments, bool usbAvailable);

// A quit signal during an update stops the update with its flash session
// closed, then ends the event loop; outside an update it ends the process at
// once, as the signal's default action would.
void routeQuitSignals(QuitSignals &quitSignals, UpdateRepair *window);

} // namespace tool

// The tool's diagnostic lines, by area. Their debug lines are off unless
// asked for (--verbose, or Qt's logging rules such as
// QT_LOGGING_RULES="corvane.update.debug=true"), so a terminal shows only
// warnings and errors. Thread-safe.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcToolUsb)    // "corvane.usb": scanning, probing, opening devices
Q_DECLARE_LOGGING_CATEGORY(lcToolUpdate) // "corvane.update": firmware package and flashing
Q_DECLARE_LOGGING_CATEGORY(lcToolWindow) // "corvane.window": the updater window

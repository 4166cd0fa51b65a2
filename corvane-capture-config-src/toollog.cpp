#include "toollog.h"

// Debug and info lines off by default; warnings and errors always show.
Q_LOGGING_CATEGORY(lcToolUsb, "corvane.usb", QtWarningMsg)
Q_LOGGING_CATEGORY(lcToolUpdate, "corvane.update", QtWarningMsg)
Q_LOGGING_CATEGORY(lcToolWindow, "corvane.window", QtWarningMsg)

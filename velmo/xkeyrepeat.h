// The X server's own word on key repeats, kept apart from Qt's headers:
// Xlib's macros (KeyPress, None, Bool) clash with Qt's names.
#pragma once

namespace xkeyrepeat {

// Asks the server to report a held key as repeated presses without the
// releases between them, for this client's connection. Returns whether the
// server does so. Main thread, X11 only.
bool enableDetectable();

} // namespace xkeyrepeat

#include "xkeyrepeat.h"

#include <QX11Info>

// After every Qt header: Xlib defines CursorShape, KeyPress and the like.
#include <X11/XKBlib.h>

namespace xkeyrepeat {

bool enableDetectable()
{
    Display *display = QX11Info::isPlatformX11() ? QX11Info::display() : nullptr;
    if (!display)
        return false;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    return supported;
}

} // namespace xkeyrepeat

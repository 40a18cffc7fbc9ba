#pragma once
// Conversion between the desktop's own coordinates (X11 and GDK: origin at the top-left of
// the whole desktop, y growing downwards) and the application's (geometry.h: origin at the
// bottom-left of the primary screen, y growing upwards). `primary` is the primary screen's
// rectangle in desktop coordinates.

#include "platform/geometry.h"

namespace mc {

inline Rect fromDesktopRect(const Rect& r, const Rect& primary) {
    return {{r.origin.x - primary.origin.x,
             primary.origin.y + primary.size.height - (r.origin.y + r.size.height)},
            r.size};
}

inline Rect toDesktopRect(const Rect& r, const Rect& primary) {
    return {{r.origin.x + primary.origin.x,
             primary.origin.y + primary.size.height - (r.origin.y + r.size.height)},
            r.size};
}

}  // namespace mc

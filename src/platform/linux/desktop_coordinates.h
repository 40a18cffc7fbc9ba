#pragma once
// Conversion between X11 root-window coordinates (top-left origin, y down, pixels) and the
// application's screen coordinates (bottom-left of the primary monitor, y up).
#include "platform/geometry.h"

namespace mc::desktop {

// The primary monitor's geometry in root coordinates (GDK's, or the root window's size when GDK
// has no display).
struct Primary {
    int x = 0, y = 0, width = 0, height = 0;
};
Primary primaryMonitor();

Point fromRoot(double x, double y);
// The root position of a rectangle's top-left corner.
Point rootTopLeft(Rect rect);

}  // namespace mc::desktop

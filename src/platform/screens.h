#pragma once
// The screens of the desktop, in the application's bottom-left-origin coordinates.

#include <vector>

#include "platform/geometry.h"

namespace mc {

struct ScreenInfo {
    Rect frame;         // the whole screen
    Rect visibleFrame;  // without panels and docks (the work area)
};

class Screens {
public:
    virtual ~Screens() = default;
    // Every screen; the first is the main screen. Empty when there is no display.
    virtual std::vector<ScreenInfo> screens() = 0;
};

}  // namespace mc

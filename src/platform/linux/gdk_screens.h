#pragma once
#include "platform/screens.h"

namespace mc {

// The monitors of the default GDK display (GTK initialised), the primary first, with their
// work areas, in bottom-left-origin coordinates. Main thread.
class GdkScreens final : public Screens {
public:
    std::vector<ScreenInfo> screens() override;
};

// The primary monitor's rectangle in desktop (top-left-origin) coordinates: the reference of
// the application's coordinates. False when there is no display or monitor.
bool gdkPrimaryMonitorRect(Rect& desktopRect);

}  // namespace mc

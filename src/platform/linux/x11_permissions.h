#pragma once
#include "platform/permissions.h"

namespace mc {

// Grants on an X11 desktop.
//  - Accessibility trust: the X display answers and has the XTest extension (synthetic keys),
//    and the accessibility bus (AT-SPI) can be reached on the session bus.
//  - Input monitoring: every hidraw node of the attached receivers opens for reading and
//    writing. With no receiver attached there is nothing to open, and the grant is there: the
//    mouse may be used over Bluetooth alone, and a receiver plugged in later is opened by the
//    HID link when it comes (with the udev rule installed, its node belongs to the user).
class X11PermissionProbe final : public PermissionProbe {
public:
    bool isAccessibilityTrusted() override;
    HidAccess hidListenAccess() override;
    bool requestHidListenAccess() override;
};

}  // namespace mc

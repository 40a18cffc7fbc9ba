#pragma once
// What the desktop grants the application: access to the mouse receiver's HID nodes (input
// monitoring) and the ability to read other applications and post keys into them
// (accessibility trust).

namespace mc {

enum class HidAccess { Granted = 0, Denied = 1, Undecided = 2 };

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    // Whether synthetic keys can be posted and other applications read: an X11 display whose
    // XTest extension answers, and a reachable accessibility bus.
    virtual bool isAccessibilityTrusted() = 0;
    // Read and write access to the hidraw nodes of the attached receivers.
    virtual HidAccess hidListenAccess() = 0;
    // Asks for input-monitoring access where the desktop has a way to ask; returns whether a
    // request could be made.
    virtual bool requestHidListenAccess() = 0;
};

}  // namespace mc

#pragma once
// The grants the application needs before it shows its home page, and the places where the
// user gives them.

#include <string>

#include "platform/workspace.h"

namespace mc {

class PermissionsTools {
public:
    // Microphone, then input monitoring, then accessibility; stops at the first missing one.
    static bool checkPermissions();
    // Always true: recording needs no grant here.
    static bool getMicAuthorizationStatus();
    // Access to the receiver's HID nodes; asks for it when undecided (and answers no then).
    static bool getIOHIDAccess();
    static bool checkAccessibility();
    static bool hasPrivacy_Accessibility();
    // There is no system prompt on this desktop: the same test.
    static bool showPrompt_Accessibility();
    // Screen capture needs no grant on X11.
    static bool ScreeningRecordPermissionCheck();

    static void openAccessibility();
    static void openIOHIDCheckAccess();
    static void openPrivacyMicSettingPane();
    static void openPrivacyScreenRecordingSettingPane();
    static void openPrivacyCameraSettingPane();

    // The settings panels opened for each row.
    static constexpr const char* kAccessibilityPanel = kAccessibilitySettingsPanel;
    static constexpr const char* kInputMonitoringPanel = "mouse";
    static constexpr const char* kMicrophonePanel = "sound";
    static constexpr const char* kScreenCapturePanel = "privacy";
    static constexpr const char* kCameraPanel = "camera";
    // Whether the last open... call found a settings panel to show.
    static bool lastPanelOpened();
};

}  // namespace mc

/*
 * Tells whether the needed grants are present and opens the settings panels for them. The checks
 * that need the platform's permission probe ask it afresh on each call and answer no when there is
 * none. The open functions share one flag holding the latest outcome, so it has to be read before
 * another panel is opened.
 */
#include "app/PermissionsTools.h"

#include <atomic>

#include "platform/permissions.h"
#include "platform/services.h"
#include "platform/workspace.h"

namespace mc {

namespace {

std::atomic<bool> panelOpened{false};

PermissionProbe* probe() { return Services::installed().platform().permissions; }

void openPanel(const char* panel) {
    Workspace* ws = Services::installed().platform().workspace;
    // Without a workspace this stores false, just as for a panel that did not open.
    panelOpened = ws && ws->openSettingsPanel(panel);
}

}  // namespace

bool PermissionsTools::checkPermissions() {
    // Accessibility is not tested until input access is granted, and the middle check may itself
    // send a request.
    return getMicAuthorizationStatus() && getIOHIDAccess() && checkAccessibility();
}

bool PermissionsTools::getMicAuthorizationStatus() { return true; }

bool PermissionsTools::getIOHIDAccess() {
    PermissionProbe* p = probe();
    if (!p) return false;
    switch (p->hidListenAccess()) {
        case HidAccess::Granted:
            return true;
        case HidAccess::Undecided:
            // The answer stays no for this call; a grant that follows shows only in a later check.
            p->requestHidListenAccess();
            return false;
        case HidAccess::Denied:
            return false;
    }
    return false;
}

bool PermissionsTools::checkAccessibility() { return hasPrivacy_Accessibility(); }

bool PermissionsTools::hasPrivacy_Accessibility() {
    PermissionProbe* p = probe();
    return p && p->isAccessibilityTrusted();
}

bool PermissionsTools::showPrompt_Accessibility() { return hasPrivacy_Accessibility(); }

bool PermissionsTools::ScreeningRecordPermissionCheck() { return true; }

void PermissionsTools::openAccessibility() { openPanel(kAccessibilityPanel); }
void PermissionsTools::openIOHIDCheckAccess() { openPanel(kInputMonitoringPanel); }
void PermissionsTools::openPrivacyMicSettingPane() { openPanel(kMicrophonePanel); }
void PermissionsTools::openPrivacyScreenRecordingSettingPane() { openPanel(kScreenCapturePanel); }
void PermissionsTools::openPrivacyCameraSettingPane() { openPanel(kCameraPanel); }

bool PermissionsTools::lastPanelOpened() { return panelOpened.load(); }

}  // namespace mc

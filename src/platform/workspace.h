#pragma once
// Opening addresses with the desktop's default handler (a browser for http and https, the
// settings panel for its own scheme). Never through a shell.

#include <string>

namespace mc {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Hands the URI to the default handler; false when none took it.
    virtual bool openURL(const std::string& uri) = 0;
    // Opens a panel of the desktop's settings ("privacy", "universal-access", "sound"...);
    // false when the desktop has no settings application to show it.
    virtual bool openSettingsPanel(const std::string& panel) {
        (void)panel;
        return false;
    }
};

// The settings panel where the user turns on the desktop's accessibility, which reading other
// applications' text needs: the permissions page and the selection assistant both open it.
inline constexpr const char* kAccessibilitySettingsPanel = "universal-access";

// True for an absolute http or https URL with a host: what the application is willing to
// hand to a browser when the address came from outside.
bool isWebUrl(const std::string& uri);

}  // namespace mc

#pragma once
#include "platform/workspace.h"

namespace mc {

// Opens URIs with GIO's default handler for their scheme (xdg-open's rules, no shell).
class GioWorkspace final : public Workspace {
public:
    bool openURL(const std::string& uri) override;
    // GNOME's settings application, when installed, shows the panel; other desktops have no
    // common way to open one.
    bool openSettingsPanel(const std::string& panel) override;
};

}  // namespace mc

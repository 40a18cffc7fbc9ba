#pragma once
#include "platform/workspace.h"

namespace mc {

// Opens URIs with GIO's default handler for their scheme (xdg-open's rules, no shell).
class GioWorkspace final : public Workspace {
public:
    bool openURL(const std::string& uri) override;
};

}  // namespace mc

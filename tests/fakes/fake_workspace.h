#pragma once
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace mc::test {

class FakeWorkspace final : public Workspace {
public:
    std::vector<std::string> opened;
    bool result = true;
    bool openURL(const std::string& uri) override {
        opened.push_back(uri);
        return result;
    }

    // Settings panels asked for; whether the desktop has a settings application to show them.
    std::vector<std::string> panels;
    bool panelsOpen = false;
    bool openSettingsPanel(const std::string& panel) override {
        panels.push_back(panel);
        return panelsOpen;
    }
};

}  // namespace mc::test

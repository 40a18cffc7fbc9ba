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
};

}  // namespace mc::test

#pragma once
#include <vector>

#include "platform/screens.h"

namespace mc::test {

class FakeScreens final : public Screens {
public:
    std::vector<ScreenInfo> list;
    std::vector<ScreenInfo> screens() override { return list; }
};

}  // namespace mc::test

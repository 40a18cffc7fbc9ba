#pragma once
#include <memory>

#include "platform/accessibility.h"

namespace mc {

// The front application from the window manager's _NET_ACTIVE_WINDOW and its _NET_WM_PID; its
// elements from AT-SPI 2 (the accessibility bus of the session). The focused element is the
// focused accessible of the front application; an element's selection is the first selection of
// its text interface. Writes go through its component (focus), editable text (value) and action
// ("activate", the confirm) interfaces. Activations are read from the root window's property changes on the GLib
// main context of the thread that made the object.
class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(const char* displayName = nullptr);
    ~AtspiAccessibility() override;

    std::optional<FrontApplication> frontmostApplication() override;
    std::shared_ptr<AccessibilityElement> applicationElement(int32_t processIdentifier) override;
    AccessibilityResult<std::shared_ptr<AccessibilityElement>> focusedElement() override;
    uint64_t addActivationObserver(ActivationHandler handler) override;
    void removeActivationObserver(uint64_t token) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mc

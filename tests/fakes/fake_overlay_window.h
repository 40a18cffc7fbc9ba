#pragma once
// The overlay window in memory: its state, and a log of the calls that change what is on
// screen, in order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/overlay_window.h"

namespace mc::test {

class FakeOverlayWindow final : public OverlayWindow {
public:
    // Set before the overlay is first reached.
    Size viewSize{400, 120};
    bool loadFails = false;

    // State.
    std::vector<std::string> loadedNames;
    bool wraps = false;
    std::string currentText;
    std::optional<std::string> placeholder;
    std::function<void()> closeAction;
    int windowsMade = 0;      // windows actually made
    int makeWindowCalls = 0;  // every request, made or not
    Rect frame;
    bool contentHidden = true;
    bool onScreen = false;
    int appWindowRaises = 0;
    std::vector<std::string> calls;  // orderFrontFirstAppWindow, makeWindow, orderFront, orderOut,
                                     // placeholder, contentHidden, contentShown

    std::optional<Size> loadView(const std::string& name) override {
        loadedNames.push_back(name);
        if (loadFails) return std::nullopt;
        return viewSize;
    }
    void setTextWraps(bool w) override { wraps = w; }
    void setText(const std::string& t) override { currentText = t; }
    std::string text() const override { return currentText; }
    void setPlaceholder(const std::string& t) override {
        placeholder = t;
        calls.push_back("placeholder");
    }
    void setCloseAction(std::function<void()> action) override { closeAction = std::move(action); }
    void makeWindow(const Rect& f) override {
        ++makeWindowCalls;
        if (windowsMade) return;
        ++windowsMade;
        frame = f;
        contentHidden = true;
        calls.push_back("makeWindow");
    }
    bool hasWindow() const override { return windowsMade > 0; }
    void setContentHidden(bool hidden) override {
        contentHidden = hidden;
        calls.push_back(hidden ? "contentHidden" : "contentShown");
    }
    void orderFront() override {
        onScreen = true;
        calls.push_back("orderFront");
    }
    void orderOut() override {
        onScreen = false;
        calls.push_back("orderOut");
    }
    void orderFrontFirstAppWindow() override {
        ++appWindowRaises;
        calls.push_back("orderFrontFirstAppWindow");
    }
    // Clicks the close button.
    void clickClose() {
        if (closeAction) closeAction();
    }
};

}  // namespace mc::test

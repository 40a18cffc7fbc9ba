#pragma once
// Fakes of the seams the selection assistant runs on: screens, the global mouse, accessibility,
// popup windows and the copy fallback. Each records what it was asked in `log` where the order of
// calls matters.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_screens.h"
#include "platform/accessibility.h"
#include "platform/global_mouse.h"
#include "platform/popup_window.h"
#include "platform/screens.h"
#include "platform/selection_copier.h"

namespace mc::test {

class FakeGlobalMouse final : public GlobalMouse {
public:
    std::map<uint64_t, std::pair<GlobalMouseEvent, Handler>> monitors;
    uint64_t nextToken = 1;
    Point location;

    uint64_t addGlobalMonitor(GlobalMouseEvent event, Handler handler) override {
        monitors[nextToken] = {event, std::move(handler)};
        return nextToken++;
    }
    void removeMonitor(uint64_t token) override { monitors.erase(token); }
    Point mouseLocation() override { return location; }

    size_t count(GlobalMouseEvent event) const {
        size_t n = 0;
        for (const auto& [token, m] : monitors) n += m.first == event;
        return n;
    }
    // Moves the pointer to `at` and delivers the event to every monitor of its kind.
    void send(GlobalMouseEvent event, Point at) {
        location = at;
        auto copy = monitors;
        for (auto& [token, m] : copy)
            if (m.first == event) m.second(at);
    }
    void press(Point at) { send(GlobalMouseEvent::leftMouseDown, at); }
    void release(Point at) { send(GlobalMouseEvent::leftMouseUp, at); }
};

// An element with scripted answers; every question is written to the shared log under `name`.
class FakeElement final : public AccessibilityElement {
public:
    FakeElement(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    std::string name;
    std::vector<std::string>& log;
    AccessibilityResult<std::string> text{AccessibilityError::attributeUnsupported, std::nullopt};
    AccessibilityResult<TextRange> range{AccessibilityError::attributeUnsupported, std::nullopt};

    AccessibilityResult<std::string> selectedText() override {
        log.push_back(name + ".selectedText");
        return text;
    }
    AccessibilityResult<TextRange> selectedTextRange() override {
        log.push_back(name + ".selectedTextRange");
        return range;
    }
};

class FakeAccessibility final : public Accessibility {
public:
    std::vector<std::string> log;
    std::optional<FrontApplication> front = FrontApplication{4242, "editor"};
    std::shared_ptr<FakeElement> app = std::make_shared<FakeElement>("app", log);
    bool appCannotBeMade = false;
    std::shared_ptr<FakeElement> focused = std::make_shared<FakeElement>("focused", log);
    AccessibilityError focusedError = AccessibilityError::none;
    std::map<uint64_t, ActivationHandler> observers;
    uint64_t nextToken = 1;

    std::optional<FrontApplication> frontmostApplication() override { return front; }
    std::shared_ptr<AccessibilityElement> applicationElement(int32_t pid) override {
        log.push_back("applicationElement(" + std::to_string(pid) + ")");
        if (appCannotBeMade) return nullptr;
        return app;
    }
    AccessibilityResult<std::shared_ptr<AccessibilityElement>> focusedElement() override {
        log.push_back("focusedElement");
        if (focusedError != AccessibilityError::none) return {focusedError, std::nullopt};
        return {AccessibilityError::none, std::shared_ptr<AccessibilityElement>(focused)};
    }
    uint64_t addActivationObserver(ActivationHandler handler) override {
        observers[nextToken] = std::move(handler);
        return nextToken++;
    }
    void removeActivationObserver(uint64_t token) override { observers.erase(token); }
    void activate(int32_t pid) {
        auto copy = observers;
        for (auto& [token, handler] : copy) handler(pid);
    }
};

class FakeHostWindow final : public PopupHostWindow {
public:
    explicit FakeHostWindow(Rect contentRect) : contentRect(contentRect) {}
    Rect contentRect;
    std::optional<Rect> panelFrame;
    PopupPanel panel;
    bool closed = false;
    int orderedFront = 0;

    void showPanel(Rect screenFrame, const PopupPanel& p) override {
        panelFrame = screenFrame;
        panel = p;
    }
    void removePanel() override { panelFrame.reset(); }
    bool hasPanel() const override { return panelFrame.has_value(); }
    void orderFront() override { ++orderedFront; }
    void close() override { closed = true; }
    bool isClosed() const override { return closed; }

    // Presses the panel's button with this title.
    bool click(const std::string& title) {
        if (!panelFrame) return false;
        for (auto& b : panel.buttons)
            if (b.title == title) {
                b.action();
                return true;
            }
        return false;
    }
};

class FakePopupWindows final : public PopupWindows {
public:
    struct Alert {
        AlertStyle style;
        std::string message, informativeText;
        std::vector<std::string> buttons;
    };
    std::vector<std::shared_ptr<FakeHostWindow>> made;
    std::vector<Alert> alerts;
    int alertAnswer = 1;
    int activations = 0;

    std::shared_ptr<PopupHostWindow> makeHostWindow(Rect contentRect) override {
        made.push_back(std::make_shared<FakeHostWindow>(contentRect));
        return made.back();
    }
    void activateFirstWindow() override { ++activations; }
    int runAlert(AlertStyle style, const std::string& message, const std::string& info,
                 const std::vector<std::string>& buttons) override {
        alerts.push_back({style, message, info, buttons});
        return alertAnswer;
    }
    size_t openWindows() const {
        size_t n = 0;
        for (auto& w : made) n += !w->closed;
        return n;
    }
};

class FakeSelectionCopier final : public SelectionCopier {
public:
    std::vector<std::string>* log = nullptr;
    std::optional<std::string> copied;  // what the front application copies, none for nothing
    std::vector<std::string> written;
    int copies = 0;

    std::optional<std::string> copySelectedText() override {
        ++copies;
        if (log) log->push_back("copySelectedText");
        return copied;
    }
    void writeText(const std::string& text) override { written.push_back(text); }
};

}  // namespace mc::test

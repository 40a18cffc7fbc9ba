#include "selection/MouseSelectionMonitor.h"

#include "services/HttpManager.h"

#include <cstdio>

#include "platform/accessibility.h"
#include "platform/global_mouse.h"
#include "platform/main_loop.h"
#include "platform/pasteboard.h"
#include "platform/popup_window.h"
#include "platform/screens.h"
#include "platform/selection_copier.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/workspace.h"
#include "selection/SelectionActionView.h"
#include "selection/TransparentTempWindow.h"

namespace mc {

namespace {
constexpr double kReadDelay = 0.1;       // seconds from the release to the reading
constexpr double kClickDistance2 = 25;   // a release nearer than 5 points to the press is a click
constexpr double kHostWidth = 300, kHostHeight = 800;
}  // namespace

MouseSelectionMonitor::MouseSelectionMonitor(Services& services)
    : platform_(services.platform()),
      searchHost_(services.settings().string("web_search_host")),
      accessibilitySettingsUrl_(services.settings().string("accessibility_settings_url")) {}

MouseSelectionMonitor::~MouseSelectionMonitor() {
    if (GlobalMouse* mouse = platform_.globalMouse) {
        if (mouseDownMonitor_) mouse->removeMonitor(*mouseDownMonitor_);
        if (mouseUpMonitor_) mouse->removeMonitor(*mouseUpMonitor_);
    }
    if (applicationSwitchMonitor_ && platform_.accessibility)
        platform_.accessibility->removeActivationObserver(*applicationSwitchMonitor_);
    // Host windows must not outlive the monitor that made them.
    if (actionView_) actionView_->removeFromSuperview();
    if (tempWindow_) tempWindow_->close();
}

std::shared_ptr<MouseSelectionMonitor> MouseSelectionMonitor::create(Services& services) {
    return std::shared_ptr<MouseSelectionMonitor>(new MouseSelectionMonitor(services));
}

MouseSelectionMonitor& MouseSelectionMonitor::sharedMonitor() {
    return Services::installed().get<MouseSelectionMonitor>([](Services& s) { return create(s); });
}

void MouseSelectionMonitor::startMonitoring() {
    stopMonitoring();
    std::weak_ptr<MouseSelectionMonitor> weak = weak_from_this();
    if (GlobalMouse* mouse = platform_.globalMouse) {
        mouseDownMonitor_ = mouse->addGlobalMonitor(GlobalMouseEvent::leftMouseDown, [weak](Point) {
            if (auto self = weak.lock()) self->handlePress();
        });
        mouseUpMonitor_ = mouse->addGlobalMonitor(GlobalMouseEvent::leftMouseUp, [weak](Point) {
            if (auto self = weak.lock()) self->handleRelease();
        });
    }
    if (Accessibility* ax = platform_.accessibility) {
        applicationSwitchMonitor_ = ax->addActivationObserver([weak](int32_t pid) {
            if (auto self = weak.lock()) self->handleSwitch(pid);
        });
    }
}

void MouseSelectionMonitor::stopMonitoring() {
    isLeftMouseDragging_ = false;
    isProcessingSelection_ = false;
    hasActivePanel_ = false;
    lastFrontAppPID_ = 0;
    if (GlobalMouse* mouse = platform_.globalMouse) {
        if (mouseDownMonitor_) mouse->removeMonitor(*mouseDownMonitor_);
        if (mouseUpMonitor_) mouse->removeMonitor(*mouseUpMonitor_);
    }
    mouseDownMonitor_.reset();
    mouseUpMonitor_.reset();
    if (applicationSwitchMonitor_ && platform_.accessibility)
        platform_.accessibility->removeActivationObserver(*applicationSwitchMonitor_);
    applicationSwitchMonitor_.reset();
    cleanUpResources();
}

void MouseSelectionMonitor::handlePress() {
    if (hasActivePanel_) {
        std::weak_ptr<MouseSelectionMonitor> weak = weak_from_this();
        platform_.mainLoop->post([weak] {
            if (auto self = weak.lock()) self->cleanUpResources();
        });
    }
    isLeftMouseDragging_ = true;
    isProcessingSelection_ = false;
    dragStartPoint_ = platform_.globalMouse ? platform_.globalMouse->mouseLocation() : Point{};
    lastFrontAppPID_ = 0;
    if (platform_.accessibility)
        if (auto front = platform_.accessibility->frontmostApplication()) lastFrontAppPID_ = front->processIdentifier;
}

void MouseSelectionMonitor::handleRelease() {
    if (!isLeftMouseDragging_ || isProcessingSelection_) return;
    isLeftMouseDragging_ = false;
    isProcessingSelection_ = true;
    const Point p = platform_.globalMouse ? platform_.globalMouse->mouseLocation() : Point{};
    const double dx = p.x - dragStartPoint_.x, dy = p.y - dragStartPoint_.y;
    if (dx * dx + dy * dy < kClickDistance2) {
        isProcessingSelection_ = false;
        hasActivePanel_ = false;
        return;
    }
    std::weak_ptr<MouseSelectionMonitor> weak = weak_from_this();
    platform_.mainLoop->schedule(kReadDelay, false, [weak, p] {
        if (auto self = weak.lock()) {
            self->handleSelectionEndAtPoint(p);
            self->isProcessingSelection_ = false;
        }
    });
}

void MouseSelectionMonitor::handleSwitch(int32_t processIdentifier) {
    if (processIdentifier != lastFrontAppPID_ && hasActivePanel_) {
        cleanUpResources();
        lastFrontAppPID_ = processIdentifier;
    }
}

void MouseSelectionMonitor::handleSelectionEndAtPoint(Point point) {
    if (!isPointValidOnScreen(point)) {
        hasActivePanel_ = false;
        return;
    }
    std::optional<std::string> text = getSelectedTextFromFrontApp();
    if (!text || text->empty()) {
        hasActivePanel_ = false;
        return;
    }
    auto view = SelectionActionView::initWithSelectedText(platform_, text, point);
    if (!view) {
        hasActivePanel_ = false;
        return;
    }
    // A popup still showing (its clean-up not yet run) goes with its window.
    removePopup();
    actionView_ = view;
    std::weak_ptr<MouseSelectionMonitor> weak = weak_from_this();
    view->setAiSearchBlock([weak](const std::string& selected) {
        auto self = weak.lock();
        if (!self || !self->hasActivePanel_) return;
        self->performAISearch(selected);
        self->cleanUpResources();
    });
    view->setCopyBlock([weak](const std::string& selected) {
        auto self = weak.lock();
        if (!self || !self->hasActivePanel_) return;
        self->performCopy(selected);
        self->cleanUpResources();
    });
    auto window = createIsolatedTempWindowAtPoint(point);
    if (!window) {
        actionView_.reset();
        hasActivePanel_ = false;
        return;
    }
    tempWindow_ = window;
    hasActivePanel_ = true;
    view->showInWindow(window.get());
}

std::optional<std::string> MouseSelectionMonitor::getSelectedTextFromFrontApp() {
    Accessibility* ax = platform_.accessibility;
    std::shared_ptr<AccessibilityElement> app;
    if (ax) {
        auto front = ax->frontmostApplication();
        // No window in front (or none whose process is known): there is no selection to read
        // and nothing to ask permission for.
        if (!front) return std::nullopt;
        app = ax->applicationElement(front->processIdentifier);
    }
    if (!app) {
        showAccessibilityPermissionAlert();
        return std::nullopt;
    }
    AccessibilityResult<std::string> selected = app->selectedText();
    if (selected.ok()) return selected.value;
    if (selected.error == AccessibilityError::cannotComplete) {
        showAccessibilityPermissionAlert();
        return std::nullopt;
    }
    return handleTextSelection();
}

std::optional<std::string> MouseSelectionMonitor::handleTextSelection() {
    Accessibility* ax = platform_.accessibility;
    if (!ax) return std::nullopt;
    AccessibilityResult<std::shared_ptr<AccessibilityElement>> focused = ax->focusedElement();
    if (!focused.ok() || !focused.value || !*focused.value) return std::nullopt;
    std::shared_ptr<AccessibilityElement> element = *focused.value;
    AccessibilityResult<std::string> selected = element->selectedText();
    if (selected.ok() && selected.value) return selected.value;
    return getSelectedTextByRangeWithElement(element);
}

std::optional<std::string> MouseSelectionMonitor::getSelectedTextByRangeWithElement(
    const std::shared_ptr<AccessibilityElement>& element) {
    if (!element) return std::nullopt;
    AccessibilityResult<TextRange> range = element->selectedTextRange();
    if (!range.ok() || !range.value) return getSelectedTextByShortcut();
    // A range without its text: the element does not give the text away, and copying it would
    // not either.
    return std::nullopt;
}

std::optional<std::string> MouseSelectionMonitor::getSelectedTextByShortcut() {
    if (!platform_.selectionCopier) return std::nullopt;
    return platform_.selectionCopier->copySelectedText();
}

std::optional<std::string> MouseSelectionMonitor::getSelectedTextFromPasteboardFallback() {
    return platform_.pasteboard ? platform_.pasteboard->readText() : std::nullopt;
}

void MouseSelectionMonitor::showAccessibilityPermissionAlert() {
    PopupWindows* windows = platform_.popupWindows;
    Workspace* workspace = platform_.workspace;
    std::string url = accessibilitySettingsUrl_;
    platform_.mainLoop->post([windows, workspace, url] {
        if (!windows) return;
        int pressed = windows->runAlert(AlertStyle::critical, "需要辅助功能权限",
                                        "为了获取划词内容，需要在「系统设置-隐私与安全性-辅助功能」中勾选本应用。\n\n"
                                        "点击「打开设置」可直接跳转。",
                                        {"打开设置", "取消"});
        if (pressed != 0 || !workspace) return;
        // The accessibility settings, as the permissions page opens them, unless a setting
        // names another address.
        if (url.empty())
            workspace->openSettingsPanel(kAccessibilitySettingsPanel);
        else
            workspace->openURL(url);
    });
}

bool MouseSelectionMonitor::isPointValidOnScreen(Point point) const {
    if (!platform_.screens) return false;
    for (const ScreenInfo& screen : platform_.screens->screens())
        if (screen.visibleFrame.contains(point)) return true;
    return false;
}

std::shared_ptr<TransparentTempWindow> MouseSelectionMonitor::createIsolatedTempWindowAtPoint(Point point) {
    if (!platform_.screens || !platform_.popupWindows) return nullptr;
    std::vector<ScreenInfo> screens = platform_.screens->screens();
    std::optional<ScreenInfo> screen;
    for (const ScreenInfo& s : screens)
        if (s.visibleFrame.contains(point)) {
            screen = s;
            break;
        }
    if (!screen && !screens.empty()) screen = screens.front();
    if (!screen) return nullptr;
    auto window = std::make_shared<TransparentTempWindow>(*platform_.popupWindows,
                                                          Rect{point, {kHostWidth, kHostHeight}}, screen);
    platform_.popupWindows->activateFirstWindow();
    window->orderFrontRegardless();
    return window;
}

std::string MouseSelectionMonitor::searchAddress(const std::string& host, const std::string& text) {
    // The text is one query value: everything but the unreserved characters is escaped, so "&",
    // "=", "+" and "#" in the selection stay part of it.
    return "https://" + host + "/s?wd=" + HttpManager::percentEncode(text);
}

void MouseSelectionMonitor::performAISearch(const std::optional<std::string>& text) {
    if (!text || !platform_.workspace) return;
    const std::string address = searchAddress(searchHost_, *text);
    // A host setting that does not make a web address opens nothing.
    if (!isWebUrl(address) || searchHost_.empty() || searchHost_.find_first_of("/?#@") != std::string::npos) return;
    platform_.workspace->openURL(address);
}

void MouseSelectionMonitor::performCopy(const std::optional<std::string>& text) {
    if (!text) return;
    if (platform_.selectionCopier) platform_.selectionCopier->writeText(*text);
    PopupWindows* windows = platform_.popupWindows;
    platform_.mainLoop->post([windows] {
        if (windows) windows->runAlert(AlertStyle::informational, "复制成功", "", {"确定"});
    });
}

void MouseSelectionMonitor::removePopup() {
    if (actionView_) actionView_->removeFromSuperview();
    actionView_.reset();
    if (tempWindow_) tempWindow_->close();
    tempWindow_.reset();
}

void MouseSelectionMonitor::cleanUpResources() {
    std::weak_ptr<MouseSelectionMonitor> weak = weak_from_this();
    auto clean = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->removePopup();
        self->hasActivePanel_ = false;
        self->isProcessingSelection_ = false;
    };
    if (platform_.mainLoop) platform_.mainLoop->post(clean);
}

}  // namespace mc

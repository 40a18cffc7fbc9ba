#pragma once
// The selection assistant: watches the left mouse button over other applications; when the user
// drags across text and lets go, it reads the selected text of the front application (its
// accessible, then the focused element, then the copy chord) and shows a popup beside the release
// point that searches the web for the text or copies it. Nothing starts it by itself.
//
// Main thread only, apart from sharedMonitor().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/geometry.h"
#include "platform/platform.h"

namespace mc {

class AccessibilityElement;
class SelectionActionView;
class Services;
class TransparentTempWindow;

class MouseSelectionMonitor : public std::enable_shared_from_this<MouseSelectionMonitor> {
public:
    // Uses the platform of `services` (main loop, global mouse, accessibility, screens, popup
    // windows, selection copier, pasteboard, workspace) and its settings (web_search_host;
    // accessibility_settings_url, which replaces the desktop's accessibility settings as what
    // the permission alert opens when it is not empty).
    static std::shared_ptr<MouseSelectionMonitor> create(Services& services);
    // The monitor of the installed Services, made on first use (from any thread).
    static MouseSelectionMonitor& sharedMonitor();
    ~MouseSelectionMonitor();

    void startMonitoring();
    void stopMonitoring();

    void handleSelectionEndAtPoint(Point point);
    std::optional<std::string> getSelectedTextFromFrontApp();
    std::optional<std::string> handleTextSelection();
    std::optional<std::string> getSelectedTextByRangeWithElement(const std::shared_ptr<AccessibilityElement>& element);
    std::optional<std::string> getSelectedTextByShortcut();
    // The clipboard's text, or none.
    std::optional<std::string> getSelectedTextFromPasteboardFallback();
    void showAccessibilityPermissionAlert();
    bool isPointValidOnScreen(Point point) const;
    std::shared_ptr<TransparentTempWindow> createIsolatedTempWindowAtPoint(Point point);
    void performAISearch(const std::optional<std::string>& text);
    void performCopy(const std::optional<std::string>& text);
    void cleanUpResources();

    // The address a search for `text` opens: https://<host>/s?wd=<text as one query value>.
    static std::string searchAddress(const std::string& host, const std::string& text);

    bool isLeftMouseDragging() const { return isLeftMouseDragging_; }
    Point dragStartPoint() const { return dragStartPoint_; }
    bool isProcessingSelection() const { return isProcessingSelection_; }
    bool hasActivePanel() const { return hasActivePanel_; }
    int32_t lastFrontAppPID() const { return lastFrontAppPID_; }
    std::shared_ptr<SelectionActionView> actionView() const { return actionView_; }
    std::shared_ptr<TransparentTempWindow> tempWindow() const { return tempWindow_; }
    bool isMonitoring() const { return mouseDownMonitor_.has_value(); }

private:
    explicit MouseSelectionMonitor(Services& services);
    void handlePress();
    void handleRelease();
    void handleSwitch(int32_t processIdentifier);
    void removePopup();

    Platform platform_;
    std::string searchHost_;
    std::string accessibilitySettingsUrl_;

    std::optional<uint64_t> mouseDownMonitor_;
    std::optional<uint64_t> mouseUpMonitor_;
    std::optional<uint64_t> applicationSwitchMonitor_;
    bool isLeftMouseDragging_ = false;
    Point dragStartPoint_;
    std::shared_ptr<SelectionActionView> actionView_;
    std::shared_ptr<TransparentTempWindow> tempWindow_;
    bool isProcessingSelection_ = false;
    bool hasActivePanel_ = false;
    int32_t lastFrontAppPID_ = 0;
};

}  // namespace mc

#pragma once
// Small popup panels shown over other applications' windows, and modal alerts.
//
// A host window is borderless, transparent, above normal windows, never takes the keyboard focus
// and lets every click outside its panel through. It holds at most one panel: a rounded grey
// panel with push buttons. Showing a panel moves the host window over it, so the panel's buttons
// can be clicked wherever the panel is placed. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace mc {

struct PopupButton {
    std::string title;
    Rect frame;  // in the panel, bottom-left origin
    std::function<void()> action;
};

struct PopupPanel {
    Size size;
    double cornerRadius = 6;
    double shadowOpacity = 0.1;
    Size shadowOffset{0, 2};
    double shadowRadius = 4;
    double fadeInSeconds = 0.2;
    std::vector<PopupButton> buttons;
};

class PopupHostWindow {
public:
    virtual ~PopupHostWindow() = default;
    // Shows `panel` at `screenFrame` (screen coordinates) over everything, fading it in.
    // Replaces a panel already shown.
    virtual void showPanel(Rect screenFrame, const PopupPanel& panel) = 0;
    virtual void removePanel() = 0;
    virtual bool hasPanel() const = 0;
    // Raises the window without activating it.
    virtual void orderFront() = 0;
    // Destroys the window; it stays closed.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

enum class AlertStyle { warning, informational, critical };

class PopupWindows {
public:
    virtual ~PopupWindows() = default;
    // A host window whose initial content rectangle is `contentRect` (screen coordinates).
    virtual std::shared_ptr<PopupHostWindow> makeHostWindow(Rect contentRect) = 0;
    // Raises the application's first visible window (not a popup host) without taking the focus
    // from the front application; nothing when the application shows no window.
    virtual void activateFirstWindow() = 0;
    // Runs a modal alert; returns the index of the button pressed (-1 when it was dismissed).
    virtual int runAlert(AlertStyle style, const std::string& message, const std::string& informativeText,
                         const std::vector<std::string>& buttons) = 0;
};

}  // namespace mc

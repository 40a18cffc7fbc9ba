#pragma once
// The transparent host window of one selection popup: borderless, above normal windows, never
// key or main, clicks outside its panel pass through to what lies beneath. Each popup gets a new
// one, and it is closed when its popup goes.

#include <memory>
#include <optional>

#include "platform/geometry.h"
#include "platform/screens.h"

namespace mc {

class PopupHostWindow;
class PopupWindows;

class TransparentTempWindow {
public:
    // Makes the window with its content rectangle (screen coordinates) on `screen`.
    TransparentTempWindow(PopupWindows& windows, Rect contentRect, std::optional<ScreenInfo> screen);
    ~TransparentTempWindow();
    TransparentTempWindow(const TransparentTempWindow&) = delete;
    TransparentTempWindow& operator=(const TransparentTempWindow&) = delete;

    Rect contentRect() const { return contentRect_; }
    // The screen the window lies on; none when it was made without one.
    const std::optional<ScreenInfo>& screen() const { return screen_; }
    // Its content view exists until the window is closed.
    bool hasContentView() const;
    PopupHostWindow* host() const { return host_.get(); }

    void orderFrontRegardless();
    // Takes the panel out and destroys the window.
    void close();

    bool canBecomeKeyWindow() const { return false; }
    bool canBecomeMainWindow() const { return false; }
    bool isInteractiveEnabled() const { return isInteractiveEnabled_; }
    void setIsInteractiveEnabled(bool enabled) { isInteractiveEnabled_ = enabled; }

private:
    Rect contentRect_;
    std::optional<ScreenInfo> screen_;
    std::shared_ptr<PopupHostWindow> host_;
    bool isInteractiveEnabled_ = false;
};

}  // namespace mc

#pragma once
#include "platform/popup_window.h"

namespace mc {

// Popup host windows as GTK popup (override-redirect) windows with an RGBA visual: placed exactly
// where asked, above normal windows, never focused by the window manager. A shown panel gets the
// window moved over it with a margin for its shadow, and the window's input shape is the panel
// alone, so clicks on the margin fall through. Alerts are GTK message dialogs run modally.
// GTK must be initialised; main thread only.
class GtkPopupWindows final : public PopupWindows {
public:
    std::shared_ptr<PopupHostWindow> makeHostWindow(Rect contentRect) override;
    void activateFirstWindow() override;
    int runAlert(AlertStyle style, const std::string& message, const std::string& informativeText,
                 const std::vector<std::string>& buttons) override;
};

}  // namespace mc

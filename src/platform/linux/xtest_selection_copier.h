#pragma once
#include "platform/selection_copier.h"

namespace mc {

// The copy chord through XTest (Control_L down, c down, c up, Control_L up) on GDK's X
// connection, and the CLIPBOARD selection through GTK. A copy counts only when the clipboard's
// owner changes after the chord (GDK reports it through XFixes): a front application that copies
// nothing yields none, not the clipboard's older contents. GTK must be initialised; main thread.
class XTestSelectionCopier final : public SelectionCopier {
public:
    // `waitSeconds`: how long to wait for the front application to take the clipboard.
    explicit XTestSelectionCopier(double waitSeconds = 0.3) : waitSeconds_(waitSeconds) {}
    std::optional<std::string> copySelectedText() override;
    void writeText(const std::string& text) override;

private:
    double waitSeconds_;
};

}  // namespace mc

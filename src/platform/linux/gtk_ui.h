#pragma once
// Windows, status item and menus on GTK 3 (X11). Frames are converted between the
// application's bottom-left-origin coordinates and X11's top-left origin here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"

typedef struct _GtkWidget GtkWidget;

namespace mc {

// A view backed by a GTK widget. Content handed to a GtkUi window must be one of these.
class GtkView : public View {
public:
    virtual GtkWidget* widget() = 0;
};

// Wraps any widget as a view; holds a reference to it.
std::shared_ptr<GtkView> makeGtkView(GtkWidget* widget);

// Lets a widget that is not a GTK text widget (the web view) take the edit actions
// ("undo:", "cut:", ...) of the menu when it has the focus; the handler answers whether it did.
void setEditHandler(GtkWidget* widget, std::function<bool(const std::string&)> handler);

class GtkUi final : public Ui {
public:
    GtkUi();
    ~GtkUi() override;

    std::shared_ptr<Window> createWindow(const Rect& contentRect, int styleMask, bool alwaysActivatable) override;
    std::shared_ptr<Window> firstWindow() override;
    void activateIgnoringOtherApps() override;
    std::unique_ptr<StatusItem> addStatusItem(const std::string& imagePath, const std::string& menuTitle,
                                              const std::vector<StatusMenuEntry>& entries) override;
    std::shared_ptr<PermissionsPage> createPermissionsPage() override;
    std::shared_ptr<Menu> mainMenu() override;
    bool sendEditAction(const std::string& action) override;
    [[noreturn]] void exitNow(int status) override;

    // Sets the menu model that mainMenu() answers (the application's initial menu).
    void setMainMenu(std::shared_ptr<Menu> menu);
    // Runs in exitNow(), just before the process ends (work that must not outlive it).
    void setBeforeExit(std::function<void()> beforeExit) { beforeExit_ = std::move(beforeExit); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::function<void()> beforeExit_;
};

}  // namespace mc

#pragma once
// The application shell: start-up, the status item and its menu, the main menu cut down to the
// Edit menu, and the main window that shows the home page or the permissions page.

#include <functional>
#include <memory>
#include <string>

#include "device/IAppDelegate.h"
#include "platform/menu.h"
#include "platform/ui.h"

namespace mc {

class PermissionsViewController;

class AppDelegate final : public IAppDelegate {
public:
    // How the shell reaches the rest of the application; the composition fills these in. A
    // step left empty is skipped (the composition makes the session controller and the home
    // page's controller before start-up, so it leaves those two empty).
    struct Wiring {
        // Makes the session controller and what it drives.
        std::function<void()> startSessionController;
        // Makes the BLE link (when not made yet) and makes its first connect attempt.
        std::function<void()> startBleLink;
        // Makes the home page's controller.
        std::function<void()> makeHomeController;
        // The home controller's view, loaded (and its page starting to load) on first use.
        std::function<std::shared_ptr<View>()> homeView;
        // Hands the home controller to the native-to-page bridge.
        std::function<void()> connectBridge;
    };

    explicit AppDelegate(Wiring wiring);
    ~AppDelegate() override;

    // The installed Services' delegate, once one was made with install().
    static AppDelegate* shared();
    static void install(AppDelegate* delegate);

    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}
    bool applicationSupportsSecureRestorableState() { return true; }
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool windowShouldClose();

    void showAiViewController() override;
    void showPermissionsViewController();
    void setWindowFullScreen();
    void frisitWindow();
    void load();
    void addStatusItem();
    void loadOpenView();
    [[noreturn]] void loadExit();

    void setupChineseEditMenu();
    static void setChineseTitleForMenuItemWithTitle(const std::string& title, Menu& inMenu, const std::string& toTitle);
    static void setChineseTitleForMenuItemWithAction(const std::string& action, Menu& inMenu, const std::string& toTitle);
    static void removeUnwantedEditMenuItemsFromMenu(Menu& menu);
    static void reorderEditMenuItems(Menu& menu);

    void undo();
    void redo();
    void cut();
    void copy();
    void paste();
    void selectAll();

    // The main window, made on first use.
    std::shared_ptr<Window> window();
    void setWindow(std::shared_ptr<Window> window) { window_ = std::move(window); }
    const std::unique_ptr<StatusItem>& statusItem() const { return statusItem_; }
    void setStatusItem(std::unique_ptr<StatusItem> item) { statusItem_ = std::move(item); }
    std::shared_ptr<PermissionsViewController> permissionsController() const { return permissions_; }

    // The menu the application starts with: application, File, Edit (index 2), View, Window,
    // Help, as a desktop application's default menu bar has them.
    static std::shared_ptr<Menu> defaultMainMenu();

private:
    Ui& ui() const;
    Rect mainScreenArea() const;

    Wiring wiring_;
    std::shared_ptr<Window> window_;
    std::unique_ptr<StatusItem> statusItem_;
    std::shared_ptr<PermissionsViewController> permissions_;
};

}  // namespace mc

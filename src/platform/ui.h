#pragma once
// Windows, the status item, the main menu and the application's place among the desktop's
// windows. Frames are in the bottom-left-origin coordinates of geometry.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/screens.h"

namespace mc {

class Menu;

// Native content that a window can show (a web view, the permissions page). Opaque here.
class View {
public:
    virtual ~View() = default;
};

// Window style bits.
enum WindowStyle : int {
    WindowStyleBorderless = 0,
    WindowStyleTitled = 1,
    WindowStyleClosable = 2,
    WindowStyleMiniaturizable = 4,
    WindowStyleResizable = 8,
};

class Window {
public:
    virtual ~Window() = default;
    // Shows `view` as the window's content, and the window takes the size the view asks for
    // (its top-left corner staying put). Which parts of the view show stays as the view has
    // them: showing the window or its content changes none of them.
    virtual void setContentView(std::shared_ptr<View> view) = 0;
    virtual std::shared_ptr<View> contentView() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
    // The frame last asked for (setFrame, setContentView) until the window system has answered,
    // then the window's frame as it is.
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame, bool display) = 0;
    virtual void center() = 0;
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual bool isVisible() const = 0;
    // The screen the window is on, if any.
    virtual std::optional<ScreenInfo> screen() const = 0;
    // The menu bar shown with the window.
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
    // Closing with the close button hides the window; it is kept for showing again.
    virtual void setHidesOnClose(bool hides) = 0;
};

// The permissions page: four rows of a button (shown while the grant is missing) and a label
// (shown while it is there), an update button and a line of help text.
enum class PermissionRow { Accessibility = 0, InputMonitoring = 1, Microphone = 2, ScreenRecording = 3 };

class PermissionsPage : public View {
public:
    virtual void setButtonHidden(PermissionRow row, bool hidden) = 0;
    virtual void setLabelHidden(PermissionRow row, bool hidden) = 0;
    virtual bool isButtonHidden(PermissionRow row) const = 0;
    virtual bool isLabelHidden(PermissionRow row) const = 0;
    virtual void setHelpText(const std::string& text) = 0;
    virtual void setActions(std::function<void(PermissionRow)> rowAction, std::function<void()> updateAction) = 0;
    // Replaces every occurrence of `oldText` by `newText` in every text of the page's widgets.
    virtual void replaceText(const std::string& oldText, const std::string& newText) = 0;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
};

struct StatusMenuEntry {
    std::string title;
    std::function<void()> action;
};

class Ui {
public:
    virtual ~Ui() = default;
    // A new window with the given content rectangle and style bits; `alwaysActivatable` marks
    // the application's own main and extra windows, which can always become active.
    virtual std::shared_ptr<Window> createWindow(const Rect& contentRect, int styleMask, bool alwaysActivatable) = 0;
    // The first window of the application's window list (front to back), if any.
    virtual std::shared_ptr<Window> firstWindow() = 0;
    // Brings the application forward.
    virtual void activateIgnoringOtherApps() = 0;
    // Puts an item in the desktop's status area (tray) with the image at `imagePath` and a menu
    // of the given entries, in order.
    virtual std::unique_ptr<StatusItem> addStatusItem(const std::string& imagePath, const std::string& menuTitle,
                                                      const std::vector<StatusMenuEntry>& entries) = 0;
    virtual std::shared_ptr<PermissionsPage> createPermissionsPage() = 0;
    // The application's main menu (shown in the main window's menu bar).
    virtual std::shared_ptr<Menu> mainMenu() = 0;
    // Sends an edit action ("undo:", "redo:", "cut:", "copy:", "paste:", "selectAll:") to the
    // focused widget of the active window. False when nothing there handles it.
    virtual bool sendEditAction(const std::string& action) = 0;
    // Ends the process at once with the status, without the normal shutdown.
    [[noreturn]] virtual void exitNow(int status) = 0;
};

}  // namespace mc

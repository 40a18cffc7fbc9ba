#pragma once
// In-memory windows, status item and menus; records what the shell asked of them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_screens.h"
#include "platform/menu.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/ui.h"

namespace mc::test {

// The size a view asks for; a window given the view as content takes it, as a real one does.
struct FakeNaturalSize {
    std::optional<Size> naturalSize;
};

class FakeView : public View, public FakeNaturalSize {
public:
    explicit FakeView(std::string name) : name(std::move(name)) {}
    std::string name;
};

class FakeUi;

class FakeWindow final : public Window {
public:
    FakeWindow(FakeUi* ui, Rect frame, int style, bool activatable)
        : style(style), activatable(activatable), ui_(ui), frame_(frame) {}
    void setContentView(std::shared_ptr<View> view) override;
    std::shared_ptr<View> contentView() const override { return content_; }
    void setTitle(const std::string& title) override { title_ = title; }
    std::string title() const override { return title_; }
    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame, bool) override { frame_ = frame; }
    void center() override;
    void orderFront() override;
    void orderOut() override;
    void makeKeyAndOrderFront() override;
    bool isVisible() const override { return visible_; }
    std::optional<ScreenInfo> screen() const override;
    void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::move(menu); }
    void setHidesOnClose(bool hides) override { hidesOnClose = hides; }

    int style;
    bool activatable;
    bool hidesOnClose = false;
    int keyCount = 0;
    std::shared_ptr<Menu> menu_;

private:
    FakeUi* ui_;
    Rect frame_;
    std::string title_;
    std::shared_ptr<View> content_;
    bool visible_ = false;
};

struct ExitCalled {
    int status;
};

class FakePermissionsPage final : public PermissionsPage, public FakeNaturalSize {
public:
    std::map<PermissionRow, bool> buttonHidden, labelHidden;
    std::string help;
    std::function<void(PermissionRow)> rowAction;
    std::function<void()> updateAction;
    std::vector<std::string> texts{"ab ab", "Accessibility", "ab"};

    void setButtonHidden(PermissionRow row, bool hidden) override { buttonHidden[row] = hidden; }
    void setLabelHidden(PermissionRow row, bool hidden) override { labelHidden[row] = hidden; }
    bool isButtonHidden(PermissionRow row) const override { return buttonHidden.count(row) && buttonHidden.at(row); }
    bool isLabelHidden(PermissionRow row) const override { return labelHidden.count(row) && labelHidden.at(row); }
    void setHelpText(const std::string& text) override { help = text; }
    void setActions(std::function<void(PermissionRow)> row, std::function<void()> update) override {
        rowAction = std::move(row);
        updateAction = std::move(update);
    }
    void replaceText(const std::string& oldText, const std::string& newText) override;
};

class FakeUi final : public Ui {
public:
    std::vector<std::string> log;  // what was asked, in order
    std::vector<std::shared_ptr<FakeWindow>> windows;  // creation order
    std::vector<FakeWindow*> windowList;               // front to back
    std::vector<std::pair<std::string, std::vector<StatusMenuEntry>>> statusItems;
    std::shared_ptr<Menu> menu;
    std::vector<std::string> editActions;
    bool editHandled = true;
    std::vector<ScreenInfo> screenList;
    std::vector<std::shared_ptr<FakePermissionsPage>> pages;
    std::optional<Size> pageSize;  // the size the permissions pages ask for

    std::shared_ptr<Window> createWindow(const Rect& contentRect, int styleMask, bool alwaysActivatable) override;
    std::shared_ptr<Window> firstWindow() override;
    void activateIgnoringOtherApps() override { log.push_back("activate"); }
    std::unique_ptr<StatusItem> addStatusItem(const std::string& imagePath, const std::string& menuTitle,
                                              const std::vector<StatusMenuEntry>& entries) override;
    std::shared_ptr<PermissionsPage> createPermissionsPage() override;
    std::shared_ptr<Menu> mainMenu() override { return menu; }
    bool sendEditAction(const std::string& action) override {
        editActions.push_back(action);
        return editHandled;
    }
    [[noreturn]] void exitNow(int status) override {
        log.push_back("exit " + std::to_string(status));
        throw ExitCalled{status};
    }
    void raise(FakeWindow* w);
    void lower(FakeWindow* w);
};

class FakePermissionProbe final : public PermissionProbe {
public:
    bool trusted = true;
    HidAccess hid = HidAccess::Granted;
    int trustedAsked = 0, hidAsked = 0, requests = 0;
    bool isAccessibilityTrusted() override {
        ++trustedAsked;
        return trusted;
    }
    HidAccess hidListenAccess() override {
        ++hidAsked;
        return hid;
    }
    bool requestHidListenAccess() override {
        ++requests;
        return true;
    }
};

}  // namespace mc::test

#include "app/AppDelegate.h"

#include <atomic>
#include <cstdlib>
#include <cassert>

#include "app/PermissionsTools.h"
#include "app/PermissionsViewController.h"
#include "platform/screens.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace mc {

namespace {
std::atomic<AppDelegate*> installedDelegate{nullptr};
}

AppDelegate::AppDelegate(Wiring wiring) : wiring_(std::move(wiring)) {}

AppDelegate::~AppDelegate() {
    AppDelegate* self = this;
    installedDelegate.compare_exchange_strong(self, nullptr);
}

AppDelegate* AppDelegate::shared() { return installedDelegate.load(); }
void AppDelegate::install(AppDelegate* delegate) { installedDelegate.store(delegate); }

Ui& AppDelegate::ui() const {
    Ui* ui = Services::installed().platform().ui;
    assert(ui && "the application shell needs a Ui");
    return *ui;
}

Rect AppDelegate::mainScreenArea() const {
    // The main screen's work area: the whole screen would put the window's edges under the
    // desktop's panels. Without a screen, an empty rectangle.
    Screens* screens = Services::installed().platform().screens;
    if (!screens) return {};
    auto all = screens->screens();
    return all.empty() ? Rect{} : all.front().visibleFrame;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (wiring_.startSessionController) wiring_.startSessionController();
    if (wiring_.startBleLink) wiring_.startBleLink();
    addStatusItem();
    if (wiring_.makeHomeController) wiring_.makeHomeController();
    load();
    if (wiring_.connectBridge) wiring_.connectBridge();
    if (PermissionsTools::checkPermissions())
        showAiViewController();
    else
        showPermissionsViewController();
}

void AppDelegate::addStatusItem() {
    setupChineseEditMenu();
    statusItem_ = ui().addStatusItem(resourcePath("status_bar.png"), "Load_TEXT",
                                     {{"打开", [this] { loadOpenView(); }}, {"退出", [this] { loadExit(); }}});
}

void AppDelegate::loadOpenView() { showAiViewController(); }

void AppDelegate::loadExit() {
    windowShouldClose();
    ui().exitNow(1);
    std::_Exit(1);  // not reached: exitNow does not return
}

bool AppDelegate::windowShouldClose() {
    window()->orderOut();
    return false;
}

std::shared_ptr<Window> AppDelegate::window() {
    if (!window_) {
        window_ = ui().createWindow(mainScreenArea(),
                                    WindowStyleTitled | WindowStyleClosable | WindowStyleMiniaturizable |
                                        WindowStyleResizable,
                                    /*alwaysActivatable=*/true);
        window_->setMenu(ui().mainMenu());
    }
    return window_;
}

void AppDelegate::setWindowFullScreen() { frisitWindow(); }

void AppDelegate::frisitWindow() {
    ui().activateIgnoringOtherApps();
    if (auto first = ui().firstWindow()) first->makeKeyAndOrderFront();
    auto main = window();
    main->center();
    main->orderFront();
    main->makeKeyAndOrderFront();
}

void AppDelegate::showAiViewController() {
    if (!PermissionsTools::checkPermissions()) {
        showPermissionsViewController();
        return;
    }
    setWindowFullScreen();
    auto main = window();
    main->setContentView(wiring_.homeView ? wiring_.homeView() : nullptr);
    permissions_.reset();
    main->setHidesOnClose(true);
    main->setTitle("");
    main->setFrame(mainScreenArea(), true);
}

void AppDelegate::showPermissionsViewController() {
    setWindowFullScreen();
    auto main = window();
    permissions_ = std::make_shared<PermissionsViewController>();
    main->setContentView(permissions_->view());
    main->setHidesOnClose(true);
    main->setTitle("权限设置");
    auto screen = main->screen();
    Size screenSize = screen ? screen->frame.size : Size{};
    Size own = main->frame().size;
    main->setFrame(Rect{{screenSize.width / 2 - own.width / 2, screenSize.height / 2 - own.height / 2 + 30}, own},
                   true);
}

void AppDelegate::load() {
    auto preload = ui().createWindow(Rect{{0, 0}, {1, 1}}, WindowStyleBorderless, /*alwaysActivatable=*/false);
    preload->orderFront();
    preload->setContentView(wiring_.homeView ? wiring_.homeView() : nullptr);
    preload->orderOut();
    // The view moves to the main window when that shows the home page; the 1x1 window goes.
    preload->setContentView(nullptr);
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    if (auto first = ui().firstWindow()) first->makeKeyAndOrderFront();
    window()->makeKeyAndOrderFront();
    return true;
}

void AppDelegate::setupChineseEditMenu() {
    auto mainMenu = ui().mainMenu();
    if (!mainMenu) return;
    auto& items = mainMenu->items();
    // The main menu's third item, the one that is kept.
    constexpr size_t kKeptItem = 2;
    for (size_t i = items.size(); i-- > 0;)
        if (i != kKeptItem) mainMenu->removeItemAtIndex(i);

    MenuItem* edit = nullptr;
    for (auto& item : items)
        if (!item.separator && item.title == "Edit") {
            edit = &item;
            break;
        }
    if (!edit)
        for (auto& item : items)
            if (!item.separator && item.title == "编辑") {
                edit = &item;
                break;
            }
    if (!edit || !edit->submenu) return;
    edit->title = "编辑";
    Menu& submenu = *edit->submenu;
    setChineseTitleForMenuItemWithTitle("Undo", submenu, "撤销");
    setChineseTitleForMenuItemWithTitle("Redo", submenu, "重做");
    setChineseTitleForMenuItemWithTitle("Cut", submenu, "剪切");
    setChineseTitleForMenuItemWithTitle("Copy", submenu, "拷贝");
    setChineseTitleForMenuItemWithTitle("Paste", submenu, "粘贴");
    setChineseTitleForMenuItemWithTitle("Select All", submenu, "全选");
    removeUnwantedEditMenuItemsFromMenu(submenu);
    reorderEditMenuItems(submenu);
}

void AppDelegate::setChineseTitleForMenuItemWithTitle(const std::string& title, Menu& inMenu,
                                                      const std::string& toTitle) {
    int exact = inMenu.indexOfItemWithTitle(title);
    if (exact >= 0) {
        inMenu.items()[static_cast<size_t>(exact)].title = toTitle;
        return;
    }
    for (auto& item : inMenu.items()) {
        if (item.separator) continue;
        if (item.title.find(title) != std::string::npos || title.find(item.title) != std::string::npos) {
            item.title = toTitle;
            return;
        }
    }
}

void AppDelegate::setChineseTitleForMenuItemWithAction(const std::string& action, Menu& inMenu,
                                                       const std::string& toTitle) {
    for (auto& item : inMenu.items())
        if (!item.separator && !item.handler && item.action == action) {
            item.title = toTitle;
            return;
        }
}

void AppDelegate::removeUnwantedEditMenuItemsFromMenu(Menu& menu) {
    static const char* const unwanted[] = {"Find",     "Spelling and Grammar", "Substitutions",
                                           "Transformations", "Speech",  "AutoFill",
                                           "Start Dictation...", "Emoji & Symbols", "Paste and Match Style",
                                           "Delete"};
    for (const char* title : unwanted) {
        int index = menu.indexOfItemWithTitle(title);
        if (index >= 0) menu.removeItemAtIndex(static_cast<size_t>(index));
    }
}

void AppDelegate::reorderEditMenuItems(Menu& menu) {
    std::vector<MenuItem> listed = menu.items();
    while (menu.numberOfItems() > 0) menu.removeItemAtIndex(0);
    for (const char* title : {"撤销", "重做", "剪切", "拷贝", "粘贴", "全选"}) {
        for (auto& item : listed)
            if (!item.separator && item.title == title) {
                menu.addItem(item);
                break;
            }
    }
    // Separators after the second and the fourth item; a shorter menu gets them where they fit.
    menu.insertItem(MenuItem::makeSeparator(), 2);
    menu.insertItem(MenuItem::makeSeparator(), 5);
}

void AppDelegate::undo() { ui().sendEditAction("undo:"); }
void AppDelegate::redo() { ui().sendEditAction("redo:"); }
void AppDelegate::cut() { ui().sendEditAction("cut:"); }
void AppDelegate::copy() { ui().sendEditAction("copy:"); }
void AppDelegate::paste() { ui().sendEditAction("paste:"); }
void AppDelegate::selectAll() { ui().sendEditAction("selectAll:"); }

std::shared_ptr<Menu> AppDelegate::defaultMainMenu() {
    auto menu = std::make_shared<Menu>("Main Menu");
    auto add = [&](const std::string& title, std::vector<std::pair<std::string, std::string>> entries) {
        auto sub = std::make_shared<Menu>(title);
        for (auto& [t, action] : entries) {
            if (t == "-")
                sub->addItem(MenuItem::makeSeparator());
            else
                sub->addItem(MenuItem{t, action, nullptr, "", nullptr, false});
        }
        menu->addItem(MenuItem{title, "", nullptr, "", sub, false});
    };
    add("Mouse Companion", {{"About Mouse Companion", "orderFrontStandardAboutPanel:"}, {"-", ""},
                            {"Hide Mouse Companion", "hide:"}, {"-", ""}, {"Quit Mouse Companion", "terminate:"}});
    add("File", {{"Close", "performClose:"}});
    add("Edit", {{"Undo", "undo:"},
                 {"Redo", "redo:"},
                 {"-", ""},
                 {"Cut", "cut:"},
                 {"Copy", "copy:"},
                 {"Paste", "paste:"},
                 {"Paste and Match Style", "pasteAsPlainText:"},
                 {"Delete", "delete:"},
                 {"Select All", "selectAll:"},
                 {"-", ""},
                 {"Find", "performFindPanelAction:"},
                 {"Spelling and Grammar", "showGuessPanel:"},
                 {"Substitutions", "orderFrontSubstitutionsPanel:"},
                 {"Transformations", "uppercaseWord:"},
                 {"Speech", "startSpeaking:"},
                 {"Start Dictation\u2026", "startDictation:"},
                 {"Emoji & Symbols", "orderFrontCharacterPalette:"}});
    add("View", {{"Enter Full Screen", "toggleFullScreen:"}});
    add("Window", {{"Minimize", "performMiniaturize:"}, {"Zoom", "performZoom:"}});
    add("Help", {{"Mouse Companion Help", "showHelp:"}});
    return menu;
}

}  // namespace mc

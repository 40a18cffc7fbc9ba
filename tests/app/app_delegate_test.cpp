/*
 * Drives the application delegate and the permissions page against fake windows, menus, screens
 * and permission answers, then checks what the fakes recorded. The fixture puts its fakes into the
 * platform and supplies start-up hooks that write to the same log as the UI fake, so one list
 * shows the order of steps across both. Tests set the probe's answers before the delegate chooses
 * between the home page and the permissions page. The page's delayed check is reached by advancing
 * the fake loop, without real waiting.
 */
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/PermissionsTools.h"
#include "app/PermissionsViewController.h"
#include "fake_platform.h"
#include "fake_ui.h"
#include "fake_workspace.h"

namespace mc::test {
namespace {

// Holds the fakes by value and gives the platform their addresses, so they have to live as long as
// anything that uses the platform. The delegates are locals of the test bodies and go before the
// fixture does.
class Shell : public testing::Test {
protected:
    Shell() {
        ui.menu = AppDelegate::defaultMainMenu();
        // The first rectangle is the full screen, the second its work area: 900 points high less a
        // 25-point panel leaves 875, starting at y 25. Tests depend on the two being different.
        screens.list = {ScreenInfo{{{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}}};
        ui.screenList = screens.list;
        fp.platform.ui = &ui;
        fp.platform.screens = &screens;
        fp.platform.permissions = &probe;
        fp.platform.workspace = &workspace;
        // Comes last, when the fakes are already in the platform's fields.
        fp.install();
    }

    // Hooks that mostly just log their name, which makes their place in the start-up order
    // visible. They capture the fixture, so a delegate holding them must not outlive it.
    AppDelegate::Wiring wiring() {
        AppDelegate::Wiring w;
        w.startSessionController = [this] { ui.log.push_back("session controller"); };
        w.startBleLink = [this] { ui.log.push_back("ble link"); };
        w.makeHomeController = [this] { ui.log.push_back("home controller"); };
        w.homeView = [this] {
            // Loads on the first call and returns the same view afterwards, so a second "home view
            // loaded" in the log would mean the view had been built twice.
            if (!home) {
                ui.log.push_back("home view loaded");
                home = std::make_shared<FakeView>("home");
            }
            return home;
        };
        w.connectBridge = [this] { ui.log.push_back("bridge"); };
        return w;
    }

    FakePlatform fp;
    FakeUi ui;
    FakeScreens screens;
    FakePermissionProbe probe;
    FakeWorkspace workspace;
    // Stays null until the delegate first asks for the home view; tests compare a window's content
    // with it.
    std::shared_ptr<View> home;
};

TEST_F(Shell, StartUpRunsInOrderAndPreloadsTheHomePageBeforeShowingIt) {
    AppDelegate app(wiring());
    app.applicationDidFinishLaunching();
    // The home view is put into the small window and taken out again before the bridge connects.
    // When the main window shows it, "content home" comes without another load. The home page is
    // chosen here because the probe is left at its defaults.
    const std::vector<std::string> expected = {
        "session controller", "ble link", "status item", "home controller",
        "window 1x1 style 0",  // the pre-load window
        "home view loaded", "content home", "content none", "bridge",
        "activate",
        "window 1440x875 style 15",  // the main window, on first use, the size of the work area
        "content home",
    };
    EXPECT_EQ(ui.log, expected);
    auto main = app.window();
    EXPECT_EQ(main->title(), "");
    EXPECT_EQ(main->frame(), (Rect{{0, 25}, {1440, 875}}));  // the work area, above a 25-point bottom panel
    EXPECT_TRUE(main->isVisible());
    EXPECT_FALSE(ui.windows.front()->isVisible());  // the pre-load window was ordered out
    EXPECT_FALSE(ui.windows.front()->activatable);
    EXPECT_TRUE(ui.windows.back()->activatable);
    ASSERT_EQ(ui.statusItems.size(), 1u);
    // The order matters to callers that pick an entry by position: opening is index 0, quitting
    // index 1.
    ASSERT_EQ(ui.statusItems[0].second.size(), 2u);
    EXPECT_EQ(ui.statusItems[0].second[0].title, "打开");
    EXPECT_EQ(ui.statusItems[0].second[1].title, "退出");
}

TEST_F(Shell, MainMenuIsCutDownToTheChineseEditMenu) {
    AppDelegate app(wiring());
    // Adding the status item is enough to rework the main menu too; no separate set-up call is
    // made here.
    app.addStatusItem();
    ASSERT_EQ(ui.menu->numberOfItems(), 1u);
    const auto& edit = ui.menu->items()[0];
    EXPECT_EQ(edit.title, "编辑");
    ASSERT_TRUE(edit.submenu);
    EXPECT_EQ(edit.submenu->titles(),
              (std::vector<std::string>{"撤销", "重做", "-", "剪切", "拷贝", "-", "粘贴", "全选"}));
    // The items keep their actions through retitling and reordering.
    EXPECT_EQ(edit.submenu->items()[0].action, "undo:");
    EXPECT_EQ(edit.submenu->items()[7].action, "selectAll:");
}

// Removal compares titles exactly: the three-dot title goes, the one with the single character
// U+2026 stays. Reordering then looks for the Chinese titles, so "Cut", never retitled here, is
// dropped as well. Both separators are added even when the groups around them are empty.
TEST_F(Shell, EllipsisItemIsNotRemovedByTitleButDroppedByTheReordering) {
    Menu m;
    for (const char* t : {"Undo", "Start Dictation\u2026", "Start Dictation...", "Cut"}) m.addItem(MenuItem{t, "x:"});
    AppDelegate::removeUnwantedEditMenuItemsFromMenu(m);
    EXPECT_EQ(m.titles(), (std::vector<std::string>{"Undo", "Start Dictation\u2026", "Cut"}));
    AppDelegate::setChineseTitleForMenuItemWithTitle("Undo", m, "撤销");
    AppDelegate::reorderEditMenuItems(m);
    EXPECT_EQ(m.titles(), (std::vector<std::string>{"撤销", "-", "-"}));
}

// An exact match wins even behind a partial one: "Paste" at index 1 is chosen over "Paste and
// Match Style" at index 0. Without an exact match, the first title that contains the English text,
// or is contained in it, is taken. With neither, nothing changes.
TEST_F(Shell, RetitlingPrefersExactTitleThenFirstContainment) {
    struct Case {
        std::vector<std::string> titles;
        std::string english;
        std::vector<std::string> after;
    } cases[] = {
        {{"Paste and Match Style", "Paste"}, "Paste", {"Paste and Match Style", "粘贴"}},
        {{"Paste and Match Style", "Select"}, "Paste", {"粘贴", "Select"}},
        {{"All", "Select All"}, "Select All", {"All", "粘贴"}},
        {{"Sel", "Other"}, "Select All", {"粘贴", "Other"}},  // the item's title is inside the English one
        {{"Other"}, "Paste", {"Other"}},
    };
    for (const auto& c : cases) {
        Menu m;
        for (const auto& t : c.titles) m.addItem(MenuItem{t});
        AppDelegate::setChineseTitleForMenuItemWithTitle(c.english, m, "粘贴");
        EXPECT_EQ(m.titles(), c.after) << c.english;
    }
}

// The item is kept by position, not by title: of App, File, View and Window, index 2 is "View". A
// menu of two items has no index 2 and ends up empty.
TEST_F(Shell, MenuWithoutEditAtIndexTwoKeepsThatItemUnchanged) {
    ui.menu = std::make_shared<Menu>();
    for (const char* t : {"App", "File", "View", "Window"}) ui.menu->addItem(MenuItem{t, "", nullptr, "", std::make_shared<Menu>()});
    AppDelegate app(wiring());
    app.setupChineseEditMenu();
    EXPECT_EQ(ui.menu->titles(), (std::vector<std::string>{"View"}));

    // The same delegate handles the replaced menu, so the set-up must fetch the current menu on
    // each call.
    ui.menu = std::make_shared<Menu>();
    ui.menu->addItem(MenuItem{"App"});
    ui.menu->addItem(MenuItem{"File"});
    app.setupChineseEditMenu();
    EXPECT_EQ(ui.menu->numberOfItems(), 0u);
}

TEST_F(Shell, MissingPermissionShowsThePermissionsPageAlsoForTheAiKey) {
    struct Case {
        bool trusted;
        HidAccess hid;
        bool home;
    } cases[] = {
        {true, HidAccess::Granted, true},
        {false, HidAccess::Granted, false},
        {true, HidAccess::Denied, false},
        {true, HidAccess::Undecided, false},
    };
    for (const auto& c : cases) {
        probe.trusted = c.trusted;
        probe.hid = c.hid;
        ui.log.clear();
        AppDelegate app(wiring());
        app.showAiViewController();  // what the AI key and the status menu's first item do
        auto main = app.window();
        EXPECT_EQ(main->title(), c.home ? "" : "权限设置");
        // The null test keeps an empty window from passing as the home page, since a null content
        // would equal a home view that was never loaded.
        EXPECT_EQ(main->contentView() == home && home != nullptr, c.home);
        EXPECT_EQ(app.permissionsController() != nullptr, !c.home);
    }
}

// Input monitoring is checked first and ends the check when it is not granted, so accessibility is
// queried only on the second call. An undecided answer also triggers one request to the user.
TEST_F(Shell, UndecidedInputMonitoringIsRequestedAndAccessibilityNotAsked) {
    probe.hid = HidAccess::Undecided;
    EXPECT_FALSE(PermissionsTools::checkPermissions());
    EXPECT_EQ(probe.requests, 1);
    EXPECT_EQ(probe.trustedAsked, 0);
    probe.hid = HidAccess::Granted;
    EXPECT_TRUE(PermissionsTools::checkPermissions());
    EXPECT_EQ(probe.trustedAsked, 1);
}

TEST_F(Shell, PermissionsPageIsCentredOnTheScreenAndRaised30Points) {
    // The main window, made the size of the work area, takes the size the page asks for when
    // the page becomes its content; that size is the one centred.
    probe.trusted = false;
    ui.pageSize = Size{600, 400};
    AppDelegate app(wiring());
    app.showPermissionsViewController();
    // x is (1440 - 600) / 2 = 420 and y is (900 - 400) / 2 + 30 = 280. The full screen height
    // counts, not the work area, which would give 292.5.
    EXPECT_EQ(app.window()->frame(), (Rect{{420, 280}, {600, 400}}));
}

TEST_F(Shell, PermissionsPageChecksOnce2SecondsAfterLoadingAndAgainOnUpdate) {
    probe.trusted = false;
    probe.hid = HidAccess::Granted;
    AppDelegate app(wiring());
    app.showPermissionsViewController();
    ASSERT_EQ(ui.pages.size(), 1u);
    auto& page = *ui.pages[0];
    // Just short of the 2 seconds no row has been touched; the next 0.1 reaches the check.
    fp.loop.advance(1.9);
    EXPECT_TRUE(page.buttonHidden.empty());
    fp.loop.advance(0.1);
    // A row lacking its permission shows the button and hides the label; a granted row does the
    // reverse. The microphone row takes the granted form, and the screen recording row's button is
    // left untouched.
    EXPECT_FALSE(page.isButtonHidden(PermissionRow::Accessibility));
    EXPECT_TRUE(page.isLabelHidden(PermissionRow::Accessibility));
    EXPECT_TRUE(page.isButtonHidden(PermissionRow::InputMonitoring));
    EXPECT_FALSE(page.isLabelHidden(PermissionRow::InputMonitoring));
    EXPECT_TRUE(page.isButtonHidden(PermissionRow::Microphone));
    EXPECT_FALSE(page.isLabelHidden(PermissionRow::Microphone));
    EXPECT_EQ(page.buttonHidden.count(PermissionRow::ScreenRecording), 0u);
    int asked = probe.trustedAsked;
    fp.loop.advance(60);
    EXPECT_EQ(probe.trustedAsked, asked);  // nothing repeats the check

    probe.trusted = true;
    // Checks at once, with no need to advance the loop.
    page.updateAction();
    EXPECT_TRUE(page.isButtonHidden(PermissionRow::Accessibility));
    EXPECT_FALSE(page.isLabelHidden(PermissionRow::Accessibility));
    EXPECT_EQ(app.window()->title(), "权限设置");  // the page never switches to home by itself
}

TEST_F(Shell, RowButtonOpensTheSettingsPanelOrExplainsWhereNoneExists) {
    AppDelegate app(wiring());
    probe.trusted = false;
    app.showPermissionsViewController();
    auto& page = *ui.pages.back();
    page.rowAction(PermissionRow::Accessibility);
    EXPECT_FALSE(page.help.empty());  // the fake workspace has no settings panels
    EXPECT_TRUE(workspace.opened.empty());  // no address was opened in a browser instead
}

// An empty replacement deletes the matches. A null or empty search text must change nothing: an
// empty string matches at every position, so the intact "Accessibility" shows that it was ignored.
TEST_F(Shell, ReplaceTextInViewReplacesEveryOccurrence) {
    FakePermissionsPage page;
    std::string ab = "ab", c = "c", empty;
    PermissionsViewController::replaceTextInView(&page, &ab, &c);
    EXPECT_EQ(page.texts, (std::vector<std::string>{"c c", "Accessibility", "c"}));
    FakePermissionsPage page2;
    PermissionsViewController::replaceTextInView(&page2, &ab, &empty);
    EXPECT_EQ(page2.texts, (std::vector<std::string>{" ", "Accessibility", ""}));
    PermissionsViewController::replaceTextInView(&page2, nullptr, &c);
    PermissionsViewController::replaceTextInView(&page2, &empty, &c);
    EXPECT_EQ(page2.texts[1], "Accessibility");
}

TEST_F(Shell, QuitHidesTheMainWindowAndExitsWithStatusOne) {
    AppDelegate app(wiring());
    app.applicationDidFinishLaunching();
    // Takes the action the status menu itself would run; at() throws if the item is missing
    // instead of reading past the end.
    auto quit = ui.statusItems.at(0).second.at(1).action;
    try {
        quit();
        FAIL() << "quit returned";
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_FALSE(app.window()->isVisible());
}

TEST_F(Shell, ReopenBringsTheMainWindowForwardWithoutChangingThePage) {
    AppDelegate app(wiring());
    app.applicationDidFinishLaunching();
    // Hidden first, so that the visibility checked below can only come from the reopen call.
    app.window()->orderOut();
    auto content = app.window()->contentView();
    EXPECT_TRUE(app.applicationShouldHandleReopen(false));
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(app.window()->contentView(), content);
}

// Each call sends the same kind of action name that the Edit menu items carry, such as "undo:",
// and the list also fixes their order.
TEST_F(Shell, EditActionsGoToTheFocusedWidget) {
    AppDelegate app(wiring());
    app.undo();
    app.redo();
    app.cut();
    app.copy();
    app.paste();
    app.selectAll();
    EXPECT_EQ(ui.editActions, (std::vector<std::string>{"undo:", "redo:", "cut:", "copy:", "paste:", "selectAll:"}));
}

}  // namespace
}  // namespace mc::test

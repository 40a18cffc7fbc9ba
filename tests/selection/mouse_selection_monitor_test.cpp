#include <gtest/gtest.h>

#include "app/PermissionsTools.h"
#include "fake_platform.h"
#include "fake_selection.h"
#include "fake_workspace.h"
#include "selection/MouseSelectionMonitor.h"
#include "selection/SelectionActionView.h"
#include "selection/TransparentTempWindow.h"

namespace mc::test {
namespace {

using E = AccessibilityError;

class SelectionMonitor : public testing::Test {
protected:
    SelectionMonitor() {
        screens.list = {{Rect{{0, 0}, {1440, 900}}, Rect{{0, 0}, {1440, 875}}}};
        fp.platform.screens = &screens;
        fp.platform.globalMouse = &mouse;
        fp.platform.accessibility = &ax;
        fp.platform.popupWindows = &windows;
        fp.platform.selectionCopier = &copier;
        fp.platform.workspace = &workspace;
        copier.log = &ax.log;
        fp.install();
        monitor = MouseSelectionMonitor::create(fp.services());
        monitor->startMonitoring();
        ax.app->text = {E::none, std::string("selected words")};
    }
    // A press at `from` and a release at `to`, then the reading delay.
    void drag(Point from, Point to) {
        mouse.press(from);
        fp.loop.runPending();
        mouse.release(to);
        fp.loop.advance(0.1);
        fp.loop.runPending();
    }
    std::shared_ptr<FakeHostWindow> shownHost() {
        for (auto& w : windows.made)
            if (!w->closed && w->hasPanel()) return w;
        return nullptr;
    }

    FakePlatform fp;
    FakeScreens screens;
    FakeGlobalMouse mouse;
    FakeAccessibility ax;
    FakePopupWindows windows;
    FakeSelectionCopier copier;
    FakeWorkspace workspace;
    std::shared_ptr<MouseSelectionMonitor> monitor;
};

TEST_F(SelectionMonitor, ClickVersusDragAtFivePoints) {
    const struct {
        double dx, dy;
        bool drag;
    } cases[] = {
        {0, 0, false}, {4.99, 0, false}, {3, 3.99, false}, {0, -4.99, false},
        {5, 0, true},  {3, 4, true},     {-3, -4, true},   {0, 5, true},   {200, 15, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
        ax.log.clear();
        const Point start{500, 500}, end{500 + c.dx, 500 + c.dy};
        mouse.press(start);
        EXPECT_TRUE(monitor->isLeftMouseDragging());
        EXPECT_EQ(monitor->dragStartPoint(), start);
        EXPECT_EQ(monitor->lastFrontAppPID(), 4242);
        mouse.release(end);
        EXPECT_FALSE(monitor->isLeftMouseDragging());
        EXPECT_EQ(monitor->isProcessingSelection(), c.drag);
        fp.loop.advance(0.099);
        EXPECT_TRUE(ax.log.empty()) << "nothing is read before 0.1 s";
        fp.loop.advance(0.001);
        fp.loop.runPending();
        EXPECT_FALSE(monitor->isProcessingSelection());
        EXPECT_EQ(monitor->hasActivePanel(), c.drag);
        EXPECT_EQ(!ax.log.empty(), c.drag);
        if (c.drag) {
            auto host = shownHost();
            ASSERT_TRUE(host);
            EXPECT_EQ(host->contentRect, (Rect{end, {300, 800}}));
            EXPECT_EQ(monitor->actionView()->selectedText(), "selected words");
            EXPECT_EQ(monitor->actionView()->targetPoint(), end);
        }
        // The next press takes any popup away.
        mouse.press({10, 10});
        mouse.release({10, 10});
        fp.loop.runPending();
        EXPECT_EQ(windows.openWindows(), 0u);
    }
}

TEST_F(SelectionMonitor, PressRemovesThePopupAndItsWindowAlsoWhenStartingTheNextDrag) {
    drag({100, 100}, {300, 120});
    auto first = shownHost();
    ASSERT_TRUE(first);

    mouse.press({400, 400});
    fp.loop.runPending();
    EXPECT_FALSE(first->hasPanel());
    EXPECT_TRUE(first->closed);
    EXPECT_FALSE(monitor->hasActivePanel());
    EXPECT_EQ(monitor->actionView(), nullptr);

    ax.app->text = {E::none, std::string("second")};
    mouse.release({600, 420});
    fp.loop.advance(0.1);
    fp.loop.runPending();
    auto second = shownHost();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(windows.openWindows(), 1u);
    EXPECT_EQ(monitor->actionView()->selectedText(), "second");
}

TEST_F(SelectionMonitor, ReleaseOutsideEveryVisibleFrameShowsNothing) {
    // Over the top bar, and beyond the screen's right edge.
    for (Point end : {Point{700, 890}, Point{1500, 400}}) {
        ax.log.clear();
        drag({700, 500}, end);
        EXPECT_FALSE(monitor->hasActivePanel());
        EXPECT_TRUE(ax.log.empty()) << "no reading for a point off the visible frames";
        EXPECT_TRUE(windows.made.empty());
    }
}

TEST_F(SelectionMonitor, ReadingChainOrder) {
    const TextRange someRange{3, 5};
    const struct {
        const char* name;
        bool appCannotBeMade;
        AccessibilityResult<std::string> app;
        E focusedError;
        AccessibilityResult<std::string> focused;
        AccessibilityResult<TextRange> range;
        std::optional<std::string> copied;
        std::vector<std::string> log;
        std::optional<std::string> shown;
        size_t alerts;
    } cases[] = {
        {"application gives the text", false, {E::none, "from app"}, E::none, {}, {}, "x",
         {"applicationElement(4242)", "app.selectedText"}, "from app", 0},
        {"application element cannot be made", true, {}, E::none, {}, {}, "x",
         {"applicationElement(4242)"}, std::nullopt, 1},
        {"accessibility does not answer", false, {E::cannotComplete, {}}, E::none, {E::none, "f"}, {}, "x",
         {"applicationElement(4242)", "app.selectedText"}, std::nullopt, 1},
        {"focused element gives the text", false, {E::attributeUnsupported, {}}, E::none, {E::none, "focused"}, {},
         "x", {"applicationElement(4242)", "app.selectedText", "focusedElement", "focused.selectedText"}, "focused", 0},
        {"focused element with an empty selection", false, {E::noValue, {}}, E::none, {E::none, ""}, {}, "x",
         {"applicationElement(4242)", "app.selectedText", "focusedElement", "focused.selectedText"}, std::nullopt, 0},
        {"no focused element", false, {E::failure, {}}, E::noValue, {}, {}, "x",
         {"applicationElement(4242)", "app.selectedText", "focusedElement"}, std::nullopt, 0},
        {"a range without its text: no copy", false, {E::attributeUnsupported, {}}, E::none,
         {E::attributeUnsupported, {}}, {E::none, someRange}, "x",
         {"applicationElement(4242)", "app.selectedText", "focusedElement", "focused.selectedText",
          "focused.selectedTextRange"},
         std::nullopt, 0},
        {"no range: the copy chord", false, {E::attributeUnsupported, {}}, E::none, {E::attributeUnsupported, {}},
         {E::attributeUnsupported, {}}, "copied text",
         {"applicationElement(4242)", "app.selectedText", "focusedElement", "focused.selectedText",
          "focused.selectedTextRange", "copySelectedText"},
         "copied text", 0},
        {"the copy chord copies nothing", false, {E::attributeUnsupported, {}}, E::none, {E::failure, {}},
         {E::noValue, {}}, std::nullopt,
         {"applicationElement(4242)", "app.selectedText", "focusedElement", "focused.selectedText",
          "focused.selectedTextRange", "copySelectedText"},
         std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ax.log.clear();
        windows.alerts.clear();
        ax.appCannotBeMade = c.appCannotBeMade;
        ax.app->text = c.app;
        ax.focusedError = c.focusedError;
        ax.focused->text = c.focused;
        ax.focused->range = c.range;
        copier.copied = c.copied;

        drag({100, 100}, {300, 300});
        EXPECT_EQ(ax.log, c.log);
        EXPECT_EQ(monitor->hasActivePanel(), c.shown.has_value());
        if (c.shown) {
            ASSERT_TRUE(monitor->actionView());
            EXPECT_EQ(monitor->actionView()->selectedText(), *c.shown);
            EXPECT_TRUE(shownHost());
        } else {
            EXPECT_FALSE(shownHost());
        }
        ASSERT_EQ(windows.alerts.size(), c.alerts);
        if (c.alerts) {
            EXPECT_EQ(windows.alerts[0].style, AlertStyle::critical);
            EXPECT_EQ(windows.alerts[0].message, "需要辅助功能权限");
            EXPECT_EQ(windows.alerts[0].buttons, (std::vector<std::string>{"打开设置", "取消"}));
        }
        mouse.press({10, 10});
        mouse.release({10, 10});
        fp.loop.runPending();
    }
}

TEST_F(SelectionMonitor, PermissionAlertOpensTheSettingsOnlyWithItsFirstButton) {
    fp.settings.set("accessibility_settings_url", "settings-app:accessibility");
    monitor = MouseSelectionMonitor::create(fp.services());
    monitor->startMonitoring();
    ax.appCannotBeMade = true;
    windows.alertAnswer = 1;
    drag({100, 100}, {300, 300});
    EXPECT_TRUE(workspace.opened.empty());
    windows.alertAnswer = 0;
    drag({100, 100}, {300, 300});
    ASSERT_EQ(workspace.opened.size(), 1u);
    EXPECT_EQ(workspace.opened[0], "settings-app:accessibility");
    EXPECT_EQ(windows.alerts.size(), 2u) << "one alert per release";
}

TEST_F(SelectionMonitor, AlertOfTheShippedSettingsOpensTheAccessibilitySettingsOfThePermissionsPage) {
    // What the permissions page's accessibility row opens.
    PermissionsTools::openAccessibility();
    const std::vector<std::string> permissionsPage = workspace.panels;
    ASSERT_FALSE(permissionsPage.empty());
    workspace.panels.clear();

    ax.appCannotBeMade = true;
    windows.alertAnswer = 1;  // "取消"
    drag({100, 100}, {300, 300});
    ASSERT_EQ(windows.alerts.size(), 1u);
    EXPECT_TRUE(workspace.panels.empty());
    windows.alertAnswer = 0;  // "打开设置"
    drag({100, 100}, {300, 300});
    ASSERT_EQ(windows.alerts.size(), 2u);
    EXPECT_EQ(workspace.panels, permissionsPage);
    EXPECT_TRUE(workspace.opened.empty());
}

TEST_F(SelectionMonitor, NoFrontWindowHasNoSelectionToRead) {
    ax.front.reset();  // no active window, or one whose process is not known
    for (int release = 0; release < 3; ++release) {
        SCOPED_TRACE(release);
        drag({100, 100}, {300, 300});
        EXPECT_FALSE(monitor->hasActivePanel());
        EXPECT_FALSE(shownHost());
        EXPECT_TRUE(windows.alerts.empty()) << "no accessibility alert without a front window";
        EXPECT_TRUE(ax.log.empty()) << "nothing is read";
        EXPECT_EQ(copier.copies, 0) << "no copy chord into no window";
    }
    // A window comes to the front: its selection shows again.
    ax.front = FrontApplication{4242, "editor"};
    drag({100, 100}, {300, 300});
    ASSERT_TRUE(shownHost());
    EXPECT_EQ(monitor->actionView()->selectedText(), "selected words");
}

TEST_F(SelectionMonitor, SearchOpensTheAddressAndRemovesThePopup) {
    fp.settings.set("web_search_host", "search.test");
    monitor = MouseSelectionMonitor::create(fp.services());
    monitor->startMonitoring();
    ax.app->text = {E::none, std::string("a&b=c #中文")};
    drag({100, 100}, {300, 300});
    auto host = shownHost();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->click("AI搜索"));
    ASSERT_EQ(workspace.opened.size(), 1u);
    EXPECT_EQ(workspace.opened[0], "https://search.test/s?wd=a%26b%3Dc%20%23%E4%B8%AD%E6%96%87");
    fp.loop.runPending();
    EXPECT_TRUE(host->closed);
    EXPECT_FALSE(monitor->hasActivePanel());
}

TEST_F(SelectionMonitor, CopyWritesTheClipboardAndConfirms) {
    drag({100, 100}, {300, 300});
    auto host = shownHost();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->click("复制"));
    EXPECT_EQ(copier.written, std::vector<std::string>{"selected words"});
    fp.loop.runPending();
    ASSERT_EQ(windows.alerts.size(), 1u);
    EXPECT_EQ(windows.alerts[0].message, "复制成功");
    EXPECT_EQ(windows.alerts[0].buttons, std::vector<std::string>{"确定"});
    EXPECT_TRUE(host->closed);
}

TEST_F(SelectionMonitor, ActionAfterCleanUpDoesNothing) {
    drag({100, 100}, {300, 300});
    auto view = monitor->actionView();
    auto host = shownHost();
    ASSERT_TRUE(view && host);
    auto buttons = host->panel.buttons;
    monitor->cleanUpResources();
    fp.loop.runPending();
    EXPECT_FALSE(monitor->hasActivePanel());
    for (auto& b : buttons) b.action();
    view->aiSearchClicked();
    view->copyClicked();
    EXPECT_TRUE(workspace.opened.empty());
    EXPECT_TRUE(copier.written.empty());
}

TEST_F(SelectionMonitor, SwitchingToAnotherApplicationRemovesThePopup) {
    drag({100, 100}, {300, 300});
    ASSERT_TRUE(shownHost());
    ax.activate(4242);  // the same application again
    fp.loop.runPending();
    EXPECT_TRUE(shownHost());
    ax.activate(77);
    fp.loop.runPending();
    EXPECT_FALSE(shownHost());
    EXPECT_EQ(monitor->lastFrontAppPID(), 77);
    EXPECT_EQ(windows.openWindows(), 0u);
}

TEST_F(SelectionMonitor, HostWindowIsMadeAtTheEndPointAndOrderedFront) {
    drag({100, 100}, {300, 300});
    ASSERT_EQ(windows.made.size(), 1u);
    EXPECT_EQ(windows.made[0]->contentRect, (Rect{{300, 300}, {300, 800}}));
    EXPECT_EQ(windows.made[0]->orderedFront, 1);
    EXPECT_EQ(windows.activations, 1);
    EXPECT_EQ(monitor->tempWindow()->host(), windows.made[0].get());
}

TEST_F(SelectionMonitor, StartingTwiceKeepsOneSetOfMonitorsAndStopRemovesThem) {
    monitor->startMonitoring();
    monitor->startMonitoring();
    EXPECT_EQ(mouse.count(GlobalMouseEvent::leftMouseDown), 1u);
    EXPECT_EQ(mouse.count(GlobalMouseEvent::leftMouseUp), 1u);
    EXPECT_EQ(ax.observers.size(), 1u);

    drag({100, 100}, {300, 300});
    ASSERT_TRUE(shownHost());
    monitor->stopMonitoring();
    fp.loop.runPending();
    EXPECT_TRUE(mouse.monitors.empty());
    EXPECT_TRUE(ax.observers.empty());
    EXPECT_FALSE(shownHost());
    EXPECT_EQ(monitor->lastFrontAppPID(), 0);
    EXPECT_FALSE(monitor->isMonitoring());
}

TEST_F(SelectionMonitor, MonitorGoneBeforeItsTimerAndBlocksIsHarmless) {
    mouse.press({100, 100});
    mouse.release({300, 300});
    monitor.reset();
    EXPECT_TRUE(mouse.monitors.empty()) << "a monitor that goes takes its handlers with it";
    EXPECT_TRUE(ax.observers.empty());
    fp.loop.advance(0.2);
    fp.loop.runPending();
    EXPECT_TRUE(windows.made.empty());
}

TEST(SelectionSearchAddress, TextIsOneQueryValue) {
    const struct {
        const char* text;
        const char* address;
    } cases[] = {
        {"word", "https://h.test/s?wd=word"},
        {"two words", "https://h.test/s?wd=two%20words"},
        {"a&wd=b", "https://h.test/s?wd=a%26wd%3Db"},
        {"1+1?#", "https://h.test/s?wd=1%2B1%3F%23"},
        {"中文", "https://h.test/s?wd=%E4%B8%AD%E6%96%87"},
        {"-._~/%", "https://h.test/s?wd=-._~%2F%25"},
        {"line\nbreak", "https://h.test/s?wd=line%0Abreak"},
    };
    for (const auto& c : cases) EXPECT_EQ(MouseSelectionMonitor::searchAddress("h.test", c.text), c.address);
}

TEST(SelectionMonitorShared, OneInstancePerServices) {
    FakePlatform fp;
    fp.install();
    EXPECT_EQ(&MouseSelectionMonitor::sharedMonitor(), &MouseSelectionMonitor::sharedMonitor());
}

}  // namespace
}  // namespace mc::test

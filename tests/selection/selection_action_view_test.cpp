#include <gtest/gtest.h>

#include "fake_platform.h"
#include "fake_selection.h"
#include "selection/SelectionActionView.h"
#include "selection/TransparentTempWindow.h"

namespace mc::test {
namespace {

// Main screen 1440 x 900 with a 25-point top bar; a second screen to its right whose visible
// frame starts at x = 1440, y = 100; a narrow 150-point screen further right.
const Rect kMainVisible{{0, 0}, {1440, 875}};
const Rect kSecondVisible{{1440, 100}, {1920, 1050}};
const Rect kNarrowVisible{{5000, 0}, {150, 600}};

class SelectionPopup : public testing::Test {
protected:
    SelectionPopup() {
        screens.list = {{Rect{{0, 0}, {1440, 900}}, kMainVisible},
                        {Rect{{1440, 100}, {1920, 1080}}, kSecondVisible},
                        {Rect{{5000, 0}, {150, 600}}, kNarrowVisible}};
        fp.platform.screens = &screens;
        fp.platform.popupWindows = &windows;
    }
    std::optional<ScreenInfo> screenAt(Point p) {
        for (auto& s : screens.list)
            if (s.visibleFrame.contains(p)) return s;
        return std::nullopt;
    }
    // Shows a panel for a selection ending at `p` in a new host window; returns the panel's frame.
    std::optional<Rect> show(Point p, std::optional<Size> panelSize = std::nullopt) {
        auto view = SelectionActionView::initWithSelectedText(fp.platform, "text", p);
        if (!view) return std::nullopt;
        if (panelSize) view->setFrame(Rect{{0, 0}, *panelSize});
        TransparentTempWindow window(windows, Rect{p, {300, 800}}, screenAt(p));
        view->showInWindow(&window);
        return windows.made.back()->panelFrame;
    }

    FakePlatform fp;
    FakeScreens screens;
    FakePopupWindows windows;
};

TEST_F(SelectionPopup, PlacementBesideTheEndPoint) {
    const struct {
        const char* name;
        Point p;
        Rect expected;
    } cases[] = {
        {"middle of the screen: right of the point, centred", {700, 400}, {{710, 380}, {200, 40}}},
        {"within 200 of the right edge: left of the point", {1300, 400}, {{1090, 380}, {200, 40}}},
        {"within 40 of the top: top edge 10 below the point", {700, 850}, {{710, 800}, {200, 40}}},
        {"within 20 of the bottom: bottom edge 10 above the point", {700, 15}, {{710, 25}, {200, 40}}},
        {"top-right corner", {1430, 870}, {{1220, 820}, {200, 40}}},
        {"bottom-left corner", {0, 0}, {{10, 10}, {200, 40}}},
        {"second screen, right edge", {3350, 600}, {{3140, 580}, {200, 40}}},
        {"second screen, bottom edge", {1442, 105}, {{1452, 115}, {200, 40}}},
        {"frame narrower than 210: left edge 5 inside", {5100, 300}, {{5005, 280}, {200, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(c.p), c.expected);
    }
}

TEST_F(SelectionPopup, PanelOfZeroSizeIsPlacedAtItsDefaultSize) {
    EXPECT_EQ(show({700, 400}, Size{0, 40}), (Rect{{710, 380}, {200, 40}}));
    EXPECT_EQ(show({700, 400}, Size{200, 0}), (Rect{{710, 380}, {200, 40}}));
    EXPECT_EQ(show({700, 400}, Size{120, 30}), (Rect{{710, 385}, {120, 30}}));
}

TEST_F(SelectionPopup, StaysFiveInsideTheVisibleFrameOfTheScreenOfThePoint) {
    for (const Rect& vf : {kMainVisible, kSecondVisible}) {
        for (double fx : {0.0, 0.001, 0.1, 0.5, 0.9, 0.999}) {
            for (double fy : {0.0, 0.001, 0.1, 0.5, 0.9, 0.999}) {
                Point p{vf.minX() + fx * vf.size.width, vf.minY() + fy * vf.size.height};
                SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
                auto frame = show(p);
                ASSERT_TRUE(frame);
                EXPECT_GE(frame->minX(), vf.minX() + 5);
                EXPECT_LE(frame->maxX(), vf.maxX() - 5);
                EXPECT_GE(frame->minY(), vf.minY() + 5);
                EXPECT_LE(frame->maxY(), vf.maxY() - 5);
                // Never over the end point itself.
                EXPECT_FALSE(frame->contains(p));
            }
        }
    }
}

TEST_F(SelectionPopup, MadeOnlyForATextAndAPointInsideAVisibleFrame) {
    EXPECT_EQ(SelectionActionView::initWithSelectedText(fp.platform, std::nullopt, {10, 10}), nullptr);
    EXPECT_EQ(SelectionActionView::initWithSelectedText(fp.platform, "", {10, 10}), nullptr);
    // The top bar of the main screen, the gap below the second screen, right and top edges.
    for (Point outside : {Point{10, 880}, Point{1500, 50}, Point{1440 + 1920, 500}, Point{3000, 1150}, Point{-1, 10}}) {
        SCOPED_TRACE(testing::Message() << outside.x << "," << outside.y);
        EXPECT_EQ(SelectionActionView::initWithSelectedText(fp.platform, "t", outside), nullptr);
    }
    auto view = SelectionActionView::initWithSelectedText(fp.platform, "t", {1440, 100});
    ASSERT_NE(view, nullptr) << "left and bottom edges belong to the frame";
    EXPECT_EQ(view->frame(), (Rect{{0, 0}, {200, 40}}));
    EXPECT_EQ(view->alphaValue(), 0);
    ASSERT_TRUE(view->aiSearchButton() && view->pasteButton());
    EXPECT_EQ(view->aiSearchButton()->title, "AI搜索");
    EXPECT_EQ(view->aiSearchButton()->frame, (Rect{{12, 4}, {80, 32}}));
    EXPECT_EQ(view->pasteButton()->title, "复制");
    EXPECT_EQ(view->pasteButton()->frame, (Rect{{108, 4}, {80, 32}}));
    EXPECT_TRUE(view->constraintsAdded());
    ASSERT_EQ(view->constraints().size(), 11u);
    for (const auto& c : view->constraints()) {
        EXPECT_TRUE(c.holds(*view)) << c.rule;
        EXPECT_EQ(c.priority, 249.f) << c.rule;
    }
    view->setupFlexibleConstraints();
    EXPECT_EQ(view->constraints().size(), 11u) << "made once";
}

TEST_F(SelectionPopup, ButtonsHandTheTextToTheirActionsWhileShown) {
    auto view = SelectionActionView::initWithSelectedText(fp.platform, "选中的文字", {700, 400});
    ASSERT_TRUE(view);
    std::vector<std::string> searched, copied;
    view->setAiSearchBlock([&](const std::string& t) { searched.push_back(t); });
    view->setCopyBlock([&](const std::string& t) { copied.push_back(t); });
    TransparentTempWindow window(windows, Rect{{700, 400}, {300, 800}}, screenAt({700, 400}));
    view->showInWindow(&window);
    EXPECT_EQ(view->alphaValue(), 1);
    EXPECT_EQ(view->superview(), &window);
    auto host = windows.made.back();
    ASSERT_EQ(host->panel.buttons.size(), 2u);
    EXPECT_EQ(host->panel.size, (Size{200, 40}));
    EXPECT_EQ(host->panel.cornerRadius, 6);
    EXPECT_EQ(host->panel.fadeInSeconds, 0.2);
    EXPECT_TRUE(host->click("AI搜索"));
    EXPECT_TRUE(host->click("复制"));
    EXPECT_EQ(searched, std::vector<std::string>{"选中的文字"});
    EXPECT_EQ(copied, std::vector<std::string>{"选中的文字"});

    // Shown again in the same window: placed anew, not added twice.
    view->showInWindow(&window);
    EXPECT_EQ(host->panelFrame, (Rect{{710, 380}, {200, 40}}));

    // A button whose panel went no longer reaches it.
    auto buttons = host->panel.buttons;
    view.reset();
    buttons[0].action();
    EXPECT_EQ(searched.size(), 1u);
}

TEST_F(SelectionPopup, ShowingInAnUnusableWindowDoesNothing) {
    auto view = SelectionActionView::initWithSelectedText(fp.platform, "t", {700, 400});
    ASSERT_TRUE(view);
    view->showInWindow(nullptr);
    TransparentTempWindow offScreen(windows, Rect{{700, 400}, {300, 800}}, std::nullopt);
    view->showInWindow(&offScreen);
    TransparentTempWindow closed(windows, Rect{{700, 400}, {300, 800}}, screenAt({700, 400}));
    closed.close();
    view->showInWindow(&closed);
    for (auto& host : windows.made) EXPECT_FALSE(host->hasPanel());
    EXPECT_EQ(view->superview(), nullptr);
    EXPECT_EQ(view->alphaValue(), 0);
}

TEST(TransparentTempWindow, NeverKeyOrMainAndClosingTakesThePanelOut) {
    FakePopupWindows windows;
    TransparentTempWindow window(windows, Rect{{10, 20}, {300, 800}}, ScreenInfo{});
    ASSERT_EQ(windows.made.size(), 1u);
    EXPECT_EQ(windows.made[0]->contentRect, (Rect{{10, 20}, {300, 800}}));
    EXPECT_FALSE(window.canBecomeKeyWindow());
    EXPECT_FALSE(window.canBecomeMainWindow());
    EXPECT_FALSE(window.isInteractiveEnabled());
    windows.made[0]->showPanel(Rect{{0, 0}, {200, 40}}, PopupPanel{});
    window.orderFrontRegardless();
    EXPECT_EQ(windows.made[0]->orderedFront, 1);
    window.close();
    EXPECT_FALSE(windows.made[0]->hasPanel());
    EXPECT_TRUE(windows.made[0]->closed);
    EXPECT_FALSE(window.hasContentView());
    window.orderFrontRegardless();
    EXPECT_EQ(windows.made[0]->orderedFront, 1);
}

}  // namespace
}  // namespace mc::test

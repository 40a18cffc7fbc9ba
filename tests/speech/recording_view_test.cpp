#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_overlay_window.h"
#include "fake_platform.h"
#include "fake_screens.h"
#include "speech/RecordingView.h"

namespace mc::test {
namespace {

class RecordingViewTest : public testing::Test {
protected:
    RecordingViewTest() {
        screens.list = {{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}};
        fp.platform.overlay = &overlay;
        fp.platform.screens = &screens;
        fp.install();
    }
    // The seams outlive the Services that use them.
    FakeOverlayWindow overlay;
    FakeScreens screens;
    FakePlatform fp;
};

TEST_F(RecordingViewTest, LoadsItsContentOnceOnFirstUseWithWrappingTextAndMakesNoWindowYet) {
    RecordingView& a = RecordingView::shareRecordingView();
    RecordingView& b = RecordingView::shareRecordingView();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(overlay.loadedNames, std::vector<std::string>{"RecordingView"});
    EXPECT_TRUE(overlay.wraps);
    EXPECT_FALSE(overlay.hasWindow());
    EXPECT_TRUE(overlay.calls.empty());
}

TEST_F(RecordingViewTest, EachInstalledServicesHasItsOwnOverlay) {
    RecordingView::shareRecordingView().addTextToView("first");
    FakeOverlayWindow otherOverlay;
    FakePlatform other;
    other.platform.overlay = &otherOverlay;
    other.install();
    EXPECT_EQ(RecordingView::shareRecordingView().getTextFromView(), "");
    EXPECT_EQ(otherOverlay.loadedNames.size(), 1u);
    EXPECT_EQ(overlay.currentText, "first");
}

struct FrameCase {
    std::vector<double> screenWidths;  // first is the main screen
    Size view;
    Rect expected;
};

TEST_F(RecordingViewTest, WindowSitsTwentyPointsInFromTheMainScreensRightEdgeAtViewHeightLessTwenty) {
    const FrameCase cases[] = {
        {{1440}, {400, 120}, {{1020, 100}, {400, 120}}},
        {{1920, 1440}, {300, 80}, {{1600, 60}, {300, 80}}},
        {{1280, 2560}, {400, 120}, {{860, 100}, {400, 120}}},  // the main screen, not the widest
        {{}, {400, 120}, {{-420, 100}, {400, 120}}},           // no screen counts as width 0
    };
    for (const FrameCase& c : cases) {
        FakeOverlayWindow o;
        FakeScreens s;
        FakePlatform p;
        o.viewSize = c.view;
        for (double w : c.screenWidths) s.list.push_back({{{0, 0}, {w, 1000}}, {{0, 0}, {w, 970}}});
        p.platform.overlay = &o;
        p.platform.screens = &s;
        p.install();
        RecordingView::shareRecordingView().showRecordingView();
        EXPECT_EQ(o.frame, c.expected) << "screens " << c.screenWidths.size() << " view " << c.view.width;
    }
}

TEST_F(RecordingViewTest, WindowKeepsItsFrameWhenScreenOrViewChangeLater) {
    RecordingView& view = RecordingView::shareRecordingView();
    view.hiddenRecordingView();
    const Rect made = overlay.frame;
    screens.list = {{{{0, 0}, {3000, 2000}}, {{0, 0}, {3000, 2000}}}};
    overlay.viewSize = {10, 10};
    view.showRecordingView();
    view.hiddenRecordingView();
    view.showRecordingView();
    EXPECT_EQ(overlay.frame, made);
    EXPECT_EQ(overlay.makeWindowCalls, 1);
}

TEST_F(RecordingViewTest, ShowRaisesTheAppWindowFirstThenTheOverlayAndLeavesTheTextAlone) {
    RecordingView& view = RecordingView::shareRecordingView();
    view.addTextToView("so far");
    overlay.placeholder = "old hint";
    view.showRecordingView();
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"orderFrontFirstAppWindow", "makeWindow", "orderFront",
                                                       "placeholder", "contentShown"}));
    EXPECT_EQ(overlay.placeholder, "");
    EXPECT_TRUE(overlay.onScreen);
    EXPECT_FALSE(overlay.contentHidden);
    EXPECT_EQ(view.getTextFromView(), "so far");

    view.showRecordingView();
    EXPECT_EQ(overlay.makeWindowCalls, 1);
    EXPECT_EQ(overlay.windowsMade, 1);
    EXPECT_TRUE(overlay.onScreen);
    EXPECT_EQ(view.getTextFromView(), "so far");
}

TEST_F(RecordingViewTest, HidingBeforeEverShownMakesTheWindowAndLeavesItOffScreen) {
    RecordingView::shareRecordingView().hiddenRecordingView();
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"makeWindow", "contentHidden", "orderOut"}));
    EXPECT_EQ(overlay.windowsMade, 1);
    EXPECT_FALSE(overlay.onScreen);
    EXPECT_TRUE(overlay.contentHidden);
}

TEST_F(RecordingViewTest, CloseButtonHidesButTheTranscriptKeepsUpdating) {
    RecordingView& view = RecordingView::shareRecordingView();
    view.showRecordingView();
    view.addTextToView("hello");
    overlay.calls.clear();
    overlay.clickClose();
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"contentHidden", "orderOut"}));
    EXPECT_FALSE(overlay.onScreen);
    EXPECT_EQ(view.getTextFromView(), "hello");
    view.addTextToView("hello world");
    EXPECT_EQ(view.getTextFromView(), "hello world");
    EXPECT_FALSE(overlay.onScreen);
}

TEST_F(RecordingViewTest, AddTextReplacesTheWholeTranscriptIncludingWithTheEmptyText) {
    RecordingView& view = RecordingView::shareRecordingView();
    for (const char* text : {"一二三", "héllo wörld\nsecond line", ""}) {
        view.addTextToView(text);
        EXPECT_EQ(view.getTextFromView(), text);
        EXPECT_EQ(overlay.currentText, text);
    }
}

TEST(RecordingViewHeadless, WithoutContentTheTranscriptStillWorksAndNothingIsShown) {
    for (bool seam : {false, true}) {
        FakeOverlayWindow overlay;
        FakePlatform fp;
        overlay.loadFails = true;
        if (seam) fp.platform.overlay = &overlay;
        fp.install();
        RecordingView& view = RecordingView::shareRecordingView();
        view.addTextToView("kept");
        view.showRecordingView();
        view.hiddenRecordingView();
        EXPECT_EQ(view.getTextFromView(), "kept");
        EXPECT_EQ(view.recordingWindow(), nullptr);
        EXPECT_TRUE(overlay.calls.empty());
        EXPECT_EQ(overlay.currentText, "");
    }
}

TEST(RecordingViewLifetime, CloseButtonAfterTheOverlayIsGoneDoesNothing) {
    FakeOverlayWindow overlay;
    {
        FakePlatform fp;
        fp.platform.overlay = &overlay;
        fp.install();
        RecordingView::shareRecordingView();
        ASSERT_TRUE(overlay.closeAction);
    }
    EXPECT_FALSE(overlay.closeAction);
    overlay.clickClose();
    EXPECT_TRUE(overlay.calls.empty());
}

}  // namespace
}  // namespace mc::test

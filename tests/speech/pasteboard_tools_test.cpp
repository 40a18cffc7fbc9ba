#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_key_events.h"
#include "fake_pasteboard.h"
#include "fake_platform.h"
#include "speech/PasteboardTools.h"

namespace mc::test {
namespace {

const EventTarget kHid = EventTarget::hid();
const EventTarget kSession = EventTarget::session();
constexpr Modifiers kNone = modifier::NoModifiers;
constexpr Modifiers kCtrl = modifier::Control;
constexpr Modifiers kShiftCtrl = modifier::Shift | modifier::Control;

class PasteboardToolsTest : public testing::Test {
protected:
    PasteboardToolsTest() {
        board.journal = &journal;
        keys.journal = &journal;
        fp.platform.pasteboard = &board;
        fp.platform.keyEvents = &keys;
        fp.install();
    }
    std::vector<std::string> journal;
    FakePasteboard board;
    FakeKeyEvents keys;
    FakePlatform fp;
};

struct SequenceCase {
    const char* name;
    std::function<void()> operation;
    std::vector<KeyEvent> expected;
};

TEST_F(PasteboardToolsTest, EachKeyOperationPostsExactlyItsEvents) {
    const std::vector<KeyEvent> undo = {{"Control_L", true, kNone, kHid},
                                        {"z", true, kCtrl, kHid},
                                        {"z", false, kNone, kHid},
                                        {"Control_L", false, kNone, kHid}};
    std::vector<KeyEvent> undoThrice;
    for (int i = 0; i < 3; ++i) undoThrice.insert(undoThrice.end(), undo.begin(), undo.end());
    const SequenceCase cases[] = {
        {"paste", PasteboardTools::pasteCurrent,
         {{"Control_L", true, kNone, kHid},
          {"v", true, kCtrl, kHid},
          {"v", false, kCtrl, kHid},
          {"Control_L", false, kNone, kHid}}},
        {"keypad enter, not Return", PasteboardTools::enterCurrent,
         {{"KP_Enter", true, kNone, kHid}, {"KP_Enter", false, kNone, kHid}}},
        {"delete", PasteboardTools::backDelCurrent,
         {{"BackSpace", true, kNone, kHid}, {"BackSpace", false, kNone, kHid}}},
        {"screenshot chord to the session level", PasteboardTools::savePng,
         {{"KP_5", true, kShiftCtrl, kSession}, {"KP_5", false, kShiftCtrl, kSession}}},
        {"single undo", PasteboardTools::sendSingleUndo, undo},
        {"undo all", PasteboardTools::undoAllActions, undoThrice},
        {"test3 to the named application", [] { PasteboardTools().test3(); },
         {{"v", true, kNone, EventTarget::toApplication("文本编辑")},
          {"v", false, kNone, EventTarget::toApplication("文本编辑")}}},
        {"test posts nothing", [] { PasteboardTools().test(); }, {}},
        {"test2 posts nothing", [] { PasteboardTools().test2(); }, {}},
    };
    for (const SequenceCase& c : cases) {
        keys.events.clear();
        c.operation();
        EXPECT_EQ(keys.events, c.expected) << c.name;
    }
    EXPECT_TRUE(board.text == std::nullopt) << "no key operation touches the clipboard";
}

TEST_F(PasteboardToolsTest, UndoPausesAHundredFiftyMillisecondsAfterEachPress) {
    PasteboardTools::undoAllActions();
    ASSERT_EQ(keys.events.size(), 12u);
    EXPECT_EQ(keys.pauses, (std::vector<FakeKeyEvents::Pause>{{4, 0.15}, {8, 0.15}, {12, 0.15}}));
    keys.pauses.clear();
    PasteboardTools::pasteCurrent();
    PasteboardTools::enterCurrent();
    PasteboardTools::savePng();
    EXPECT_TRUE(keys.pauses.empty());
}

TEST_F(PasteboardToolsTest, ScreenshotChordComesFromTheSetting) {
    struct Case {
        const char* setting;
        KeyEvent down;
    };
    const Case cases[] = {
        {"Print", {"Print", true, kNone, kSession}},
        {"shift+Print", {"Print", true, modifier::Shift, kSession}},
        {"Ctrl+Alt+Super+s", {"s", true, kCtrl | modifier::Alt | modifier::Super, kSession}},
        {"Hyper+x", {"KP_5", true, kShiftCtrl, kSession}},  // not a chord: the shipped one
        {"", {"KP_5", true, kShiftCtrl, kSession}},
    };
    for (const Case& c : cases) {
        fp.settings.set("screenshot_shortcut", c.setting);
        fp.install();
        keys.events.clear();
        PasteboardTools::savePng();
        KeyEvent up = c.down;
        up.down = false;
        EXPECT_EQ(keys.events, (std::vector<KeyEvent>{c.down, up})) << c.setting;
    }
}

TEST_F(PasteboardToolsTest, TypingClearsWritesThenPastesAtOnceAndLeavesTheTextOnTheClipboard) {
    board.text = "what the user had copied";
    PasteboardTools::writeToOtherApp("héllo wörld");
    EXPECT_EQ(journal, (std::vector<std::string>{"clear", "write:héllo wörld", "key:Control_L down", "key:v down",
                                                 "key:v up", "key:Control_L up"}));
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), "héllo wörld");

    journal.clear();
    PasteboardTools::writeToOtherApp("second");
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), "second");
    EXPECT_EQ(journal.size(), 6u);
}

TEST_F(PasteboardToolsTest, TypingTheEmptyTextStillClearsAndPastes) {
    board.text = "before";
    PasteboardTools::writeToOtherApp("");
    EXPECT_EQ(board.text, "");
    EXPECT_EQ(journal, (std::vector<std::string>{"clear", "write:", "key:Control_L down", "key:v down", "key:v up",
                                                 "key:Control_L up"}));
}

TEST_F(PasteboardToolsTest, NoPasteWhenTheClipboardCouldNotBeTaken) {
    board.writeSucceeds = false;
    PasteboardTools::writeToOtherApp("dictated");
    EXPECT_TRUE(keys.events.empty()) << "a paste now would type stale clipboard contents";
    EXPECT_EQ(journal, (std::vector<std::string>{"clear", "write:dictated"}));
}

TEST_F(PasteboardToolsTest, WriteToPasteboardPostsNoKeysAndReadReportsAnEmptyClipboard) {
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), std::nullopt);
    PasteboardTools::writeToPasteboard("x");
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), "x");
    EXPECT_EQ(journal, (std::vector<std::string>{"clear", "write:x"}));
    board.clearContents();
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), std::nullopt);
}

TEST_F(PasteboardToolsTest, SavePngImageWritesThroughThePlatform) {
    Image img{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    PasteboardTools::savePNGImage(img, "/tmp/out.png");
    ASSERT_EQ(board.savedFiles.count("/tmp/out.png"), 1u);
    EXPECT_EQ(board.savedFiles["/tmp/out.png"], img);
}

TEST(PasteboardToolsWithoutSeams, EveryOperationIsANoOp) {
    FakePlatform fp;
    fp.install();
    PasteboardTools::writeToOtherApp("x");
    PasteboardTools::undoAllActions();
    PasteboardTools::savePng();
    PasteboardTools::savePNGImage(Image{}, "/nonexistent/x.png");
    PasteboardTools().test3();
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), std::nullopt);
}

}  // namespace
}  // namespace mc::test

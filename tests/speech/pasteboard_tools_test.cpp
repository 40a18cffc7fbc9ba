#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_key_events.h"
#include "fake_log.h"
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
    board.serve();  // the front program reads its paste
    fp.loop.runPending();
    journal.clear();
    PasteboardTools::writeToOtherApp("second");
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), "second");
    EXPECT_EQ(journal.size(), 6u);
}

// Texts typed while the front program has not read the previous paste wait for it, in order;
// the call never waits. What ends the wait: the program's request for the clipboard's content
// (served), or the deadline when nobody reads it (with a debug line that holds no text).
TEST_F(PasteboardToolsTest, ATextWaitsUntilThePreviousPasteWasReadOrItsDeadline) {
    auto typed = [](const std::string& text) {
        return std::vector<std::string>{"clear", "write:" + text, "key:Control_L down", "key:v down", "key:v up",
                                        "key:Control_L up"};
    };
    // The journal without the requests of the front program.
    auto done = [&] {
        std::vector<std::string> out;
        for (const auto& e : journal)
            if (e != "served") out.push_back(e);
        return out;
    };
    struct Case {
        const char* name;
        double readsAfter;  // seconds after its paste chord the front program reads; < 0: never
        double waited;      // seconds until the next text goes on
        size_t debugLines;
    };
    const std::vector<Case> cases = {
        {"the front program reads at once", 0.0, 0.0, 0},
        {"a busy program reads 0.3 s late", 0.3, 0.3, 0},
        {"nobody reads", -1, PasteboardTools::kPasteDeadline, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        fp.install();  // a fresh typing queue
        journal.clear();
        const double start = fp.loop.now();
        PasteboardTools::writeToOtherApp("dictated-1");
        PasteboardTools::writeToOtherApp("dictated-2");
        PasteboardTools::writeToOtherApp("dictated-3");
        EXPECT_EQ(done(), typed("dictated-1")) << "a later text replaced the clipboard before the first was read";
        journal.clear();
        bool read = false;
        while (done().empty() && fp.loop.now() - start < 5.0) {
            if (!read && c.readsAfter >= 0 && fp.loop.now() - start >= c.readsAfter - 1e-9) {
                board.serve();
                read = true;
            }
            fp.loop.runPending();
            if (done().empty()) fp.loop.advance(0.05);
        }
        EXPECT_NEAR(fp.loop.now() - start, c.waited, 0.051);
        EXPECT_EQ(done(), typed("dictated-2"));
        journal.clear();
        fp.loop.advance(0.5);
        EXPECT_TRUE(done().empty()) << "the third text went on before the second was read";
        board.serve();
        fp.loop.runPending();
        EXPECT_EQ(done(), typed("dictated-3"));
        EXPECT_EQ(board.text, "dictated-3");
        EXPECT_EQ(log.count(log::Level::Debug, "did not read the pasted text within 1.0 s"), c.debugLines);
        for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("dictated"), std::string::npos) << line.second;
    }
}

// A request for the clipboard while no paste waits (a clipboard manager, or a program reading
// it between dictations) counts for nothing: the next text still waits for its own paste.
TEST_F(PasteboardToolsTest, ARequestWhileNoPasteWaitsEndsNoLaterWait) {
    PasteboardTools::writeToOtherApp("one");
    board.serve();
    fp.loop.runPending();
    board.serve();
    fp.loop.runPending();
    PasteboardTools::writeToOtherApp("two");
    journal.clear();
    PasteboardTools::writeToOtherApp("three");
    fp.loop.runPending();
    EXPECT_TRUE(journal.empty()) << "three went on before two was read";
    EXPECT_EQ(board.text, "two");
    board.serve();
    fp.loop.runPending();
    EXPECT_EQ(board.text, "three");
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

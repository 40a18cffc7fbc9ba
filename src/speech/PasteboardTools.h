#pragma once
// How the application acts on the front application: it types text by putting it on the
// clipboard and posting the paste chord, and it posts single synthetic keys for the mouse's
// mode key and screenshot key.
//
// Keys on this desktop: the Command modifier is Control (Control_L), keypad Enter is
// KP_Enter, Delete is BackSpace, and the screenshot chord is the setting
// "screenshot_shortcut" (shipped as Shift+Control+KP_5). Every key goes to the input device
// level (whatever has the focus) except the screenshot chord, which goes to the session level.
//
// Class operations only, on the seams of the installed Services; each does nothing when its
// seam is missing. Main thread.

#include <optional>
#include <string>

#include "platform/pasteboard.h"
#include "speech/IPasteboardTools.h"

namespace mc {

class PasteboardTools {
public:
    // Clears the clipboard, then puts the one text on it.
    static void writeToPasteboard(const std::string& object);
    // The clipboard's text, or nothing when it holds none.
    static std::optional<std::string> readFromPasteboard();
    // Types `text` into the front application: clipboard, then the paste chord at once. The
    // previous clipboard contents are not restored. When the clipboard could not be taken no
    // paste is posted (it would type whatever the clipboard held before). A text typed while
    // the front program has not yet read the previous paste waits, in order, until it has (its
    // request for the clipboard's content was served) or kPasteDeadline has passed; the call
    // itself never waits.
    static void writeToOtherApp(const std::string& text);
    // Command-V: Command down, V down, V up, Command up; Command is set on the V events only.
    static void pasteCurrent();
    // Keypad Enter down and up.
    static void enterCurrent();
    // Delete (backspace) down and up.
    static void backDelCurrent();
    // The screenshot chord, down and up, its modifiers on both, to the session level.
    static void savePng();
    // Command-Z (Command only on the Z press), then blocks the calling thread for 150 ms.
    static void sendSingleUndo();
    // sendSingleUndo three times.
    static void undoAllActions();
    // Writes `image` as a PNG file at `withPath`; does nothing when it cannot be written.
    static void savePNGImage(const Image& image, const std::string& withPath);

    // Posts V down and up (no modifiers) to the running application named "文本编辑", and to
    // nothing when no such application runs.
    void test3();
    // Through the accessibility interface: gives the element that has the keyboard focus the
    // focus, sets its text value to "Hi!" and confirms it (as Enter would). Nothing when no
    // element has the focus; a step the element refuses is skipped.
    void test();
    // The script runner it would start does not exist here: does nothing.
    void test2();

    // The key names and timings above, for whoever needs to match them.
    static constexpr const char* kCommandKey = "Control_L";
    static constexpr const char* kVKey = "v";
    static constexpr const char* kZKey = "z";
    static constexpr const char* kEnterKey = "KP_Enter";
    static constexpr const char* kDeleteKey = "BackSpace";
    static constexpr const char* kDefaultScreenshotShortcut = "Shift+Control+KP_5";
    static constexpr const char* kTest3Application = "文本编辑";
    static constexpr const char* kTestValue = "Hi!";
    static constexpr double kUndoPause = 0.15;
    static constexpr double kPasteDeadline = 1.0;

    // The typing the session controller drives, done by the class operations above (an object,
    // since the controller is given its collaborators).
    class Typing final : public IPasteboardTools {
    public:
        void writeToOtherApp(const std::string& text) override { PasteboardTools::writeToOtherApp(text); }
        void enterCurrent() override { PasteboardTools::enterCurrent(); }
        void backDelCurrent() override { PasteboardTools::backDelCurrent(); }
        void savePng() override { PasteboardTools::savePng(); }
    };
};

}  // namespace mc

#pragma once
// What the session controller asks of text insertion and synthetic keys. Main thread only.

#include <string>

namespace mc {

class IPasteboardTools {
public:
    virtual ~IPasteboardTools() = default;
    // Puts the text on the clipboard and pastes it into the front application.
    virtual void writeToOtherApp(const std::string& text) = 0;
    // Keypad Enter, down and up.
    virtual void enterCurrent() = 0;
    // Delete, down and up.
    virtual void backDelCurrent() = 0;
    // The screenshot shortcut of the mouse's screenshot key.
    virtual void savePng() = 0;
};

}  // namespace mc

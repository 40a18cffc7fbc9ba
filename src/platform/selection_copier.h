#pragma once
// The copy fallback of the selection assistant: the copy chord sent to the front application and
// the clipboard read back, and writing a text to the clipboard.

#include <optional>
#include <string>

namespace mc {

class SelectionCopier {
public:
    virtual ~SelectionCopier() = default;
    // Presses the copy chord (Control held, C pressed and released) in the front application and
    // returns the text it put on the clipboard; none when the clipboard did not change (nothing
    // was copied) or holds no text. Blocks the calling thread for up to a few tenths of a second.
    virtual std::optional<std::string> copySelectedText() = 0;
    // Replaces the clipboard's contents with `text`.
    virtual void writeText(const std::string& text) = 0;
};

}  // namespace mc

#pragma once
// What the session controller asks of the dictation overlay, which shows the current
// dictation's transcript (the dictation's own record keeps the text it types). Main thread only.

#include <string>

namespace mc {

class IRecordingView {
public:
    virtual ~IRecordingView() = default;
    virtual void showRecordingView() = 0;
    virtual void hiddenRecordingView() = 0;
    // Replaces the whole text shown.
    virtual void addTextToView(const std::string& text) = 0;
    // The text shown; the empty text when it shows none.
    virtual std::string getTextFromView() const = 0;
};

}  // namespace mc

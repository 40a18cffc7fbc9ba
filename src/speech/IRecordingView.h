#pragma once
// What the session controller asks of the dictation overlay, which holds the transcript of
// record. Main thread only.

#include <string>

namespace mc {

class IRecordingView {
public:
    virtual ~IRecordingView() = default;
    virtual void showRecordingView() = 0;
    virtual void hiddenRecordingView() = 0;
    // Replaces the whole transcript text.
    virtual void addTextToView(const std::string& text) = 0;
    // The current transcript text; the empty text when it holds none.
    virtual std::string getTextFromView() const = 0;
};

}  // namespace mc

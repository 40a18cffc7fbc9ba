#pragma once
// The dictation overlay: a small floating window near the bottom-right corner of the main
// screen that shows the growing transcript: the session controller writes the current
// dictation's text into it (the text typed comes from the dictation's own transcript,
// DictationTranscript, not from here).
//
// One instance per process (shareRecordingView), made on first use and kept for the life of
// the installed Services. Main thread only.

#include <optional>
#include <string>

#include "platform/geometry.h"

namespace mc {

class MainLoop;
class OverlayWindow;
class Screens;
class Services;

class RecordingView {
public:
    // `overlay` null: no window is ever shown and the text lives in this object only, so it
    // still reads back without a display. `screens` null counts as no
    // screen. `mainLoop`, when given, is used to check that every call comes on the main
    // thread (debug builds).
    RecordingView(OverlayWindow* overlay, Screens* screens, MainLoop* mainLoop = nullptr);
    ~RecordingView();
    RecordingView(const RecordingView&) = delete;
    RecordingView& operator=(const RecordingView&) = delete;

    // The overlay of the installed Services; its content is built from the interface
    // description "RecordingView" on first use.
    static RecordingView& shareRecordingView();
    // The overlay of `services`.
    static RecordingView& shareRecordingView(Services& services);

    // The overlay's window, made on first use at the place computed from the main screen's
    // width and the content's size; its place and size stay as made. Null when there is no
    // content to show.
    OverlayWindow* recordingWindow();

    // Brings the application's first window forward, then the overlay with it (never
    // focused), clears the placeholder and shows the content. The text is left as it is.
    void showRecordingView();
    // Hides the content, then takes the window off screen (making it first if needed).
    void hiddenRecordingView();
    // Replaces the whole transcript with `text`.
    void addTextToView(const std::string& text);
    // The transcript (the empty text when there is none).
    std::string getTextFromView() const;
    // The close button's action: hides the overlay; the text and the dictation go on.
    void closeAction(const void* sender = nullptr);

    // The frame the window is made at, for a main screen of width `screenWidth` (0 when there
    // is no screen) and a content of size `view`, in bottom-left-origin coordinates.
    static Rect windowFrame(double screenWidth, Size view);

private:
    void checkThread() const;

    OverlayWindow* overlay_;
    Screens* screens_;
    [[maybe_unused]] MainLoop* mainLoop_;  // read by the debug builds' thread check only
    std::optional<Size> viewSize_;
    std::string detachedText_;  // the transcript when there is no content to hold it
};

}  // namespace mc

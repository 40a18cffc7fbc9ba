#pragma once
// The dictation overlay's window and content: a small borderless window above the other
// windows that never takes the keyboard focus (so a paste that follows lands in the
// application the user was typing into), holding a wrapping, read-only text field and a
// close button.
//
// The content is made first, from the interface description of its name; the window is made
// later, at a frame given in the bottom-left-origin coordinates of geometry.h. Main thread
// only.

#include <functional>
#include <optional>
#include <string>

#include "platform/geometry.h"

namespace mc {

class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;

    // Builds the content from the interface description `name` and returns its size, or
    // nothing when it could not be built. Later calls return the size of the content already
    // built.
    virtual std::optional<Size> loadView(const std::string& name) = 0;
    // Whether the text field wraps long text onto further lines (instead of truncating it).
    virtual void setTextWraps(bool wraps) = 0;
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
    // The text shown greyed while the field is empty.
    virtual void setPlaceholder(const std::string& text) = 0;
    // What the close button does.
    virtual void setCloseAction(std::function<void()> action) = 0;

    // Makes the window at `frame` with the content as its content, the content hidden and
    // the window not yet on screen. Does nothing when the window exists.
    virtual void makeWindow(const Rect& frame) = 0;
    virtual bool hasWindow() const = 0;
    virtual void setContentHidden(bool hidden) = 0;
    // Puts the window on screen above the other windows, without focusing it.
    virtual void orderFront() = 0;
    // Takes the window off screen.
    virtual void orderOut() = 0;
    // Brings the application's first other window on screen to the front, without focusing
    // it; does nothing when there is none.
    virtual void orderFrontFirstAppWindow() = 0;
};

}  // namespace mc

#pragma once
#include <map>
#include <set>

#include "platform/key_events.h"

typedef struct _XDisplay Display;

namespace mc {

// Key events on X11. Events for the input-device and session levels go through the XTest
// extension and reach the window that has the keyboard focus, as typed keys do; events for a
// named application are sent with XSendEvent to the first top-level window whose WM_CLASS
// class (or instance) is that name. Modifiers an event asks for that are not already held
// (by this object's own presses) are pressed just before it and released just after. A key
// name that no key of the current keyboard map gives with those modifiers, under the keyboard's
// NumLock state (KP_5 with Shift while NumLock is on), is bound to a spare key code for as long
// as this object lives. Uses its own display connection. Main thread.
class XTestKeyEvents final : public KeyEvents {
public:
    // `displayName` null: $DISPLAY.
    explicit XTestKeyEvents(const char* displayName = nullptr);
    ~XTestKeyEvents() override;
    XTestKeyEvents(const XTestKeyEvents&) = delete;
    XTestKeyEvents& operator=(const XTestKeyEvents&) = delete;

    // False when the display could not be opened or has no XTest: every post is dropped.
    bool isAvailable() const { return display_ != nullptr; }

    void post(const KeyEvent& event) override;
    void pause(double seconds) override;

private:
    struct Code {
        unsigned keycode = 0;
        bool needsShift = false;
    };
    // The key code that gives `keysym` with `modifiers` held under the keyboard's NumLock
    // state (adding Shift where that is what reaches it), binding a spare key code when no key
    // does.
    Code codeFor(unsigned long keysym, Modifiers modifiers);
    // The real modifier of NumLock when it is locked on, else 0.
    unsigned numLockState() const;
    void fakeKey(unsigned keycode, bool down);
    void sendToApplication(const KeyEvent& event, const Code& code);
    Modifiers heldModifiers() const;

    Display* display_ = nullptr;
    std::set<unsigned long> heldKeysyms_;
    std::map<unsigned long, unsigned> spareCodes_;
};

}  // namespace mc

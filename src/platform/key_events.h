#pragma once
// Synthetic key events posted to the desktop, as if typed on the keyboard.
//
// An event names its key by the desktop's key name (the X keysym name: "Control_L", "v",
// "KP_Enter", "BackSpace", "KP_5", "Print"), whether it is a press or a release, the
// modifiers the receiving application should see held while it is delivered, and where it
// goes. Events are posted one at a time, in call order, without delay between them.

#include <cstdint>
#include <string>

namespace mc {

using Modifiers = uint32_t;
namespace modifier {
inline constexpr Modifiers NoModifiers = 0;
inline constexpr Modifiers Shift = 1u << 0;
inline constexpr Modifiers Control = 1u << 2;
inline constexpr Modifiers Alt = 1u << 3;
inline constexpr Modifiers Super = 1u << 6;
}  // namespace modifier

struct EventTarget {
    enum class Kind {
        // The input device level: the event reaches whatever has the keyboard focus.
        Hid,
        // The login session's level; on X11 the same path as Hid.
        Session,
        // One running application, named by `application` (on X11 its WM_CLASS class), whether
        // or not it has the focus.
        Application,
    };
    Kind kind = Kind::Hid;
    std::string application;

    static EventTarget hid() { return {Kind::Hid, {}}; }
    static EventTarget session() { return {Kind::Session, {}}; }
    static EventTarget toApplication(std::string name) { return {Kind::Application, std::move(name)}; }
    bool operator==(const EventTarget&) const = default;
};

struct KeyEvent {
    std::string key;
    bool down = true;
    Modifiers modifiers = modifier::NoModifiers;
    EventTarget target;
    bool operator==(const KeyEvent&) const = default;
};

class KeyEvents {
public:
    virtual ~KeyEvents() = default;
    // Posts one event. An unknown key name or a target that does not exist drops the event.
    virtual void post(const KeyEvent& event) = 0;
    // Blocks the calling thread for `seconds` after the events posted so far went out.
    virtual void pause(double seconds) = 0;
};

// Parses a key chord written as modifiers and a key name joined by '+', such as
// "Shift+Control+KP_5" or "Print". Modifier names: Shift, Control (or Ctrl), Alt, Super;
// case-insensitive. False (and `key`, `modifiers` untouched) when the text is not a chord.
bool parseKeyChord(const std::string& text, std::string& key, Modifiers& modifiers);

}  // namespace mc

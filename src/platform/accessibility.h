#pragma once
// The desktop's accessibility interface: which application is in front, that application's
// accessible, the focused element, an element's selected text and selection range, and writing to
// an element (its focus, its text value, its confirm action). On Linux: the front application from
// the window manager's active window, the elements from AT-SPI.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mc {

enum class AccessibilityError {
    none,
    cannotComplete,        // the accessibility service did not answer (not running, not enabled)
    attributeUnsupported,  // the element does not offer what was asked
    noValue,               // it offers it, without a value at the moment
    failure,               // any other failure
};

template <class T>
struct AccessibilityResult {
    AccessibilityError error = AccessibilityError::failure;
    std::optional<T> value;
    bool ok() const { return error == AccessibilityError::none; }
};

struct TextRange {
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const TextRange&) const = default;
};

class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
    // The text of the element's (first) selection; an empty text when nothing is selected.
    virtual AccessibilityResult<std::string> selectedText() = 0;
    // The element's (first) selection range in characters.
    virtual AccessibilityResult<TextRange> selectedTextRange() = 0;

    // Writing to the element; each answers none when done. An element that does not offer the
    // operation answers attributeUnsupported.
    // Gives the element the keyboard focus (only giving it can be asked for).
    virtual AccessibilityError setFocused(bool focused) {
        (void)focused;
        return AccessibilityError::attributeUnsupported;
    }
    // Replaces the element's whole text value.
    virtual AccessibilityError setValue(const std::string& value) {
        (void)value;
        return AccessibilityError::attributeUnsupported;
    }
    // Confirms the element's value, as pressing Enter in a text entry does.
    virtual AccessibilityError confirm() { return AccessibilityError::attributeUnsupported; }
};

struct FrontApplication {
    int32_t processIdentifier = 0;
    std::string name;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The application of the active window; none when no window is active or the active
    // window's process is not known.
    virtual std::optional<FrontApplication> frontmostApplication() = 0;
    // The accessible of the application with this process id; null when it cannot be made.
    virtual std::shared_ptr<AccessibilityElement> applicationElement(int32_t processIdentifier) = 0;
    // The element that has the keyboard focus, desktop-wide.
    virtual AccessibilityResult<std::shared_ptr<AccessibilityElement>> focusedElement() = 0;

    // Calls `handler` on the main thread with the process id of each newly activated application.
    using ActivationHandler = std::function<void(int32_t processIdentifier)>;
    virtual uint64_t addActivationObserver(ActivationHandler handler) = 0;
    virtual void removeActivationObserver(uint64_t token) = 0;
};

}  // namespace mc

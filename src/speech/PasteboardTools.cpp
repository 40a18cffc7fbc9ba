#include "speech/PasteboardTools.h"

#include <cassert>

#include "platform/accessibility.h"
#include "platform/key_events.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace mc {

namespace {

void checkThread() {
    [[maybe_unused]] MainLoop* loop = Services::installed().platform().mainLoop;
    assert(!loop || loop->isMainThread());
}
Pasteboard* pasteboard() {
    checkThread();
    return Services::installed().platform().pasteboard;
}
KeyEvents* keyEvents() {
    checkThread();
    return Services::installed().platform().keyEvents;
}

constexpr Modifiers kCommand = modifier::Control;

void postAll(std::initializer_list<KeyEvent> events) {
    KeyEvents* keys = keyEvents();
    if (!keys) return;
    for (const KeyEvent& e : events) keys->post(e);
}

}  // namespace

void PasteboardTools::writeToPasteboard(const std::string& object) {
    Pasteboard* board = pasteboard();
    if (!board) return;
    board->clearContents();
    board->writeText(object);
}

std::optional<std::string> PasteboardTools::readFromPasteboard() {
    Pasteboard* board = pasteboard();
    return board ? board->readText() : std::nullopt;
}

void PasteboardTools::writeToOtherApp(const std::string& text) {
    Pasteboard* board = pasteboard();
    if (!board) return;
    board->clearContents();
    if (!board->writeText(text)) return;
    pasteCurrent();
}

void PasteboardTools::pasteCurrent() {
    const EventTarget hid = EventTarget::hid();
    postAll({{kCommandKey, true, modifier::NoModifiers, hid},
             {kVKey, true, kCommand, hid},
             {kVKey, false, kCommand, hid},
             {kCommandKey, false, modifier::NoModifiers, hid}});
}

void PasteboardTools::enterCurrent() {
    postAll({{kEnterKey, true, modifier::NoModifiers, EventTarget::hid()},
             {kEnterKey, false, modifier::NoModifiers, EventTarget::hid()}});
}

void PasteboardTools::backDelCurrent() {
    postAll({{kDeleteKey, true, modifier::NoModifiers, EventTarget::hid()},
             {kDeleteKey, false, modifier::NoModifiers, EventTarget::hid()}});
}

void PasteboardTools::savePng() {
    const std::string configured =
        Services::installed().settings().string("screenshot_shortcut", kDefaultScreenshotShortcut);
    std::string key;
    Modifiers mods = modifier::NoModifiers;
    if (!parseKeyChord(configured, key, mods)) {
        log::warning("screenshot_shortcut \"%s\" is not a key chord; using %s", configured.c_str(),
                     kDefaultScreenshotShortcut);
        parseKeyChord(kDefaultScreenshotShortcut, key, mods);
    }
    postAll({{key, true, mods, EventTarget::session()}, {key, false, mods, EventTarget::session()}});
}

void PasteboardTools::sendSingleUndo() {
    const EventTarget hid = EventTarget::hid();
    postAll({{kCommandKey, true, modifier::NoModifiers, hid},
             {kZKey, true, kCommand, hid},
             {kZKey, false, modifier::NoModifiers, hid},
             {kCommandKey, false, modifier::NoModifiers, hid}});
    if (KeyEvents* keys = keyEvents()) keys->pause(kUndoPause);
}

void PasteboardTools::undoAllActions() {
    for (int i = 0; i < 3; ++i) sendSingleUndo();
}

void PasteboardTools::savePNGImage(const Image& image, const std::string& withPath) {
    if (Pasteboard* board = pasteboard()) board->savePNG(image, withPath);
}

void PasteboardTools::test3() {
    const EventTarget app = EventTarget::toApplication(kTest3Application);
    postAll({{kVKey, true, modifier::NoModifiers, app}, {kVKey, false, modifier::NoModifiers, app}});
}

void PasteboardTools::test() {
    checkThread();
    Accessibility* accessibility = Services::installed().platform().accessibility;
    if (!accessibility) return;
    // The desktop-wide element's focus, value and confirm act on the focused element.
    auto focused = accessibility->focusedElement();
    if (!focused.ok() || !focused.value || !*focused.value) return;
    AccessibilityElement& element = **focused.value;
    element.setFocused(true);
    element.setValue(kTestValue);
    element.confirm();
}

void PasteboardTools::test2() {}

}  // namespace mc

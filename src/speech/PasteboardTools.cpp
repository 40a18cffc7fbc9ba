#include "speech/PasteboardTools.h"

#include <cassert>
#include <deque>
#include <memory>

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

// The texts typed into the front application, one paste at a time. A paste is a request of
// the front program for the clipboard's content, made when it handles the paste chord; a program
// that is busy makes it late. The next text goes on the clipboard only once the previous one was
// served (or after kPasteDeadline, when nobody reads it), so a text typed meanwhile never
// replaces one that is still to be read: it waits here, in order, without holding up the loop.
class TypingQueue : public std::enable_shared_from_this<TypingQueue> {
public:
    explicit TypingQueue(Services& services) : services_(services) {}
    // The pasteboard may be gone first; its handler holds this queue weakly.
    ~TypingQueue() {
        if (deadline_) deadline_->cancel();
    }

    static TypingQueue& of(Services& services) {
        return services.get<TypingQueue>([](Services& s) { return std::make_shared<TypingQueue>(s); });
    }

    void type(const std::string& text) {
        if (awaiting_) {
            waiting_.push_back(text);
            return;
        }
        typeNow(text);
    }

private:
    void typeNow(const std::string& text) {
        Pasteboard* board = pasteboard();
        if (!board) return;
        listen(board);
        board->clearContents();
        if (!board->writeText(text)) {
            // A paste now would type whatever the clipboard held before.
            log::warning("typing: the clipboard could not be taken; a text of %zu bytes is not typed", text.size());
            return;
        }
        const uint64_t paste = ++pastes_;
        std::weak_ptr<TypingQueue> weak = weak_from_this();
        awaiting_ = services_.platform().mainLoop != nullptr;  // without a loop nothing could end the wait
        if (awaiting_)
            deadline_ = services_.mainLoop().schedule(PasteboardTools::kPasteDeadline, false, [weak, paste] {
                auto self = weak.lock();
                if (!self || !self->awaiting_ || self->pastes_ != paste) return;
                log::debug("typing: the front program did not read the pasted text within %.1f s; the next text goes on",
                           PasteboardTools::kPasteDeadline);
                self->taken();
            });
        PasteboardTools::pasteCurrent();
    }

    // The served handler is set once per pasteboard (one per Services); it holds the queue weakly.
    void listen(Pasteboard* board) {
        if (board == board_) return;
        board_ = board;
        std::weak_ptr<TypingQueue> weak = weak_from_this();
        board->setServedHandler([weak] {
            auto self = weak.lock();
            if (!self || !self->awaiting_) return;
            const uint64_t paste = self->pastes_;
            // The clipboard is not replaced while it is serving a request.
            self->services_.mainLoop().post([weak, paste] {
                auto again = weak.lock();
                if (again && again->awaiting_ && again->pastes_ == paste) again->taken();
            });
        });
    }

    // The text pasted last was read, or is no longer waited for: the next one goes on.
    void taken() {
        awaiting_ = false;
        if (deadline_) deadline_->cancel();
        deadline_.reset();
        while (!awaiting_ && !waiting_.empty()) {
            std::string next = std::move(waiting_.front());
            waiting_.pop_front();
            typeNow(next);
        }
    }

    Services& services_;
    Pasteboard* board_ = nullptr;
    std::deque<std::string> waiting_;
    bool awaiting_ = false;
    uint64_t pastes_ = 0;
    std::shared_ptr<Timer> deadline_;
};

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
    if (!pasteboard()) return;
    TypingQueue::of(Services::installed()).type(text);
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

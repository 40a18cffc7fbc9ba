#include "platform/linux/atspi_accessibility.h"

#include <glib-unix.h>

#include <map>

#include <atspi/atspi.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/x11_error_trap.h"
#include "platform/log.h"

namespace mc {

namespace {

// An owned reference to an AT-SPI object.
struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using AccessibleRef = std::unique_ptr<AtspiAccessible, Unref>;

constexpr int kMaxNodes = 20000;  // bound on the walk through one application's tree
constexpr int kMaxDepth = 64;

// Outcome of looking for an application's accessible.
struct AppLookup {
    AccessibilityError error = AccessibilityError::none;
    AccessibleRef app;
};

AppLookup findApplication(int32_t pid) {
    AppLookup result;
    // Other applications need not be accessible: their failures are expected, said at debug level.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) {
        log::debug("AT-SPI: no desktop");
        result.error = AccessibilityError::cannotComplete;
        return result;
    }
    AccessibleRef desktopRef(desktop);
    g_autoptr(GError) error = nullptr;
    gint n = atspi_accessible_get_child_count(desktop, &error);
    if (error) {
        log::debug("AT-SPI: cannot list the applications: %s", error->message);
        result.error = AccessibilityError::cannotComplete;
        return result;
    }
    for (gint i = 0; i < n; ++i) {
        AccessibleRef child(atspi_accessible_get_child_at_index(desktop, i, nullptr));
        if (!child) continue;
        g_autoptr(GError) pidError = nullptr;
        guint childPid = atspi_accessible_get_process_id(child.get(), &pidError);
        if (pidError) {
            log::debug("AT-SPI: an application without a process: %s", pidError->message);
            continue;
        }
        if (static_cast<int32_t>(childPid) == pid) {
            result.app = std::move(child);
            return result;
        }
    }
    result.error = AccessibilityError::attributeUnsupported;  // the application is not accessible
    return result;
}

bool hasState(AtspiAccessible* acc, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(acc);
    if (!set) return false;
    bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

// Depth-first search for the focused accessible below `node`, through showing subtrees only.
AccessibleRef findFocused(AtspiAccessible* node, int depth, int& budget) {
    if (--budget < 0 || depth > kMaxDepth) return nullptr;
    if (depth > 0 && hasState(node, ATSPI_STATE_FOCUSED)) return AccessibleRef(static_cast<AtspiAccessible*>(g_object_ref(node)));
    gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n && budget > 0; ++i) {
        AccessibleRef child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (!child) continue;
        if (depth > 0 && !hasState(child.get(), ATSPI_STATE_SHOWING)) continue;
        if (auto found = findFocused(child.get(), depth + 1, budget)) return found;
    }
    return nullptr;
}

class TextElement final : public AccessibilityElement {
public:
    explicit TextElement(AccessibleRef acc) : acc_(std::move(acc)) {}

    AccessibilityResult<std::string> selectedText() override {
        auto range = selection();
        if (!range.ok()) return {range.error, std::nullopt};
        if (range.value->length == 0) return {AccessibilityError::none, std::string()};
        std::unique_ptr<AtspiText, Unref> text(atspi_accessible_get_text_iface(acc_.get()));
        g_autoptr(GError) error = nullptr;
        g_autofree gchar* chars =
            atspi_text_get_text(text.get(), static_cast<gint>(range.value->location),
                                static_cast<gint>(range.value->location + range.value->length), &error);
        if (error) {
            log::debug("AT-SPI: cannot read the selected text: %s", error->message);
            return {AccessibilityError::failure, std::nullopt};
        }
        std::string value = chars ? chars : "";
        return {AccessibilityError::none, std::move(value)};
    }

    AccessibilityResult<TextRange> selectedTextRange() override { return selection(); }

    AccessibilityError setFocused(bool focused) override {
        if (!focused) return AccessibilityError::attributeUnsupported;  // focus can only be given
        std::unique_ptr<AtspiComponent, Unref> component(atspi_accessible_get_component_iface(acc_.get()));
        if (!component) return AccessibilityError::attributeUnsupported;
        GError* error = nullptr;
        const bool done = atspi_component_grab_focus(component.get(), &error);
        return outcome("give the focus", done, error);
    }

    AccessibilityError setValue(const std::string& value) override {
        std::unique_ptr<AtspiEditableText, Unref> editable(atspi_accessible_get_editable_text_iface(acc_.get()));
        if (!editable) return AccessibilityError::attributeUnsupported;
        GError* error = nullptr;
        const bool done = atspi_editable_text_set_text_contents(editable.get(), value.c_str(), &error);
        return outcome("set the text", done, error);
    }

    // The element's action named "activate" (a text entry's Enter) or "confirm".
    AccessibilityError confirm() override {
        std::unique_ptr<AtspiAction, Unref> action(atspi_accessible_get_action_iface(acc_.get()));
        if (!action) return AccessibilityError::attributeUnsupported;
        GError* error = nullptr;
        const gint n = atspi_action_get_n_actions(action.get(), &error);
        if (error) return outcome("list the actions", false, error);
        for (gint i = 0; i < n; ++i) {
            gchar* name = atspi_action_get_action_name(action.get(), i, nullptr);
            const bool confirms = name && (g_str_equal(name, "activate") || g_str_equal(name, "confirm"));
            g_free(name);
            if (confirms) {
                // The call first: an argument list would not say whether `error` is read before it.
                const bool done = atspi_action_do_action(action.get(), i, &error);
                return outcome("confirm", done, error);
            }
        }
        return AccessibilityError::attributeUnsupported;
    }

private:
    // Takes `error`.
    static AccessibilityError outcome(const char* what, bool done, GError* error) {
        if (error) {
            log::debug("AT-SPI: cannot %s: %s", what, error->message);
            g_error_free(error);
            return AccessibilityError::cannotComplete;
        }
        return done ? AccessibilityError::none : AccessibilityError::failure;
    }

    AccessibilityResult<TextRange> selection() {
        std::unique_ptr<AtspiText, Unref> text(atspi_accessible_get_text_iface(acc_.get()));
        if (!text) return {AccessibilityError::attributeUnsupported, std::nullopt};
        g_autoptr(GError) error = nullptr;
        gint n = atspi_text_get_n_selections(text.get(), &error);
        if (error) {
            log::debug("AT-SPI: cannot count the selections: %s", error->message);
            return {AccessibilityError::cannotComplete, std::nullopt};
        }
        if (n <= 0) {
            // No selection: an empty range at the caret.
            gint caret = atspi_text_get_caret_offset(text.get(), nullptr);
            return {AccessibilityError::none, TextRange{caret < 0 ? 0 : caret, 0}};
        }
        g_autofree AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
        if (error || !range) {
            log::debug("AT-SPI: cannot read the selection: %s", error ? error->message : "no range");
            return {AccessibilityError::failure, std::nullopt};
        }
        TextRange r{range->start_offset, range->end_offset - range->start_offset};
        if (r.length < 0) r = TextRange{r.location + r.length, -r.length};
        return {AccessibilityError::none, r};
    }

    AccessibleRef acc_;
};

// The application's own accessible: reachable or not, it has no text selection of its own and
// takes no writes.
class ApplicationElement final : public AccessibilityElement {
public:
    explicit ApplicationElement(int32_t pid) : pid_(pid) {}
    AccessibilityResult<std::string> selectedText() override { return {lookupError(), std::nullopt}; }
    AccessibilityResult<TextRange> selectedTextRange() override { return {lookupError(), std::nullopt}; }

private:
    AccessibilityError lookupError() {
        AppLookup found = findApplication(pid_);
        if (found.error == AccessibilityError::cannotComplete) return found.error;
        return AccessibilityError::attributeUnsupported;
    }
    int32_t pid_;
};

}  // namespace

struct AtspiAccessibility::State {
    Display* display = nullptr;
    Atom activeWindow = None, wmPid = None;
    guint watch = 0;
    bool atspiReady = false;
    uint64_t nextToken = 1;
    std::map<uint64_t, ActivationHandler> observers;
    int32_t lastActivePid = 0;

    std::optional<unsigned long> cardinal(Window w, Atom property, Atom type) {
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w, property, 0, 1, False, type, &actual, &format, &n, &after, &data) !=
                Success ||
            !data)
            return std::nullopt;
        std::optional<unsigned long> value;
        if (format == 32 && n == 1) value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
        return value;
    }

    std::optional<FrontApplication> front() {
        if (!display) return std::nullopt;
        XErrorTrap trap(display);
        auto window = cardinal(DefaultRootWindow(display), activeWindow, XA_WINDOW);
        if (!window || *window == None) return std::nullopt;
        auto pid = cardinal(static_cast<Window>(*window), wmPid, XA_CARDINAL);
        if (!pid || *pid == 0) return std::nullopt;
        FrontApplication app;
        app.processIdentifier = static_cast<int32_t>(*pid);
        XClassHint hint{};
        if (XGetClassHint(display, static_cast<Window>(*window), &hint)) {
            if (hint.res_class) app.name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return app;
    }

    void dispatch() {
        bool changed = false;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == PropertyNotify && event.xproperty.atom == activeWindow) changed = true;
        }
        if (!changed) return;
        auto app = front();
        int32_t pid = app ? app->processIdentifier : 0;
        if (pid == 0 || pid == lastActivePid) return;
        lastActivePid = pid;
        auto copy = observers;
        for (auto& [token, handler] : copy)
            if (observers.count(token)) handler(pid);
    }

    static gboolean onReadable(gint, GIOCondition, gpointer self) {
        static_cast<State*>(self)->dispatch();
        return G_SOURCE_CONTINUE;
    }
};

AtspiAccessibility::AtspiAccessibility(const char* displayName) : state_(std::make_unique<State>()) {
    state_->atspiReady = atspi_init() >= 0;
    Display* display = XOpenDisplay(displayName);
    if (!display) return;
    state_->display = display;
    state_->activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    state_->wmPid = XInternAtom(display, "_NET_WM_PID", False);
    if (auto app = state_->front()) state_->lastActivePid = app->processIdentifier;
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XFlush(display);
    state_->watch = g_unix_fd_add(ConnectionNumber(display), G_IO_IN, &State::onReadable, state_.get());
}

AtspiAccessibility::~AtspiAccessibility() {
    if (state_->watch) g_source_remove(state_->watch);
    if (state_->display) XCloseDisplay(state_->display);
}

std::optional<FrontApplication> AtspiAccessibility::frontmostApplication() { return state_->front(); }

std::shared_ptr<AccessibilityElement> AtspiAccessibility::applicationElement(int32_t processIdentifier) {
    if (processIdentifier <= 0) return nullptr;
    return std::make_shared<ApplicationElement>(processIdentifier);
}

AccessibilityResult<std::shared_ptr<AccessibilityElement>> AtspiAccessibility::focusedElement() {
    if (!state_->atspiReady) return {AccessibilityError::cannotComplete, std::nullopt};
    auto app = frontmostApplication();
    if (!app) return {AccessibilityError::noValue, std::nullopt};
    AppLookup found = findApplication(app->processIdentifier);
    if (!found.app) return {found.error, std::nullopt};
    int budget = kMaxNodes;
    AccessibleRef focused = findFocused(found.app.get(), 0, budget);
    if (!focused) return {AccessibilityError::noValue, std::nullopt};
    return {AccessibilityError::none, std::shared_ptr<AccessibilityElement>(std::make_shared<TextElement>(std::move(focused)))};
}

uint64_t AtspiAccessibility::addActivationObserver(ActivationHandler handler) {
    uint64_t token = state_->nextToken++;
    state_->observers[token] = std::move(handler);
    return token;
}

void AtspiAccessibility::removeActivationObserver(uint64_t token) { state_->observers.erase(token); }

}  // namespace mc

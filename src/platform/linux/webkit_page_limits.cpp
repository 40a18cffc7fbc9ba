// What reaches past the page in the web view (full screen, pointer lock, the asynchronous
// clipboard, logins, the file chooser's asking document), the user's input in the view, and
// drops: the view's handlers of those signals.

#include "platform/linux/webkit_web_views.h"

#include "platform/linux/webkit_drop_gate.h"
#include "platform/linux/webkit_web_view_internal.h"
#include "platform/log.h"

#include <webkit2/webkit2.h>

#include <charconv>
#include <cmath>

namespace mc {

namespace {

// The engine features a document gets only when the delegate grants its origin.
constexpr const char* kDeviceFeatures[] = {"FullScreen", "PointerLock", "AsyncClipboardAPI"};

// In the application's script world, which page scripts cannot reach: the origin of the document
// with the keyboard focus, going down through the focused frames. A frame whose document the
// world cannot read is of another origin than its parent: it answers no origin.
constexpr const char* kFocusedOrigin =
    "(function(){"
    "var d = document;"
    "for (var i = 0; i < 64; ++i) {"
    "var a = d.activeElement;"
    "if (!a || (a.localName !== 'iframe' && a.localName !== 'frame')) return d.location.origin;"
    "var inner = null;"
    "try { inner = a.contentDocument; } catch (e) { inner = null; }"
    "if (!inner) return '';"
    "d = inner;"
    "}"
    "return '';"
    "})()";

// A number as script text, as JSON writes it: the shortest text that reads back as the same
// number; null for one that is not finite.
std::string scriptNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// In the application's script world: the origin of the document at the point (x, y) of the view's
// top-level document (CSS pixels), going down through the frames there as the engine does for a
// pointer event. A frame whose document the world cannot read is of another origin than its
// parent: it answers no origin.
std::string originAtPoint(double x, double y) {
    return "(function(x, y){"
           "var d = document;"
           "for (var i = 0; i < 64; ++i) {"
           "var e = d.elementFromPoint(x, y);"
           "if (!e || (e.localName !== 'iframe' && e.localName !== 'frame')) return d.location.origin;"
           "var inner = null;"
           "try { inner = e.contentDocument; } catch (error) { inner = null; }"
           "if (!inner) return '';"
           "var r = e.getBoundingClientRect();"
           "x -= r.left + e.clientLeft;"
           "y -= r.top + e.clientTop;"
           "d = inner;"
           "}"
           "return '';"
           "})(" + scriptNumber(x) + ", " + scriptNumber(y) + ")";
}

// In the application's script world, while a drag is over the view: no frame of the top-level
// document is hit by the pointer (each gets pointer-events: none), so the drag's events and its
// drop go to the top-level document, which takes them (the web process module), never into a frame
// that may not run the module's listeners (one sandboxed without scripts). Put back as it was
// ("false") once the drag has gone or been dropped. Frames made during the drag are taken at the
// next motion.
std::string shieldFrames(bool on) {
    return std::string("(function(on){"
                       "var saved = globalThis.shieldedFrames || (globalThis.shieldedFrames = new Map());"
                       "if (!on) {"
                       "saved.forEach(function(was, frame){ frame.style.setProperty('pointer-events', was[0], was[1]); });"
                       "saved.clear();"
                       "return;"
                       "}"
                       "var frames = document.querySelectorAll('iframe, frame, object, embed');"
                       "for (var i = 0; i < frames.length; ++i) {"
                       "var f = frames[i];"
                       "if (saved.has(f)) continue;"
                       "saved.set(f, [f.style.getPropertyValue('pointer-events'), "
                       "f.style.getPropertyPriority('pointer-events')]);"
                       "f.style.setProperty('pointer-events', 'none', 'important');"
                       "}"
                       "})(") +
           (on ? "true" : "false") + ")";
}

}  // namespace

struct GtkWebView::PageLimits {
    // A drag over the view: its frames are shielded at every motion (asked of the web process
    // before the engine hears of the motion), and put back once the drag has left for good or
    // its drop has been handed to the page.
    static gboolean onDragMotion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        view->cancelFrameRestore();
        view->runInBridgeWorld(shieldFrames(true));
        return FALSE;  // the engine goes on with the motion
    }
    static void onDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
        // A drop follows a leave at once: the frames come back only if none does.
        static_cast<GtkWebView*>(self)->restoreFramesLater(500);
    }

    // The user's own input in the view: each press of a pointer button or a key is a new user
    // gesture (what the engine does with the event is unchanged).
    static gboolean onButtonPressEvent(GtkWidget* widget, GdkEvent* event, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        // A double or triple press comes after a press of its own.
        if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS) return FALSE;
        // Where the press lands in the page (the view's coordinates over its zoom).
        gdouble rootX = 0, rootY = 0;
        gdk_event_get_root_coords(event, &rootX, &rootY);
        int left = 0, top = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
        double x = rootX - left, y = rootY - top;
        if (!gtk_widget_get_has_window(widget)) {
            GtkAllocation allocation;
            gtk_widget_get_allocation(widget, &allocation);
            x -= allocation.x;
            y -= allocation.y;
        }
        const double zoom = webkit_web_view_get_zoom_level(view->view_);
        // A press moves the focus to the document it lands in, and the document that loses the
        // focus hears of it at once (a blur event during the user's gesture): so the input is that
        // document's only while the focus is there already.
        view->noteUserInput(std::string("(function(){ var at = ") +
                            originAtPoint(x / (zoom > 0 ? zoom : 1), y / (zoom > 0 ? zoom : 1)) +
                            "; return at === " + kFocusedOrigin + " ? at : ''; })()");
        return FALSE;
    }
    static gboolean onKeyPressEvent(GtkWidget*, GdkEvent* event, gpointer self) {
        if (gdk_event_get_event_type(event) != GDK_KEY_PRESS) return FALSE;
        static_cast<GtkWebView*>(self)->noteUserInput(kFocusedOrigin);  // a key goes to the focused document
        return FALSE;
    }

    // Credentials only for a server the delegate allows; any other is cancelled, which stores
    // nothing and shows the response that came with the challenge.
    static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        std::string origin;
        if (WebKitSecurityOrigin* o = webkit_authentication_request_get_security_origin(request)) {
            origin = originOf(takeString(webkit_security_origin_to_string(o)));
            webkit_security_origin_unref(o);
        }
        const bool allowed = !webkit_authentication_request_is_for_proxy(request) && !origin.empty() &&
                             view->delegate() && view->delegate()->allowsAuthentication(*view, origin);
        if (allowed) return FALSE;  // the engine asks the user
        mc::log::message("web view: an authentication request of %s was cancelled",
                         origin.empty() ? "an unknown server" : origin.c_str());
        webkit_authentication_request_set_can_save_credentials(request, FALSE);
        webkit_authentication_request_cancel(request);
        return TRUE;
    }

    // Full screen for a granted top-level document only: TRUE keeps the window as it is.
    static gboolean onEnterFullscreen(WebKitWebView*, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        if (!view->grantsDocument()) {
            mc::log::message("web view: full screen was refused to %s", view->committedOrigin_.c_str());
            return TRUE;
        }
        view->fullScreen_ = true;
        return FALSE;
    }
    static gboolean onLeaveFullscreen(WebKitWebView*, gpointer self) {
        static_cast<GtkWebView*>(self)->fullScreen_ = false;
        return FALSE;
    }

    // Pointer lock for a granted document only, once the view knows which document asks.
    static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
        if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return FALSE;
        auto* view = static_cast<GtkWebView*>(self);
        std::shared_ptr<WebKitPermissionRequest> held(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)),
                                                      g_object_unref);
        view->askingDocumentOrigin([view, held](const std::string& origin) {
            const bool granted = !origin.empty() && view->delegate() &&
                                 view->delegate()->grantsDeviceAccess(*view, origin) && view->grantsDocument();
            if (granted) {
                webkit_permission_request_allow(held.get());
            } else {
                mc::log::message("web view: pointer lock was refused to %s",
                                 origin.empty() ? "a frame of another origin" : origin.c_str());
                webkit_permission_request_deny(held.get());
            }
        });
        return TRUE;
    }
};

void GtkWebView::connectPageLimits() {
    GtkWidget* w = GTK_WIDGET(view_);
    // Before any other handler of the view's drops: the gate takes the engine's own. Once a drop
    // has been performed or refused, the frames the drag shielded are put back.
    dropGate_ = std::make_unique<DropGate>(view_, [this] { restoreFramesLater(0); });
    connections_.connect(w, "drag-motion", G_CALLBACK(PageLimits::onDragMotion), this);
    connections_.connect(w, "drag-leave", G_CALLBACK(PageLimits::onDragLeave), this);
    dropGate_->connect();
    connections_.connect(w, "button-press-event", G_CALLBACK(PageLimits::onButtonPressEvent), this);
    connections_.connect(w, "key-press-event", G_CALLBACK(PageLimits::onKeyPressEvent), this);
    connections_.connect(view_, "authenticate", G_CALLBACK(PageLimits::onAuthenticate), this);
    connections_.connect(view_, "enter-fullscreen", G_CALLBACK(PageLimits::onEnterFullscreen), this);
    connections_.connect(view_, "leave-fullscreen", G_CALLBACK(PageLimits::onLeaveFullscreen), this);
    connections_.connect(view_, "permission-request", G_CALLBACK(PageLimits::onPermissionRequest), this);
    setDeviceAccess(false);  // until a granted document commits
}

bool GtkWebView::grantsAddress(const std::string& address) {
    const std::string origin = originOf(address);
    return !origin.empty() && delegate_ && delegate_->grantsDeviceAccess(*this, origin);
}

bool GtkWebView::grantsDocument() {
    const std::string origin = documentOrigin();
    return !origin.empty() && delegate_ && delegate_->grantsDeviceAccess(*this, origin);
}

void GtkWebView::setDeviceAccess(bool granted) {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(feature);
        for (const char* name : kDeviceFeatures)
            if (id && std::string(id) == name && webkit_settings_get_feature_enabled(settings, feature) != granted)
                webkit_settings_set_feature_enabled(settings, feature, granted);
    }
    webkit_feature_list_unref(features);
}

void GtkWebView::leaveFullScreen() {
    if (!fullScreen_) return;
    fullScreen_ = false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    if (GTK_IS_WINDOW(top)) gtk_window_unfullscreen(GTK_WINDOW(top));
}

void GtkWebView::runInBridgeWorld(const std::string& script) {
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                mc::log::message("web view: the frames of a drag were not shielded or put back: %s", error->message);
                g_error_free(error);
            }
            if (value) g_object_unref(value);
        },
        nullptr);
}

void GtkWebView::cancelFrameRestore() {
    if (frameRestore_) g_source_remove(frameRestore_);
    frameRestore_ = 0;
}

void GtkWebView::restoreFramesLater(unsigned milliseconds) {
    cancelFrameRestore();
    frameRestore_ = g_timeout_add(
        milliseconds,
        +[](gpointer data) -> gboolean {
            auto* view = static_cast<GtkWebView*>(data);
            view->frameRestore_ = 0;
            view->runInBridgeWorld(shieldFrames(false));
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkWebView::noteUserInput(const std::string& originScript) {
    const std::uint64_t input = ++userInput_;
    // Asked of the web process before the engine hands it the input, so answered before anything
    // the input makes a document ask.
    originInBridgeWorld(originScript, [this, input](const std::string& origin) {
        if (input != userInput_) return;  // a later input is being asked about
        inputOrigin_ = origin;
        inputOriginOf_ = input;
    });
}

void GtkWebView::askingDocumentOrigin(std::function<void(const std::string&)> done) {
    originInBridgeWorld(kFocusedOrigin, [this, done = std::move(done)](const std::string& focused) {
        // The engine lets a document ask only during a user gesture, and the user's latest input
        // went to one document: that document asks. The focus must still be in it (a script may
        // move the focus, never where the input went).
        const bool known = inputOriginOf_ == userInput_ && !inputOrigin_.empty();
        if (!known || focused != inputOrigin_) {
            mc::log::message("web view: the asking document is not the one the user's input went to (%s, focus in %s)",
                             known ? inputOrigin_.c_str() : "unknown", focused.empty() ? "another origin's frame"
                                                                                         : focused.c_str());
            done("");
            return;
        }
        done(focused);
    });
}

void GtkWebView::originInBridgeWorld(const std::string& script, std::function<void(const std::string&)> done) {
    struct Pending {
        Liveness<GtkWebView>::Ref alive;
        std::function<void(const std::string&)> done;
    };
    auto* pending = new Pending{alive_.ref(), std::move(done)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string origin;
            if (error) {
                mc::log::message("web view: the document's origin is unknown: %s", error->message);
                g_error_free(error);
            } else if (value && jsc_value_is_string(value)) {
                origin = originOf(takeString(jsc_value_to_string(value)));
            }
            if (value) g_object_unref(value);
            if (!pending->alive) return;
            pending->done(origin);
        },
        pending);
}

}  // namespace mc

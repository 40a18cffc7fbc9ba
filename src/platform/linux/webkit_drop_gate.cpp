#include "platform/linux/webkit_drop_gate.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/log.h"

namespace mc {
namespace {

// How long the web process may take to say where the drop's motion went (it answers at once
// unless a page's script holds it up): a drop not decided by then is refused.
constexpr guint kAnswerMilliseconds = 5000;

guint signalOf(const char* name) { return g_signal_lookup(name, GTK_TYPE_WIDGET); }

// The only handler of `signal` on `widget` (the engine's), blocked; 0 when there is none or more.
gulong takeOnlyHandler(GtkWidget* widget, const char* signal) {
    const guint id = signalOf(signal);
    const gulong handler = g_signal_handler_find(widget, G_SIGNAL_MATCH_ID, id, 0, nullptr, nullptr, nullptr);
    if (!handler) return 0;
    g_signal_handler_block(widget, handler);
    const auto unblocked = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
    if (g_signal_handler_find(widget, unblocked, id, 0, nullptr, nullptr, nullptr)) return 0;
    return handler;
}

}  // namespace

struct DropGate::Pending {
    Pending(GdkDragContext* c, int atX, int atY, guint at, std::uint64_t n)
        : context(GDK_DRAG_CONTEXT(g_object_ref(c))), x(atX), y(atY), time(at), number(n),
          cancellable(g_cancellable_new()) {}
    ~Pending() {
        if (deadline) g_source_remove(deadline);
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        g_object_unref(context);
    }
    GdkDragContext* context;
    int x, y;
    guint time;
    std::uint64_t number;
    GCancellable* cancellable;
    guint deadline = 0;
};

namespace {

// One question to the web process, for the gate while it lives.
struct Ask {
    std::weak_ptr<DropGate*> gate;
    std::uint64_t number;
};

}  // namespace

DropGate::DropGate(WebKitWebView* view, std::function<void()> settled)
    : view_(view), settled_(std::move(settled)) {
    GtkWidget* w = GTK_WIDGET(view_);
    engineDrop_ = takeOnlyHandler(w, "drag-drop");
    engineLeave_ = takeOnlyHandler(w, "drag-leave");
    if (!engineDrop_ || !engineLeave_) {
        // Whatever handler is there could hand a drop to the engine: the view takes none.
        log::warning("web view: the engine's handling of drops was not found as expected; the view takes no drops");
        engineDrop_ = engineLeave_ = 0;
        gtk_drag_dest_unset(w);
    }
}

DropGate::~DropGate() {
    *self_ = nullptr;
    // A drop still being decided is refused: the drag's source is not left waiting.
    if (pending_) gtk_drag_finish(pending_->context, FALSE, FALSE, pending_->time);
    pending_.reset();
    if (leaveSource_) g_source_remove(leaveSource_);
    if (leaving_) g_object_unref(leaving_);
    g_signal_handlers_disconnect_by_data(view_, this);
}

void DropGate::connect() {
    if (!engineDrop_) return;
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&DropGate::leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&DropGate::drop), this);
}

void DropGate::leave(GtkWidget*, GdkDragContext* context, unsigned time, void* data) {
    auto* gate = static_cast<DropGate*>(data);
    if (gate->forwarding_) return;
    // GTK tells of a leave just before a drop: the engine hears of it only if no drop follows.
    if (gate->leaveSource_) g_source_remove(gate->leaveSource_);
    if (gate->leaving_) g_object_unref(gate->leaving_);
    gate->leaving_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    gate->leaveTime_ = time;
    gate->leaveSource_ = g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* gate = static_cast<DropGate*>(data);
            gate->leaveSource_ = 0;
            GdkDragContext* context = gate->leaving_;
            gate->leaving_ = nullptr;
            gate->forwardLeave(context, gate->leaveTime_);
            g_object_unref(context);
            return G_SOURCE_REMOVE;
        },
        gate);
}

int DropGate::drop(GtkWidget* widget, GdkDragContext* context, int x, int y, unsigned time, void* data) {
    auto* gate = static_cast<DropGate*>(data);
    if (gate->forwarding_) return FALSE;
    if (gate->leaveSource_) {
        g_source_remove(gate->leaveSource_);
        gate->leaveSource_ = 0;
        GdkDragContext* left = gate->leaving_;
        gate->leaving_ = nullptr;
        if (left != context) gate->forwardLeave(left, gate->leaveTime_);  // another drag's
        g_object_unref(left);
    }
    if (gate->pending_) gate->decided(false);  // an earlier drop still undecided
    gate->pending_ = std::make_unique<Pending>(context, x, y, time, ++gate->drops_);
    WebKitWebView* view = gate->view_;
    // The engine gets the drag's motion at the drop's point (where it will drop: the element
    // under the pointer settles), the module forgets what it saw, the engine gets that motion once
    // more, and the web process says where that last one went. All four go in this order on the
    // one channel to the web process.
    gate->forwarding_ = true;
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "drag-motion", context, x, y, time, &handled);
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(kDropClearMessage, nullptr), nullptr, nullptr,
                                         nullptr);
    g_signal_emit_by_name(widget, "drag-motion", context, x, y, time, &handled);
    gate->forwarding_ = false;
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(kDropAskMessage, nullptr), gate->pending_->cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            GError* error = nullptr;
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
            bool taken = false;
            if (reply) {
                GVariant* answer = webkit_user_message_get_parameters(reply);
                taken = answer && g_variant_is_of_type(answer, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(answer);
                g_object_unref(reply);
            }
            auto gate = ask->gate.lock();
            const bool current = gate && *gate && (*gate)->pending_ && (*gate)->pending_->number == ask->number;
            if (error) {
                if (current) log::warning("web view: a drop was refused: the web process did not say where it went: %s",
                                          error->message);
                g_error_free(error);
            }
            if (current) (*gate)->decided(taken);
        },
        new Ask{gate->self_, gate->pending_->number});
    gate->pending_->deadline = g_timeout_add(
        kAnswerMilliseconds,
        +[](gpointer data) -> gboolean {
            auto* gate = static_cast<DropGate*>(data);
            gate->pending_->deadline = 0;
            log::warning("web view: a drop was refused: the web process did not say in time where it went");
            gate->decided(false);
            return G_SOURCE_REMOVE;
        },
        gate);
    return TRUE;  // decided once the web process has answered
}

void DropGate::forwardLeave(GdkDragContext* context, unsigned time) {
    GtkWidget* w = GTK_WIDGET(view_);
    g_signal_handler_unblock(w, engineLeave_);
    forwarding_ = true;
    g_signal_emit_by_name(w, "drag-leave", context, time);
    forwarding_ = false;
    g_signal_handler_block(w, engineLeave_);
}

void DropGate::decided(bool taken) {
    std::unique_ptr<Pending> drop = std::move(pending_);
    GtkWidget* w = GTK_WIDGET(view_);
    if (taken) {
        log::debug("web view: a drop goes to the web application's own document");
        // The engine hands the drop to that document, whose window takes it.
        g_signal_handler_unblock(w, engineDrop_);
        forwarding_ = true;
        gboolean handled = FALSE;
        g_signal_emit_by_name(w, "drag-drop", drop->context, drop->x, drop->y, drop->time, &handled);
        forwarding_ = false;
        g_signal_handler_block(w, engineDrop_);
    } else {
        log::message("web view: a drop was refused: it would not have gone to the web application's own document");
        gtk_drag_finish(drop->context, FALSE, FALSE, drop->time);
        forwardLeave(drop->context, drop->time);
    }
    if (settled_) settled_();
}

}  // namespace mc

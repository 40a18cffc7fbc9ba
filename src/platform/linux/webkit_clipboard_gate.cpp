#include "platform/linux/webkit_clipboard_gate.h"

#include <dlfcn.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/log.h"

// The engine's code calls GTK's clipboard functions through the dynamic linker, which looks in
// the program first: the two below stand in for GTK's, and hand every call on to GTK's own
// (the next definition, RTLD_NEXT) unless the call comes from the engine's library, writes the
// clipboard selection and no write is open.

namespace mc {
namespace {

// How long the user's copy keeps the gate open: the engine asks the web process to copy and
// that one asks back, which on a loaded machine takes a while.
constexpr gint64 kUserCopyWindowUs = 5 * G_USEC_PER_SEC;
// A write of the application's own documents that never ended (its web process ended meanwhile)
// stops counting after this.
constexpr gint64 kOwnWriteLimitUs = 10 * G_USEC_PER_SEC;

struct Gate {
    gint64 userCopyUntil = 0;
    int ownWrites = 0;  // writes of the application's documents that started and have not ended
    gint64 ownWritesUntil = 0;
};

Gate& gate() {
    static Gate g;
    return g;
}

bool open() {
    const gint64 now = g_get_monotonic_time();
    const Gate& g = gate();
    return now < g.userCopyUntil || (g.ownWrites > 0 && now < g.ownWritesUntil);
}

// Whether code at `address` is the engine's: it lies in the library that holds the engine's API.
bool inEngine(const void* address) {
    static const void* engine = [] {
        // Asked of the library itself: in a program built without position independence the
        // address of an imported function may be a stub of the program's own.
        const void* api = reinterpret_cast<const void*>(&webkit_web_view_new);
        if (void* library = dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
            if (void* found = dlsym(library, "webkit_web_view_new")) api = found;
            dlclose(library);
        }
        Dl_info info{};
        if (!dladdr(api, &info)) {
            log::warning("web views: the engine's library was not found; its clipboard writes cannot be told "
                         "apart and pass");
            return static_cast<const void*>(nullptr);
        }
        return static_cast<const void*>(info.dli_fbase);
    }();
    Dl_info info{};
    return engine && address && dladdr(address, &info) && info.dli_fbase == engine;
}

// Whether GTK is to leave the call out: the engine writes the clipboard selection while no write
// is open.
bool refused(GtkClipboard* clipboard, const void* engineCode, const char* what) {
    if (!clipboard || gtk_clipboard_get_selection(clipboard) != GDK_SELECTION_CLIPBOARD) return false;
    if (!inEngine(engineCode) || open()) return false;
    log::message("web views: a page's %s of the clipboard was refused (neither the user's copy nor the web "
                 "application's own document)",
                 what);
    return true;
}

template <typename Function>
Function gtkOwn(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) log::warning("web views: GTK's %s was not found: %s", name, dlerror());
    return reinterpret_cast<Function>(found);
}

bool isCopyKeystroke(const GdkEventKey* event) {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool control = modifiers & GDK_CONTROL_MASK;
    const bool shift = modifiers & GDK_SHIFT_MASK;
    return key == GDK_KEY_Copy || key == GDK_KEY_Cut || (control && (key == GDK_KEY_c || key == GDK_KEY_x)) ||
           (control && key == GDK_KEY_Insert) || (shift && !control && key == GDK_KEY_Delete);
}

gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer) {
    if (isCopyKeystroke(event)) allowUserClipboardWrite();
    return FALSE;
}

bool writesClipboard(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
            return true;
        default:
            return false;
    }
}

// The user picking a copy item of the menu opens the gate (the engine copies after that).
gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        if (!writesClipboard(webkit_context_menu_item_get_stock_action(item))) continue;
        GAction* action = webkit_context_menu_item_get_gaction(item);
        if (!action) {
            log::warning("web views: a copy item of the context menu has no action; it will not reach the clipboard");
            continue;
        }
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) {
                             allowUserClipboardWrite();
                         }),
                         nullptr);
    }
    return FALSE;
}

gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (!name || g_strcmp0(name, kOwnClipboardWriteMessage) != 0) return FALSE;
    GVariant* starts = webkit_user_message_get_parameters(message);
    if (!starts || !g_variant_is_of_type(starts, G_VARIANT_TYPE_BOOLEAN)) return TRUE;
    Gate& g = gate();
    if (g_variant_get_boolean(starts)) {
        if (g.ownWrites <= 0 || g_get_monotonic_time() >= g.ownWritesUntil) g.ownWrites = 0;
        ++g.ownWrites;
        g.ownWritesUntil = g_get_monotonic_time() + kOwnWriteLimitUs;
    } else if (g.ownWrites > 0) {
        --g.ownWrites;
    }
    return TRUE;
}

}  // namespace

void gateEngineClipboardWrites(WebKitWebView* view) {
    g_signal_connect(view, "key-press-event", G_CALLBACK(keyPressed), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(contextMenu), nullptr);
    g_signal_connect(view, "user-message-received", G_CALLBACK(userMessage), nullptr);
}

void allowUserClipboardWrite() { gate().userCopyUntil = g_get_monotonic_time() + kUserCopyWindowUs; }

}  // namespace mc

extern "C" __attribute__((visibility("default"))) gboolean gtk_clipboard_set_with_data(
    GtkClipboard* clipboard, const GtkTargetEntry* targets, guint n_targets, GtkClipboardGetFunc get_func,
    GtkClipboardClearFunc clear_func, gpointer user_data) {
    using Function = gboolean (*)(GtkClipboard*, const GtkTargetEntry*, guint, GtkClipboardGetFunc,
                                  GtkClipboardClearFunc, gpointer);
    static const Function own = mc::gtkOwn<Function>("gtk_clipboard_set_with_data");
    // The engine's content function lies in its library; nothing of it is kept when refused.
    if (!own || mc::refused(clipboard, reinterpret_cast<const void*>(get_func), "write")) return FALSE;
    return own(clipboard, targets, n_targets, get_func, clear_func, user_data);
}

extern "C" __attribute__((visibility("default"))) void gtk_clipboard_clear(GtkClipboard* clipboard) {
    using Function = void (*)(GtkClipboard*);
    static const Function own = mc::gtkOwn<Function>("gtk_clipboard_clear");
    if (!own || mc::refused(clipboard, __builtin_return_address(0), "clearing")) return;
    own(clipboard);
}

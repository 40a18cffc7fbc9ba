#include "platform/linux/xtest_selection_copier.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/log.h"

namespace mc {

namespace {

bool postCopyChord() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return false;
    Display* display = gdk_x11_display_get_xdisplay(gdk);
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        log::debug("cannot copy the selection: the X display has no XTest extension");
        return false;
    }
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode c = XKeysymToKeycode(display, XK_c);
    if (!control || !c) return false;
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, c, True, CurrentTime);
    XTestFakeKeyEvent(display, c, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XFlush(display);
    return true;
}

}  // namespace

std::optional<std::string> XTestSelectionCopier::copySelectedText() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::nullopt;
    bool changed = false;
    gulong handler = g_signal_connect(clipboard, "owner-change",
                                      G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer flag) {
                                          *static_cast<bool*>(flag) = true;
                                      }),
                                      &changed);
    if (!postCopyChord()) {
        g_signal_handler_disconnect(clipboard, handler);
        return std::nullopt;
    }
    // The front application takes the clipboard when it handles the chord; the wait dispatches
    // the main context so the owner change can arrive.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(waitSeconds_ * 1e6);
    GMainContext* context = g_main_context_default();
    while (!changed && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
    }
    g_signal_handler_disconnect(clipboard, handler);
    if (!changed) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string value(text);
    g_free(text);
    return value;
}

void XTestSelectionCopier::writeText(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace mc

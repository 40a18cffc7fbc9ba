/*
 * Searches the home view's GTK widget tree for its web view, ties named edit actions to that web
 * view, and wraps the outer widget for a shell window. The search happens once per call, so a web
 * view added to the tree later gets no edit handler. Without a web view the widget is still
 * wrapped; without a home view or native widget the result is null.
 */
#include "web_view_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "app/HomeViewController.h"
#include "platform/linux/gtk_ui.h"
#include "platform/linux/webkit_clipboard_gate.h"
#include "platform/web_view.h"

namespace mc {

namespace {

WebKitWebView* findWebView(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // Depth first, stopping at the first match in child order.
    for (GList* l = children; l && !found; l = l->next) found = findWebView(GTK_WIDGET(l->data));
    // Frees only the list; the container still owns the children.
    g_list_free(children);
    return found;
}

}  // namespace

std::shared_ptr<View> hostHomeView(HomeViewController& home) {
    HomeView* view = home.homeView();
    if (!view) return nullptr;
    auto* widget = static_cast<GtkWidget*>(view->nativeView());
    if (!widget) return nullptr;
    // The Edit menu's actions reach the page through the web view's editing commands.
    if (WebKitWebView* web = findWebView(widget)) {
        setEditHandler(GTK_WIDGET(web), [web](const std::string& action) {
            static const std::map<std::string, const char*> commands = {
                {"undo:", WEBKIT_EDITING_COMMAND_UNDO}, {"redo:", WEBKIT_EDITING_COMMAND_REDO},
                {"cut:", WEBKIT_EDITING_COMMAND_CUT},   {"copy:", WEBKIT_EDITING_COMMAND_COPY},
                {"paste:", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
            auto it = commands.find(action);
            // False tells the caller that the action was not handled here.
            if (it == commands.end()) return false;
            // Comes before the command, which is what triggers the clipboard write.
            if (action == "cut:" || action == "copy:") allowUserClipboardWrite();  // the user's own
            webkit_web_view_execute_editing_command(web, it->second);
            return true;
        });
    }
    return makeGtkView(widget);
}

}  // namespace mc

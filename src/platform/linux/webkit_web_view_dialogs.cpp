// What a page asks of the user through the web view: its script dialogs, printing and the file
// chooser.

#include "platform/linux/webkit_web_views.h"

#include "platform/linux/webkit_web_view_internal.h"
#include "platform/log.h"

#include <webkit2/webkit2.h>

namespace mc {

namespace {

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT: {
            if (!self->delegate()) return TRUE;
            // Answered during the call: WebKit goes on when the handler returns.
            // Answered later: the dialog is kept and closed then.
            struct State {
                bool answered = false, kept = false;
                WebKitScriptDialog* dialog = nullptr;
            };
            auto state = std::make_shared<State>();
            state->dialog = dialog;
            const char* text = webkit_script_dialog_get_message(dialog);
            self->delegate()->runJavaScriptAlertPanel(*self, text ? text : "", [state] {
                if (state->answered) return;
                state->answered = true;
                if (state->kept) {
                    webkit_script_dialog_close(state->dialog);
                    webkit_script_dialog_unref(state->dialog);
                }
            });
            if (!state->answered) {
                state->kept = true;
                webkit_script_dialog_ref(dialog);
            }
            return TRUE;
        }
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            return TRUE;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            return TRUE;
        default:
            return TRUE;  // a prompt answers nothing
    }
}

// A page's print() shows nothing (the engine would open the print dialog) and goes on.
gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

// Shows the delegate's open panel for the request; the reference the caller took is released
// with the answer.
void runFileChooser(GtkWebView& view, WebKitFileChooserRequest* request) {
    OpenPanelParameters p;
    p.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    auto done = std::make_shared<bool>(false);
    view.delegate()->runOpenPanel(view, p, [request, done](std::optional<std::vector<std::string>> files) {
        if (*done) return;
        *done = true;
        std::vector<std::string> paths;
        if (files)
            for (const auto& uri : *files) {
                g_autoptr(GError) error = nullptr;
                gchar* path = g_filename_from_uri(uri.c_str(), nullptr, &error);
                if (path)
                    paths.push_back(takeString(path));
                else  // the chooser's address is the user's own pick: its reason says enough
                    log::warning("web view: a chosen file is not a local file and is not given to the page: %s",
                                 error ? error->message : "no reason given");
            }
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(request);
        } else {
            std::vector<const gchar*> list;
            for (const auto& path : paths) list.push_back(path.c_str());
            list.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, list.data());
        }
        g_object_unref(request);
    });
}

gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->delegate()) return FALSE;
    // Only for a document the delegate grants it: decided once the view knows which document
    // asks. Held until then (released with the answer, or with the view).
    std::shared_ptr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)),
                                                   g_object_unref);
    self->askingDocumentOrigin([self, held](const std::string& origin) {
        if (!self->delegate() || origin.empty() || !self->delegate()->grantsDeviceAccess(*self, origin) ||
            !self->grantsDocument()) {
            mc::log::message("web view: a file chooser was refused to %s",
                             origin.empty() ? "a frame of another origin" : origin.c_str());
            webkit_file_chooser_request_cancel(held.get());
            return;
        }
        runFileChooser(*self, WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(held.get())));
    });
    return TRUE;
}

}  // namespace

void GtkWebView::connectDialogs() {
    connections_.connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    connections_.connect(view_, "print", G_CALLBACK(onPrint), this);
    connections_.connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
}

void GtkWebView::showOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion completion) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    const bool foldersOnly = parameters.allowsDirectories && !parameters.allowsMultipleSelection;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent, foldersOnly ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), parameters.allowsMultipleSelection);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    std::optional<std::vector<std::string>> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        chosen.emplace();
        GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(chooser));
        for (GSList* i = uris; i; i = i->next) chosen->push_back(static_cast<char*>(i->data));
        g_slist_free_full(uris, g_free);
    }
    g_object_unref(chooser);
    completion(std::move(chosen));
}

}  // namespace mc

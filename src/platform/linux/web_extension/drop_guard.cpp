// What is dropped onto a page goes to the page's own drag and drop handlers, and nowhere else.
// By itself the engine treats a drop that no handler of the document under the pointer took as an
// address to open: it loads the dropped address (made canonical) into the top-level frame, and runs
// a dropped javascript: address in the top-level document, without asking for any navigation
// decision; a drop onto an editable element inserts the dropped text. Here every window takes
// every drag it is under (dragenter and dragover) and every drop, before any listener of the page
// runs, in a script world of the module's own that page scripts cannot reach: the engine then
// hands the drop to the page as a drop event (with all its data) and, the drop being taken, does
// nothing else with it, whatever the data's type, scheme or spelling.
//
// A window that runs no script (a frame sandboxed without scripts, a page whose policy turns
// scripts off) has no such listener, and a page's listeners decide nothing. So the view lets the
// engine perform a drop only once this module has seen that the drop goes to the top-level
// document of the web application's own origin: the view hands the engine the drag's motion at
// the drop's point, tells this module to forget what it saw, hands the engine that motion once
// more, and asks (see webkit_drop_gate.h). The engine gives a top-level document a dragover event
// only when the element under the pointer there is the one it was at the motion before, which then
// is where the drop goes (a frame under the pointer gets the events in its own document instead,
// and a new element first gets dragenter): so a trusted dragover seen by the listener of the
// top-level document in that last motion means the drop goes to that document, whose listener
// takes it. Only that listener can say so.

#include "drop_guard.h"

#include "script_errors.h"

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <utility>

namespace mc::web_extension {
namespace {

// The view's messages (webkit_drop_gate.h).
constexpr const char* kClearMessage = "mc-drop-clear";
constexpr const char* kAskMessage = "mc-drop-ask";
// On each page: whether its top-level document, of a granted origin, got a dragover since the
// view's last "clear".
constexpr const char* kTakenKey = "mc-drop-taken";

// Called with the function that tells the module the origin of the top-level document that got
// a dragover (in a frame's window: null).
constexpr const char* kTakeDrops =
    "(function (took) {"
    "'use strict';"
    // One listener per window, however often the window is announced.
    "if (globalThis.takeDrop) return;"
    "globalThis.takeDrop = function (event) {"
    "event.preventDefault();"
    // Only the engine's own events say where a motion went.
    "if (took && event.type === 'dragover' && event.isTrusted) took(String(self.origin));"
    "};"
    "['dragenter', 'dragover', 'drop'].forEach(function (type) {"
    "window.addEventListener(type, globalThis.takeDrop, true);"
    "});"
    "})";

struct Module {
    WebKitWebExtension* extension = nullptr;
    std::function<bool(const std::string&)> granted;
};

Module& module() {
    static Module m;
    return m;
}

WebKitScriptWorld* dropWorld() {
    static WebKitScriptWorld* world = webkit_script_world_new_with_name("mouse-companion-drops");
    return world;
}

void took(const char* origin, gpointer pageId) {
    Module& m = module();
    WebKitWebPage* page = m.extension ? webkit_web_extension_get_page(m.extension, *static_cast<guint64*>(pageId)) : nullptr;
    if (!page) return;  // the page is gone: nothing to drop onto
    const bool granted = origin && m.granted && m.granted(origin);
    g_object_set_data(G_OBJECT(page), kTakenKey, GINT_TO_POINTER(granted ? 1 : 0));
}

void windowObjectCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, dropWorld());
    if (!context) {
        g_warning("the drop guard has no script context for a frame");
        return;
    }
    JSCValue* take = jsc_context_evaluate(context, kTakeDrops, -1);
    // Which window is the top-level one is the engine's to say, not the page's.
    JSCValue* tell = webkit_frame_is_main_frame(frame)
                         ? jsc_value_new_function(context, nullptr, G_CALLBACK(took),
                                                  new guint64(webkit_web_page_get_id(page)),
                                                  +[](gpointer p) { delete static_cast<guint64*>(p); }, G_TYPE_NONE,
                                                  1, G_TYPE_STRING)
                         : jsc_value_new_null(context);
    if (take && jsc_value_is_function(take)) {
        if (JSCValue* done = jsc_value_function_call(take, JSC_TYPE_VALUE, tell, G_TYPE_NONE)) g_object_unref(done);
    }
    warnIfThrew(context, "the drop guard failed in a frame");
    g_object_unref(tell);
    if (take) g_object_unref(take);
    g_object_unref(context);
}

gboolean viewMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (!name) return FALSE;
    if (std::strcmp(name, kClearMessage) == 0) {
        g_object_set_data(G_OBJECT(page), kTakenKey, GINT_TO_POINTER(0));
        return TRUE;
    }
    if (std::strcmp(name, kAskMessage) == 0) {
        const bool taken = g_object_get_data(G_OBJECT(page), kTakenKey) != nullptr;
        g_object_set_data(G_OBJECT(page), kTakenKey, GINT_TO_POINTER(0));
        webkit_user_message_send_reply(message, webkit_user_message_new(kAskMessage, g_variant_new_boolean(taken)));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void takeDrops(WebKitWebExtension* extension, std::function<bool(const std::string&)> granted) {
    module().extension = extension;
    module().granted = std::move(granted);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         g_signal_connect(page, "user-message-received", G_CALLBACK(viewMessage), nullptr);
                     }),
                     nullptr);
}

}  // namespace mc::web_extension

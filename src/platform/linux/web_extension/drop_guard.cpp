// What is dropped onto a page goes to the page's own drag and drop handlers, and nowhere else.
// By itself the engine treats a drop that no handler of the document under the pointer took as an
// address to open: it loads the dropped address (made canonical) into the top-level frame, and runs
// a dropped javascript: address in the top-level document, without asking for any navigation
// decision; a drop onto an editable element inserts the dropped text. Here every window takes
// every drag it is under (dragenter and dragover) and every drop, before any listener of the page
// runs, in a script world of the module's own that page scripts cannot reach: the engine then
// hands the drop to the page as a drop event (with all its data) and, the drop being taken, does
// nothing else with it, whatever the data's type, scheme or spelling.

#include "drop_guard.h"

#include "script_errors.h"

#include <webkit2/webkit-web-extension.h>

namespace mc::web_extension {
namespace {

constexpr const char* kTakeDrops =
    "(function () {"
    "'use strict';"
    // One listener per window, however often the window is announced.
    "if (!globalThis.takeDrop) globalThis.takeDrop = function (event) { event.preventDefault(); };"
    "['dragenter', 'dragover', 'drop'].forEach(function (type) {"
    "window.addEventListener(type, globalThis.takeDrop, true);"
    "});"
    "})()";

WebKitScriptWorld* dropWorld() {
    static WebKitScriptWorld* world = webkit_script_world_new_with_name("mouse-companion-drops");
    return world;
}

void windowObjectCleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, dropWorld());
    if (!context) {
        g_warning("the drop guard has no script context for a frame");
        return;
    }
    if (JSCValue* done = jsc_context_evaluate(context, kTakeDrops, -1)) g_object_unref(done);
    warnIfThrew(context, "the drop guard failed in a frame");
    g_object_unref(context);
}

}  // namespace

void takeDrops() {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
}

}  // namespace mc::web_extension

// Loaded by WebKit into each web process of the application's web views. Before any script of a
// document's own runs in its window (the engine announces every new window, the empty first
// document of a frame a script makes included), a document whose origin is not one the
// application named may no longer write the clipboard from script: the copy and cut commands
// answer false and the asynchronous clipboard's writes are rejected. What the user copies
// (keyboard, context menu) does not go through these and is unchanged.

#include <webkit2/webkit-web-extension.h>

#include "drop_guard.h"
#include "own_clipboard_writes.h"
#include "script_errors.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The origins whose documents keep the clipboard (from the initialization data).
std::vector<std::string>& grantedOrigins() {
    static std::vector<std::string> origins;
    return origins;
}

// Runs in the document's own window before its scripts: what it replaces cannot be put back or
// reached again (the originals live only in this closure, and what it calls was taken here).
constexpr const char* kGuard =
    "(function () {"
    "'use strict';"
    "var apply = Reflect.apply, toString = String, lower = String.prototype.toLowerCase;"
    // A window the engine keeps for the next document of its origin has the guard already.
    "var define = function (o, name, d) {"
    "var had = Object.getOwnPropertyDescriptor(o, name);"
    "if (!had || had.configurable) Object.defineProperty(o, name, d);"
    "};"
    "var Refusal = DOMException, reject = Promise.reject.bind(Promise);"
    "var D = Document.prototype, exec = D.execCommand;"
    "if (typeof exec === 'function') {"
    "define(D, 'execCommand', {value: function execCommand(command) {"
    "var name = toString(command), n = apply(lower, name, []);"
    "if (n === 'copy' || n === 'cut') return false;"
    "var args = [name];"
    "for (var i = 1; i < arguments.length; ++i) args[i] = arguments[i];"
    "return apply(exec, this, args);"
    "}, writable: false, configurable: false, enumerable: true});"
    "}"
    "if (typeof Clipboard === 'function') {"
    "var C = Clipboard.prototype;"
    "['write', 'writeText'].forEach(function (name) {"
    "if (typeof C[name] !== 'function') return;"
    "define(C, name, {value: function () {"
    "return reject(new Refusal('Writing the clipboard is not allowed for this document', 'NotAllowedError'));"
    "}, writable: false, configurable: false, enumerable: true});"
    "});"
    "}"
    "})()";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    std::string origin;
    if (JSCValue* value = jsc_context_evaluate(context, "self.origin", -1)) {
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            origin = text ? text : "";
            g_free(text);
        }
        g_object_unref(value);
    }
    const auto& granted = grantedOrigins();
    if (!origin.empty() && std::find(granted.begin(), granted.end(), origin) != granted.end()) {
        announceOwnClipboardWrites(page, context);
        g_object_unref(context);
        return;
    }
    if (JSCValue* done = jsc_context_evaluate(context, kGuard, -1)) g_object_unref(done);
    const std::string what =
        "the clipboard guard failed in a document of " + (origin.empty() ? std::string("no origin") : origin);
    mc::web_extension::warnIfThrew(context, what.c_str());
    g_object_unref(context);
}

}  // namespace

// The data is an array of strings: the granted origins ("scheme://host[:port]").
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    rememberExtension(extension);
    if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** origins = g_variant_get_strv(const_cast<GVariant*>(data), &n);
        for (gsize i = 0; i < n; ++i)
            if (origins[i] && *origins[i]) grantedOrigins().push_back(origins[i]);
        g_free(origins);
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
    mc::web_extension::takeDrops(extension, [](const std::string& origin) {
        const auto& granted = grantedOrigins();
        return std::find(granted.begin(), granted.end(), origin) != granted.end();
    });
}

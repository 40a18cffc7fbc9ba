// The application's process refuses the engine's clipboard writes unless one is open (the user's
// copy, or a write of the web application's own document). A window of the web application's
// origin opens one around each of its clipboard writes: a message to the view just before the
// engine's function runs, another as it returns or its promise settles. Both go on the one channel
// the engine's own write takes, so that write comes between them.

#include "own_clipboard_writes.h"

#include "script_errors.h"

namespace {

constexpr const char* kMessage = "mc-own-clipboard-write";

WebKitWebExtension*& extension() {
    static WebKitWebExtension* e = nullptr;
    return e;
}

void tell(guint64 pageId, bool starts) {
    WebKitWebPage* page = extension() ? webkit_web_extension_get_page(extension(), pageId) : nullptr;
    if (!page) {
        g_warning("the page of a clipboard write is gone; the write will not reach the clipboard");
        return;
    }
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kMessage, g_variant_new_boolean(starts)),
                                         nullptr, nullptr, nullptr);
}

void starts(gpointer page) { tell(*static_cast<guint64*>(page), true); }
void ends(gpointer page) { tell(*static_cast<guint64*>(page), false); }

// Called with the two functions that tell the view; what it wraps keeps each engine function's
// own descriptor (the web application may still replace them in its own windows).
constexpr const char* kAnnounce =
    "(function (starts, ends) {"
    "'use strict';"
    "var apply = Reflect.apply, toString = String, lower = String.prototype.toLowerCase,"
    "then = Promise.prototype.then;"
    "var wrap = function (o, name, make) {"
    "var had = Object.getOwnPropertyDescriptor(o, name);"
    "if (!had || typeof had.value !== 'function' || !had.configurable) return;"
    "Object.defineProperty(o, name, {value: make(had.value), writable: had.writable,"
    "configurable: true, enumerable: had.enumerable});"
    "};"
    "wrap(Document.prototype, 'execCommand', function (exec) {"
    "return function execCommand(command) {"
    "var n = apply(lower, toString(command), []);"
    "if (n !== 'copy' && n !== 'cut') return apply(exec, this, arguments);"
    "starts();"
    "try { return apply(exec, this, arguments); } finally { ends(); }"
    "};"
    "});"
    "if (typeof Clipboard === 'function') {"
    "['write', 'writeText'].forEach(function (name) {"
    "wrap(Clipboard.prototype, name, function (write) {"
    "return {[name]: function () {"
    "starts();"
    "var done;"
    "try { done = apply(write, this, arguments); } catch (e) { ends(); throw e; }"
    "apply(then, done, [function () { ends(); }, function () { ends(); }]);"
    "return done;"
    "}}[name];"
    "});"
    "});"
    "}"
    "})";

JSCValue* teller(JSCContext* context, guint64 pageId, void (*callback)(gpointer)) {
    return jsc_value_new_function(context, nullptr, G_CALLBACK(callback), new guint64(pageId),
                                  +[](gpointer p) { delete static_cast<guint64*>(p); }, G_TYPE_NONE, 0);
}

}  // namespace

void rememberExtension(WebKitWebExtension* e) { extension() = e; }

void announceOwnClipboardWrites(WebKitWebPage* page, JSCContext* context) {
    const guint64 id = webkit_web_page_get_id(page);
    JSCValue* announce = jsc_context_evaluate(context, kAnnounce, -1);
    JSCValue* onStart = teller(context, id, starts);
    JSCValue* onEnd = teller(context, id, ends);
    if (announce && jsc_value_is_function(announce)) {
        JSCValue* done = jsc_value_function_call(announce, JSC_TYPE_VALUE, onStart, JSC_TYPE_VALUE, onEnd, G_TYPE_NONE);
        if (done) g_object_unref(done);
    }
    mc::web_extension::warnIfThrew(context, "the web application's clipboard writes could not be announced");
    g_object_unref(onEnd);
    g_object_unref(onStart);
    if (announce) g_object_unref(announce);
}

// The web view (GtkWebView): its settings, the bridge between the page and the native message
// handlers, its loads and navigations, and the operations of the WebView seam. What reaches past
// the page is in webkit_page_limits.cpp, what the page asks of the user in
// webkit_web_view_dialogs.cpp.

#include "platform/linux/webkit_web_views.h"

#include "platform/linux/webkit_clipboard_gate.h"
#include "platform/linux/webkit_drop_gate.h"
#include "platform/linux/webkit_web_view_internal.h"
#include "platform/log.h"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace mc {

std::string takeString(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

void SignalConnections::connect(void* instance, const char* signal, void (*handler)(), void* data) {
    add(instance, g_signal_connect(instance, signal, handler, data));
}

void SignalConnections::disconnectAll() {
    for (const Connection& c : connections_) g_signal_handler_disconnect(c.instance, c.id);
    connections_.clear();
}

namespace {

// The DOM event through which the page's handlers reach the bridge.
constexpr const char* kBridgeEvent = "mouse-companion-message";

// A script that runs `body` with `names` (the message names) and `type` (the event's type).
std::string withNamesAndEvent(const std::vector<std::string>& names, const char* body) {
    return std::string("(function(names, type){") + body + "})(" + nlohmann::json(names).dump() + ", " +
           nlohmann::json(kBridgeEvent).dump() + ");";
}

// Page world, top frame, document start: window.webkit.messageHandlers.<name>.postMessage(body)
// for each name, as plain forwarding functions that hand [name, body] to the bridge as an event
// on the document (a text body stays a text; anything else is no text). They carry nothing the
// page could not make itself; what makes a message count is decided by the bridge and the
// native side. What they use is taken now, so nothing the page replaces later takes part in
// posting or sees a message.
std::string pageHandlers(const std::vector<std::string>& names) {
    return withNamesAndEvent(
        names,
        "if (window.webkit) return;"
        "var dispatch = EventTarget.prototype.dispatchEvent.bind(document), Message = CustomEvent, handlers = {};"
        "names.forEach(function(name){"
        "handlers[name] = {postMessage: function(body){"
        "dispatch(new Message(type, {detail: [name, typeof body === 'string' ? body : null]}));"
        "}};"
        "});"
        "window.webkit = {messageHandlers: handlers};");
}

// The bridge's world, top frame, document start: hands each event of the page's handlers to
// the message handler of its name as [origin of the document now, body]. Only scripts of the
// top-level document (and of frames of its own origin) can dispatch an event on it.
// document.open() removes the document's listeners and makes the engine run this again, which
// adds the listener back, once: it is always the same function.
std::string bridge(const std::vector<std::string>& names) {
    return withNamesAndEvent(
        names,
        "if (!globalThis.forwardMessage) {"
        "var handlers = window.webkit.messageHandlers, known = new Map();"
        "names.forEach(function(name){ known.set(name, handlers[name]); });"
        "globalThis.forwardMessage = function(event){"
        "var detail = event.detail;"
        "if (!Array.isArray(detail) || detail.length !== 2 || !known.has(detail[0])) return;"
        "var body = detail[1];"
        "known.get(detail[0]).postMessage([window.location.origin, typeof body === 'string' ? body : null]);"
        "};"
        "}"
        "document.addEventListener(type, globalThis.forwardMessage);");
}

ScriptResult resultOf(JSCValue* value) {
    if (!value) return ScriptResult::error("no value");
    if (jsc_value_is_string(value)) return ScriptResult::string(takeString(jsc_value_to_string(value)));
    if (jsc_value_is_null(value)) return ScriptResult::null();
    if (jsc_value_is_undefined(value)) return {ScriptResult::Kind::Undefined, {}};
    return {ScriptResult::Kind::Other, takeString(jsc_value_to_json(value, 0))};
}

void applyConfiguration(WebKitSettings* s, const WebViewConfiguration& c) {
    webkit_settings_set_minimum_font_size(s, static_cast<guint32>(c.minimumFontSize));
    webkit_settings_set_enable_javascript(s, c.javaScriptEnabled);
    webkit_settings_set_javascript_can_open_windows_automatically(s, c.javaScriptCanOpenWindowsAutomatically);
    webkit_settings_set_media_playback_requires_user_gesture(s, c.mediaPlaybackRequiresUserAction);
    const gchar* standard = webkit_settings_get_user_agent(s);
    const std::string standardAgent = standard ? standard : "";
    const std::string suffix = " " + c.applicationNameForUserAgent;
    // WebKitGTK's standard agent already ends with the browser's product token; it is not added
    // a second time.
    const bool present = standardAgent.size() >= suffix.size() &&
                         standardAgent.compare(standardAgent.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!c.applicationNameForUserAgent.empty() && !present) {
        const std::string& app = c.applicationNameForUserAgent;
        const size_t slash = app.find('/');
        const std::string name = app.substr(0, slash);
        const std::string version = slash == std::string::npos ? "" : app.substr(slash + 1);
        webkit_settings_set_user_agent_with_application_details(s, name.c_str(),
                                                                 version.empty() ? nullptr : version.c_str());
    }
    webkit_settings_set_allow_file_access_from_file_urls(s, c.allowFileAccessFromFileURLs);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, c.allowsBackForwardNavigationGestures);
}

// What the engine tells of a navigation. The document that started it is known from the
// request's referrer, which the engine sets from that document's address (its referrer policy
// may shorten it to the origin or leave it out, never name another document).
NavigationAction navigationAction(WebKitNavigationAction* action) {
    NavigationAction a;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    a.url = uri ? uri : "";
    a.isUserGesture = webkit_navigation_action_is_user_gesture(action);
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    if (referrer) a.initiatorOrigin = originOf(referrer);
    return a;
}

struct Evaluation {
    Liveness<GtkWebView>::Ref alive;
    ScriptCompletion completion;
};

// A message handler registered in the bridge's world under `name`.
struct MessageHandler {
    GtkWebView* view;
    std::string name;
};

// An address as a log line may show it: scheme, host, port and path; what a query, a fragment or
// a user part carries (tokens, names) stays out.
std::string addressForLog(const char* uri) {
    if (!uri || !*uri) return "(no address)";
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return "(an address that does not parse)";
    gchar* shown = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(parsed), nullptr, g_uri_get_host(parsed),
                              g_uri_get_port(parsed), g_uri_get_path(parsed), nullptr, nullptr);
    g_uri_unref(parsed);
    return takeString(shown);
}

// ---- the view's signals ----

// script-message-received::<name> on the content manager: a message the bridge posted.
void onScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* handler = static_cast<MessageHandler*>(data);
    GtkWebView* self = handler->view;
    if (!self->delegate()) return;
    self->bridgeMessage(handler->name, webkit_javascript_result_get_js_value(result));
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A response is used when the engine can show it. One it cannot show is refused rather
        // than shown as text: the frame keeps its document and nothing becomes a file.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    NavigationAction a = navigationAction(action);
    a.targetsNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (a.isUserGesture) a.userGesture = self->userInput();
    NavigationPolicy policy = self->delegate() ? self->delegate()->decidePolicyForNavigationAction(*self, a)
                                               : NavigationPolicy::Allow;
    if (policy == NavigationPolicy::Cancel) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
}

// The engine makes no view of its own for a new window: the delegate is told, and may make one.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    NavigationAction a = navigationAction(action);
    a.targetsNewWindow = true;
    if (a.isUserGesture) a.userGesture = self->userInput();
    if (self->delegate()) self->delegate()->createWebView(*self, a);
    return nullptr;
}

// A failed load is handled here, so the engine loads no error page of its own: the view keeps
// the document it showed.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    static_cast<GtkWebView*>(data)->loadFailedAt(event, uri, error);
    return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    static_cast<GtkWebView*>(data)->loadChanged(event);
}

}  // namespace

GtkWebView::GtkWebView(WebKitWebContext* context, const WebViewConfiguration& configuration) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    applyConfiguration(settings, configuration);

    const auto& names = configuration.scriptMessageNames;
    // World null: the page's own world.
    auto addScript = [content](const std::string& source, const char* world) {
        const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
                  : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    if (!names.empty()) {
        addScript(bridge(names), kBridgeWorld);
        addScript(pageHandlers(names), nullptr);
    }
    for (const std::string& source : configuration.userScriptsAtDocumentStart) addScript(source, nullptr);

    refuseDownloads(context);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                         "user-content-manager", content, nullptr));
    g_object_ref_sink(view_);
    g_object_unref(settings);
    trackWebProcessOf(view_);
    gateEngineClipboardWrites(view_);

    // Handlers live in the bridge's world only: the page's world, and every frame, has none.
    for (const std::string& name : names) {
        const std::string signal = "script-message-received::" + name;
        messageNames_.push_back(name);
        connections_.add(content, g_signal_connect_data(
                                      content, signal.c_str(), G_CALLBACK(onScriptMessageReceived),
                                      new MessageHandler{this, name},
                                      +[](gpointer data, GClosure*) { delete static_cast<MessageHandler*>(data); },
                                      GConnectFlags(0)));
        webkit_user_content_manager_register_script_message_handler_in_world(content, name.c_str(), kBridgeWorld);
    }
    g_object_unref(content);  // the view holds it

    connections_.connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    connections_.connect(view_, "create", G_CALLBACK(onCreate), this);
    connections_.connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    connections_.connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    connectDialogs();
    connectPageLimits();
}

GtkWebView::~GtkWebView() {
    delegate_ = nullptr;
    dropGate_.reset();
    cancelFrameRestore();
    if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_))
        for (const std::string& name : messageNames_)
            webkit_user_content_manager_unregister_script_message_handler_in_world(content, name.c_str(), kBridgeWorld);
    connections_.disconnectAll();
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
        gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
}

GtkWidget* GtkWebView::widget() const { return GTK_WIDGET(view_); }

void GtkWebView::loadFailedAt(int event, const char* uri, const GError* error) {
    // A load that another load or a decision of this view replaced did not fail: a debug line.
    // Any other failure leaves one warning with the engine's reason.
    const bool replaced = error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                    g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                    WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
    const std::string address = addressForLog(uri);
    const char* reason = error && error->message ? error->message : "no reason given";
    if (replaced) log::debug("web view: the load of %s stopped: %s", address.c_str(), reason);
    else log::warning("web view: the page %s did not load: %s", address.c_str(), reason);
    loadFailed_ = true;
    if (event != WEBKIT_LOAD_COMMITTED) loading_ = false;  // the document before it stays
    // A view that has shown no document has nothing to keep: it is not drawn, so what lies
    // under it is seen and can be pressed, until a document is there.
    if (!hadDocument_) {
        emptyAfterFailure_ = true;
        applyVisibility();
    }
}

void GtkWebView::applyVisibility() { gtk_widget_set_visible(GTK_WIDGET(view_), !hidden_ && !emptyAfterFailure_); }

void GtkWebView::loadChanged(int event) {
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            loading_ = true;
            loadFailed_ = false;
            // The page is left, and a full screen it had ends. What reaches past the page is
            // decided before the next document is made (the engine gives a document the features
            // that are on as it is made): by the address it comes from.
            leaveFullScreen();
            setDeviceAccess(grantsAddress(url()));
            break;
        case WEBKIT_LOAD_REDIRECTED:
            setDeviceAccess(grantsAddress(url()));
            break;
        case WEBKIT_LOAD_COMMITTED:
            loading_ = false;
            committedOrigin_ = originOf(url());
            setDeviceAccess(grantsDocument());
            hadDocument_ = true;
            emptyAfterFailure_ = false;
            applyVisibility();
            break;
        case WEBKIT_LOAD_FINISHED:
            if (loadFailed_) return;
            if (delegate_) delegate_->didFinishNavigation(*this);
            break;
        default:
            break;
    }
}

void GtkWebView::bridgeMessage(const std::string& name, JSCValue* value) {
    // Only the bridge posts here, from the top-level document: [origin of that document, body].
    if (!value || !jsc_value_is_array(value)) return;
    ScriptMessage message;
    message.name = name;
    JSCValue* origin = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* body = jsc_value_object_get_property_at_index(value, 1);
    const std::string poster = jsc_value_is_string(origin) ? takeString(jsc_value_to_string(origin)) : std::string();
    if (jsc_value_is_string(body)) message.body = takeString(jsc_value_to_string(body));
    g_object_unref(origin);
    g_object_unref(body);
    message.isMainFrame = true;
    // The sender is the view's committed document while no other load has started since; a
    // message that a document the view has left posted on its way out (its origin is not the
    // current one) counts for no origin.
    const std::string current = documentOrigin();
    if (!current.empty() && originOf(poster) == current) message.origin = current;
    if (delegate_) delegate_->didReceiveScriptMessage(*this, message);
}

std::string GtkWebView::documentOrigin() const { return loading_ ? std::string() : committedOrigin_; }

void GtkWebView::loadURL(const std::string& url) {
    if (loadAfterWebsiteDataCleanup(view_, alive_.ref(), url, [this, url] { loadURL(url); })) return;
    webkit_web_view_load_uri(view_, url.c_str());
}

std::string GtkWebView::url() const {
    if (std::optional<std::string> waiting = loadWaitingForWebsiteDataCleanup(view_)) return *waiting;
    const gchar* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

void GtkWebView::reload() { webkit_web_view_reload(view_); }
bool GtkWebView::canGoBack() const { return webkit_web_view_can_go_back(view_); }
bool GtkWebView::canGoForward() const { return webkit_web_view_can_go_forward(view_); }
void GtkWebView::goBack() { webkit_web_view_go_back(view_); }
void GtkWebView::goForward() { webkit_web_view_go_forward(view_); }

void GtkWebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
    auto* pending = new Evaluation{alive_.ref(), std::move(completion)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Evaluation> pending(static_cast<Evaluation*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            ScriptResult r = error ? ScriptResult::error(error->message ? error->message : "") : resultOf(value);
            if (error) g_error_free(error);
            if (value) g_object_unref(value);
            if (!pending->alive || !pending->completion) return;
            pending->completion(r);
        },
        pending);
}

void GtkWebView::evaluateJavaScriptInDocumentOf(const std::string& origin, const std::string& script,
                                                ScriptCompletion completion) {
    // Decided in the document itself when the script runs: the view may have moved on to
    // another document since the script was sent. A page cannot redefine window.location.
    evaluateJavaScript("if (window.location.origin === " + nlohmann::json(origin).dump() + ") {\n" + script + "\n}",
                       std::move(completion));
}

void GtkWebView::setCustomUserAgent(const std::string& userAgent) {
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), userAgent.c_str());
}

std::string GtkWebView::customUserAgent() const {
    const gchar* agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(view_));
    return agent ? agent : "";
}

void GtkWebView::removeCaches() {
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_);
    if (!data) return;
    webkit_website_data_manager_clear(
        data, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE),
        0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            g_autoptr(GError) error = nullptr;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error))
                log::warning("web view: the page caches were not removed: %s", error ? error->message : "no reason given");
        },
        nullptr);
}

void GtkWebView::setHidden(bool hidden) {
    hidden_ = hidden;
    applyVisibility();
}
bool GtkWebView::isHidden() const { return hidden_; }

}  // namespace mc

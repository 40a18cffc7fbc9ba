#include "platform/linux/webkit_web_views.h"

#include "platform/linux/webkit_clipboard_gate.h"
#include "platform/linux/webkit_drop_gate.h"
#include "platform/linux/webkit_origin_storage.h"

#include "platform/log.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/statvfs.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace mc {

namespace {

// The script world of the application's own bridge. Page scripts can neither read nor replace
// what lives in it; only the view's own script below runs in it, in the top frame only, so the
// message handlers registered in it hear from that script alone.
constexpr const char* kBridgeWorld = "mouse-companion-bridge";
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

std::string takeString(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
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
    std::weak_ptr<int> alive;
    ScriptCompletion completion;
};

// The application saves nothing from a web view. Every download the engine starts on a context
// (a page's download element, the engine's own "Download Linked File" or "Save Image As") is
// cancelled as it starts, before it has a destination; should the engine still ask where to
// write it, it is refused there too. Done once per context, for every view on it.
gboolean refuseDestination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void cancelDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(refuseDestination), nullptr);
    webkit_download_cancel(download);
}

void refuseDownloads(WebKitWebContext* context) {
    static const GQuark refused = g_quark_from_static_string("mouse-companion-downloads-refused");
    if (g_object_get_qdata(G_OBJECT(context), refused)) return;
    g_object_set_qdata(G_OBJECT(context), refused, GINT_TO_POINTER(1));
    g_signal_connect(context, "download-started", G_CALLBACK(cancelDownload), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Website data and web processes

namespace {

// The WebKitWebView of every live view, so that their web processes can be ended at quit.
std::vector<WebKitWebView*>& liveWebViews() {
    static std::vector<WebKitWebView*> views;
    return views;
}

void trackWebProcessOf(WebKitWebView* view) {
    liveWebViews().push_back(view);
    g_object_weak_ref(
        G_OBJECT(view),
        +[](gpointer, GObject* gone) {
            auto& views = liveWebViews();
            views.erase(std::remove(views.begin(), views.end(), reinterpret_cast<WebKitWebView*>(gone)), views.end());
        },
        nullptr);
}

// How long the views' loads wait at most for the removal of other sites' data at start-up.
constexpr guint kWebsiteDataCleanupDeadlineMs = 5000;

// The removal of other sites' website data that a context starts with, and the loads that wait
// for it (the last one asked of each view).
struct WebsiteDataCleanup {
    // A view's load, asked again through the view once the wait is over.
    struct Load {
        WebKitWebView* view;  // for telling views apart only
        std::weak_ptr<int> alive;
        std::string url;
        std::function<void()> again;
    };
    WebKitWebsiteDataManager* manager = nullptr;
    std::string keptHost;
    GCancellable* cancellable = g_cancellable_new();
    guint deadline = 0;
    bool started = false;
    bool done = false;
    int removals = 0;  // removals asked of the engine and not yet answered
    std::vector<Load> waiting;

    ~WebsiteDataCleanup() {
        if (deadline) g_source_remove(deadline);
        g_object_unref(cancellable);
        if (manager) g_object_unref(manager);
    }
};
using CleanupRef = std::shared_ptr<WebsiteDataCleanup>;

GQuark cleanupQuark() { return g_quark_from_static_string("mouse-companion-website-data-cleanup"); }

CleanupRef cleanupOf(WebKitWebView* view) {
    WebKitWebContext* context = webkit_web_view_get_context(view);
    auto* ref = context ? static_cast<CleanupRef*>(g_object_get_qdata(G_OBJECT(context), cleanupQuark())) : nullptr;
    return ref ? *ref : nullptr;
}

// Ends the wait: the waiting views load what was last asked of them.
void finishCleanup(WebsiteDataCleanup& cleanup) {
    if (cleanup.done) return;
    cleanup.done = true;
    if (cleanup.deadline) g_source_remove(cleanup.deadline);
    cleanup.deadline = 0;
    std::vector<WebsiteDataCleanup::Load> waiting;
    waiting.swap(cleanup.waiting);
    for (const auto& load : waiting)
        if (!load.alive.expired()) load.again();
}

// Whether website data of that name belongs to the site of `host`. The engine names a site by
// its host's registrable domain (the host itself for an address or a single-label name).
bool isSiteOf(const std::string& name, const std::string& host) {
    if (name.empty() || host.empty()) return false;
    if (name == host) return true;
    return host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
           host[host.size() - name.size() - 1] == '.';
}

void onOtherSitesRemoved(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CleanupRef> cleanup(static_cast<CleanupRef*>(data));
    GError* error = nullptr;
    if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
        log::warning("web views: the website data of other sites than the web application was not removed: %s",
                     error ? error->message : "no reason given");
        if (error) g_error_free(error);
    }
    if (--(*cleanup)->removals <= 0) finishCleanup(**cleanup);
}

void onWebsiteDataFetched(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CleanupRef> cleanup(static_cast<CleanupRef*>(data));
    WebsiteDataCleanup& c = **cleanup;
    GError* error = nullptr;
    GList* sites = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
    if (error) {
        log::warning("web views: the stored website data could not be listed, other sites' data is kept: %s",
                     error->message);
        g_error_free(error);
        finishCleanup(c);
        return;
    }
    GList* others = nullptr;
    GList* kept = nullptr;
    for (GList* l = sites; l; l = l->next) {
        auto* site = static_cast<WebKitWebsiteData*>(l->data);
        const gchar* name = webkit_website_data_get_name(site);
        if (isSiteOf(name ? name : "", c.keptHost)) {
            // The engine keeps service workers by site, those of the site's other origins with
            // the web application's: all go (the web application registers its own again).
            if (webkit_website_data_get_types(site) & WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS)
                kept = g_list_prepend(kept, webkit_website_data_ref(site));
            continue;
        }
        log::debug("web views: removing the website data of %s", name ? name : "(unnamed)");
        others = g_list_prepend(others, webkit_website_data_ref(site));
    }
    g_list_free_full(sites, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    if (!others && !kept) {
        finishCleanup(c);
        return;
    }
    if (others) {
        ++c.removals;
        webkit_website_data_manager_remove(c.manager, WEBKIT_WEBSITE_DATA_ALL, others, c.cancellable,
                                           onOtherSitesRemoved, new CleanupRef(*cleanup));
        g_list_free_full(others, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    }
    if (kept) {
        ++c.removals;
        webkit_website_data_manager_remove(c.manager, WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, kept,
                                           c.cancellable, onOtherSitesRemoved, new CleanupRef(*cleanup));
        g_list_free_full(kept, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    }
}

// Marks the context to remove every site's website data but `keptHost`'s before its views load
// anything; the removal starts with the first load a view asks for (the engine lists no data
// before a view is made on the context) and ends at the latest after a deadline.
void removeOtherSitesData(WebKitWebContext* context, const std::string& keptHost) {
    auto cleanup = std::make_shared<WebsiteDataCleanup>();
    cleanup->manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(webkit_web_context_get_website_data_manager(context)));
    cleanup->keptHost = keptHost;
    g_object_set_qdata_full(G_OBJECT(context), cleanupQuark(), new CleanupRef(cleanup),
                            +[](gpointer data) { delete static_cast<CleanupRef*>(data); });
}

void startCleanup(const CleanupRef& cleanup) {
    cleanup->started = true;
    cleanup->deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kWebsiteDataCleanupDeadlineMs,
        +[](gpointer data) -> gboolean {
            auto* c = static_cast<WebsiteDataCleanup*>(data);
            c->deadline = 0;
            log::warning("web views: the removal of other sites' website data took over %u s; pages load meanwhile",
                         kWebsiteDataCleanupDeadlineMs / 1000);
            g_cancellable_cancel(c->cancellable);
            finishCleanup(*c);
            return G_SOURCE_REMOVE;
        },
        cleanup.get(), nullptr);
    webkit_website_data_manager_fetch(cleanup->manager, WEBKIT_WEBSITE_DATA_ALL, cleanup->cancellable,
                                      onWebsiteDataFetched, new CleanupRef(cleanup));
}

// Whether the view's load of `url` waits for the removal of other sites' data; then `again`
// asks for it once the removal is over, unless the view (`alive`) has gone or asked for another
// load meanwhile.
bool loadAfterWebsiteDataCleanup(WebKitWebView* view, const std::weak_ptr<int>& alive, const std::string& url,
                                 std::function<void()> again) {
    CleanupRef cleanup = cleanupOf(view);
    if (!cleanup || cleanup->done) return false;
    if (!cleanup->started) startCleanup(cleanup);
    std::erase_if(cleanup->waiting, [view](const WebsiteDataCleanup::Load& l) { return l.view == view; });
    cleanup->waiting.push_back({view, alive, url, std::move(again)});
    return true;
}

std::optional<std::string> loadWaitingForWebsiteDataCleanup(WebKitWebView* view) {
    CleanupRef cleanup = cleanupOf(view);
    if (!cleanup || cleanup->done) return std::nullopt;
    for (const auto& load : cleanup->waiting)
        if (load.view == view && !load.alive.expired()) return load.url;
    return std::nullopt;
}

// The share of the volume holding `directory` that `bytes` are (the engine's storage limits are
// shares of that volume's capacity); negative when the volume's capacity is not known.
double shareOfVolume(std::uint64_t bytes, const std::string& directory) {
    struct statvfs volume {};
    if (statvfs(directory.c_str(), &volume) != 0) return -1;
    const double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
    if (capacity <= 0) return -1;
    return std::min(1.0, static_cast<double>(bytes) / capacity);
}

// A context whose website data manager bounds what origins store as `policy` says. The data
// stays in the engine's default folder, $XDG_DATA_HOME/<program name>, where earlier runs kept it.
WebKitWebContext* boundedContext(const WebsiteDataPolicy& policy) {
    const std::string directory =
        takeString(g_build_filename(g_get_user_data_dir(), g_get_prgname() ? g_get_prgname() : "", nullptr));
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
        const int error = errno;
        log::warning("web views: the website data folder %s could not be made: %s", directory.c_str(),
                     g_strerror(error));
    }
    // No engine process runs yet: what other origins of the web application's site stored goes
    // now (the engine's removal below goes by whole site and keeps that site).
    removeOtherOriginsStorage(
        directory,
        takeString(g_build_filename(g_get_user_cache_dir(), g_get_prgname() ? g_get_prgname() : "", nullptr)),
        originOf(policy.keptOrigin));
    const double origin = shareOfVolume(policy.originStorageLimit, directory);
    const double total = shareOfVolume(policy.totalStorageLimit, directory);
    if (origin < 0 || total < 0)
        log::warning("web views: the capacity of the volume of %s is not known; website storage keeps the "
                     "engine's limits",
                     directory.c_str());
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("origin-storage-ratio", origin, "total-storage-ratio", total, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

// The directory of the web processes' module, decided by where this program is. An installed
// program takes the module installed with it (<prefix>/<libdir>/mousecompanion/web-extensions,
// reached from <prefix>/<bindir>), wherever the prefix was chosen at installation, as it finds
// its resources; a program of the build tree (the application, a test) takes the build tree's.
// No other copy is taken: the module of another installation or build may not match this one.
bool holdsWebExtension(const std::filesystem::path& directory) {
    std::error_code ec;
    return std::filesystem::is_regular_file(directory / "libmc_web_extension.so", ec);
}

std::string webExtensionDirectory() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        log::warning("web views: this program's own path is not known (/proc/self/exe: %s)", ec.message().c_str());
        return {};
    }
    const fs::path installed = (program.parent_path() / MC_WEB_EXTENSION_FROM_BINDIR).lexically_normal();
    if (holdsWebExtension(installed)) return installed.string();
    const fs::path tree = fs::weakly_canonical(MC_BUILD_TREE, ec);
    if (!ec) {
        const fs::path inTree = program.lexically_relative(tree);
        if (!inTree.empty() && *inTree.begin() != ".." && holdsWebExtension(MC_WEB_EXTENSION_BUILD_DIR))
            return MC_WEB_EXTENSION_BUILD_DIR;
    }
    return {};
}

// Each web process the context starts loads the module, told which origin keeps the clipboard.
// Without the module, other sites can write the clipboard after a click: said once per context.
struct ClipboardGuard {
    std::string origin;
    std::string directory;
};

void initializeWebExtensions(WebKitWebContext* context, gpointer data) {
    auto* guard = static_cast<ClipboardGuard*>(data);
    if (!guard->directory.empty()) webkit_web_context_set_web_extensions_directory(context, guard->directory.c_str());
    const gchar* origins[] = {guard->origin.c_str(), nullptr};
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_strv(origins, guard->origin.empty() ? 0 : 1));
}

void guardClipboard(WebKitWebContext* context, const std::string& origin) {
    auto* guard = new ClipboardGuard{origin, webExtensionDirectory()};
    if (guard->directory.empty())
        log::warning("web views: the web process module (libmc_web_extension.so) is not installed beside this "
                     "program (in <prefix>/%s); other sites may write the clipboard",
                     MC_WEB_EXTENSION_INSTALL_LIBDIR);
    // A later factory on the same context replaces the earlier one's answer.
    if (auto* earlier = static_cast<gulong*>(g_object_get_data(G_OBJECT(context), "mc-clipboard-guard")))
        g_signal_handler_disconnect(context, *earlier);
    const gulong id = g_signal_connect_data(
        context, "initialize-web-extensions", G_CALLBACK(initializeWebExtensions), guard,
        +[](gpointer data, GClosure*) { delete static_cast<ClipboardGuard*>(data); }, GConnectFlags(0));
    g_object_set_data_full(G_OBJECT(context), "mc-clipboard-guard", new gulong(id),
                           +[](gpointer p) { delete static_cast<gulong*>(p); });
}

// The host of an origin, in lower case; empty when it has none.
std::string hostOf(const std::string& origin) {
    GUri* uri = g_uri_parse(originOf(origin).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    const gchar* host = g_uri_get_host(uri);
    std::string out = host ? takeString(g_ascii_strdown(host, -1)) : std::string();
    g_uri_unref(uri);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GtkWebView

namespace {
void runFileChooser(GtkWebView& view, WebKitFileChooserRequest* request);
}  // namespace

namespace {

struct MessageHandler {
    GtkWebView* view;
    std::string name;
};

}  // namespace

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
        auto* handler = new MessageHandler{this, name};
        const std::string signal = "script-message-received::" + name;
        messageNames_.push_back(name);
        messageHandlers_.push_back(g_signal_connect_data(
            content, signal.c_str(),
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                auto* h = static_cast<MessageHandler*>(data);
                GtkWebView* self = h->view;
                if (!self->delegate()) return;
                self->bridgeMessage(h->name, webkit_javascript_result_get_js_value(result));
            }),
            handler, +[](gpointer data, GClosure*) { delete static_cast<MessageHandler*>(data); },
            GConnectFlags(0)));
        webkit_user_content_manager_register_script_message_handler_in_world(content, name.c_str(), kBridgeWorld);
    }
    g_object_unref(content);  // the view holds it

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWebView*>(data);
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                             // A response is used when the engine can show it. One it cannot show
                             // is refused rather than shown as text: the frame keeps its document
                             // and nothing becomes a file.
                             if (webkit_response_policy_decision_is_mime_type_supported(
                                     WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                                 webkit_policy_decision_use(decision);
                             else
                                 webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(navigation);
                         NavigationAction a = navigationAction(action);
                         a.targetsNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
                         if (a.isUserGesture) a.userGesture = self->userInput();
                         NavigationPolicy policy = self->delegate()
                                                       ? self->delegate()->decidePolicyForNavigationAction(*self, a)
                                                       : NavigationPolicy::Allow;
                         if (policy == NavigationPolicy::Cancel) webkit_policy_decision_ignore(decision);
                         else webkit_policy_decision_use(decision);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                         auto* self = static_cast<GtkWebView*>(data);
                         NavigationAction a = navigationAction(action);
                         a.targetsNewWindow = true;
                         if (a.isUserGesture) a.userGesture = self->userInput();
                         if (self->delegate()) self->delegate()->createWebView(*self, a);
                         return nullptr;
                     }),
                     this);
    // A failed load is handled here, so the engine loads no error page of its own: the view keeps
    // the document it showed.
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) -> gboolean {
                         static_cast<GtkWebView*>(data)->loadFailedAt(event, uri, error);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         static_cast<GtkWebView*>(data)->loadChanged(event);
                     }),
                     this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    // A page's print() shows nothing (the engine would open the print dialog) and goes on.
    g_signal_connect(view_, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWebView*>(data);
                         if (!self->delegate()) return FALSE;
                         // Only for a document the delegate grants it: decided once the view
                         // knows which document asks. Held until then (released with the answer,
                         // or with the view).
                         std::shared_ptr<WebKitFileChooserRequest> held(
                             WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), g_object_unref);
                         self->askingDocumentOrigin([self, held](const std::string& origin) {
                             if (!self->delegate() || origin.empty() ||
                                 !self->delegate()->grantsDeviceAccess(*self, origin) || !self->grantsDocument()) {
                                 mc::log::message("web view: a file chooser was refused to %s",
                                                  origin.empty() ? "a frame of another origin" : origin.c_str());
                                 webkit_file_chooser_request_cancel(held.get());
                                 return;
                             }
                             runFileChooser(*self, WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(held.get())));
                         });
                         return TRUE;
                     }),
                     this);
    connectPageLimits();
}

namespace {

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
                gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
                if (path) paths.push_back(takeString(path));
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

}  // namespace

// ---- what reaches past the page, and drops ----

namespace {

// The engine features a document gets only when the delegate grants its origin.
constexpr const char* kDeviceFeatures[] = {"FullScreen", "PointerLock", "AsyncClipboardAPI"};

// In the application's script world, which page scripts cannot reach: the origin of the document
// with the keyboard focus, going down through the focused frames. A frame whose document the
// world cannot read is of another origin than its parent: it answers no origin.
constexpr const char* kFocusedOrigin =
    "(function(){"
    "var d = document;"
    "for (var i = 0; i < 64; ++i) {"
    "var a = d.activeElement;"
    "if (!a || (a.localName !== 'iframe' && a.localName !== 'frame')) return d.location.origin;"
    "var inner = null;"
    "try { inner = a.contentDocument; } catch (e) { inner = null; }"
    "if (!inner) return '';"
    "d = inner;"
    "}"
    "return '';"
    "})()";

// In the application's script world: the origin of the document at the point (x, y) of the view's
// top-level document (CSS pixels), going down through the frames there as the engine does for a
// pointer event. A frame whose document the world cannot read is of another origin than its
// parent: it answers no origin.
std::string originAtPoint(double x, double y) {
    return "(function(x, y){"
           "var d = document;"
           "for (var i = 0; i < 64; ++i) {"
           "var e = d.elementFromPoint(x, y);"
           "if (!e || (e.localName !== 'iframe' && e.localName !== 'frame')) return d.location.origin;"
           "var inner = null;"
           "try { inner = e.contentDocument; } catch (error) { inner = null; }"
           "if (!inner) return '';"
           "var r = e.getBoundingClientRect();"
           "x -= r.left + e.clientLeft;"
           "y -= r.top + e.clientTop;"
           "d = inner;"
           "}"
           "return '';"
           "})(" + nlohmann::json(x).dump() + ", " + nlohmann::json(y).dump() + ")";
}

// In the application's script world, while a drag is over the view: no frame of the top-level
// document is hit by the pointer (each gets pointer-events: none), so the drag's events and its
// drop go to the top-level document, which takes them (the web process module), never into a frame
// that may not run the module's listeners (one sandboxed without scripts). Put back as it was
// ("false") once the drag has gone or been dropped. Frames made during the drag are taken at the
// next motion.
std::string shieldFrames(bool on) {
    return std::string("(function(on){"
                       "var saved = globalThis.shieldedFrames || (globalThis.shieldedFrames = new Map());"
                       "if (!on) {"
                       "saved.forEach(function(was, frame){ frame.style.setProperty('pointer-events', was[0], was[1]); });"
                       "saved.clear();"
                       "return;"
                       "}"
                       "var frames = document.querySelectorAll('iframe, frame, object, embed');"
                       "for (var i = 0; i < frames.length; ++i) {"
                       "var f = frames[i];"
                       "if (saved.has(f)) continue;"
                       "saved.set(f, [f.style.getPropertyValue('pointer-events'), "
                       "f.style.getPropertyPriority('pointer-events')]);"
                       "f.style.setProperty('pointer-events', 'none', 'important');"
                       "}"
                       "})(") +
           (on ? "true" : "false") + ")";
}

}  // namespace

struct GtkWebView::PageLimits {
    // A drag over the view: its frames are shielded at every motion (asked of the web process
    // before the engine hears of the motion), and put back once the drag has left for good or
    // its drop has been handed to the page.
    static gboolean dragMotion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        view->cancelFrameRestore();
        view->runInBridgeWorld(shieldFrames(true));
        return FALSE;  // the engine goes on with the motion
    }
    static void dragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
        // A drop follows a leave at once: the frames come back only if none does.
        static_cast<GtkWebView*>(self)->restoreFramesLater(500);
    }

    // The user's own input in the view: each press of a pointer button or a key is a new user
    // gesture (what the engine does with the event is unchanged).
    static gboolean userInput(GtkWidget* widget, GdkEvent* event, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        const GdkEventType type = gdk_event_get_event_type(event);
        if (type == GDK_BUTTON_PRESS) {
            // Where the press lands in the page (the view's coordinates over its zoom).
            gdouble rootX = 0, rootY = 0;
            gdk_event_get_root_coords(event, &rootX, &rootY);
            int left = 0, top = 0;
            gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
            double x = rootX - left, y = rootY - top;
            if (!gtk_widget_get_has_window(widget)) {
                GtkAllocation allocation;
                gtk_widget_get_allocation(widget, &allocation);
                x -= allocation.x;
                y -= allocation.y;
            }
            const double zoom = webkit_web_view_get_zoom_level(view->view_);
            // A press moves the focus to the document it lands in, and the document that loses
            // the focus hears of it at once (a blur event during the user's gesture): so the
            // input is that document's only while the focus is there already.
            view->noteUserInput(std::string("(function(){ var at = ") +
                                originAtPoint(x / (zoom > 0 ? zoom : 1), y / (zoom > 0 ? zoom : 1)) +
                                "; return at === " + kFocusedOrigin + " ? at : ''; })()");
        } else if (type == GDK_KEY_PRESS) {
            view->noteUserInput(kFocusedOrigin);  // a key goes to the focused document
        }
        return FALSE;
    }

    // Credentials only for a server the delegate allows; any other is cancelled, which stores
    // nothing and shows the response that came with the challenge.
    static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        std::string origin;
        if (WebKitSecurityOrigin* o = webkit_authentication_request_get_security_origin(request)) {
            origin = originOf(takeString(webkit_security_origin_to_string(o)));
            webkit_security_origin_unref(o);
        }
        const bool allowed = !webkit_authentication_request_is_for_proxy(request) && !origin.empty() &&
                             view->delegate() && view->delegate()->allowsAuthentication(*view, origin);
        if (allowed) return FALSE;  // the engine asks the user
        mc::log::message("web view: an authentication request of %s was cancelled",
                         origin.empty() ? "an unknown server" : origin.c_str());
        webkit_authentication_request_set_can_save_credentials(request, FALSE);
        webkit_authentication_request_cancel(request);
        return TRUE;
    }

    // Full screen for a granted top-level document only: TRUE keeps the window as it is.
    static gboolean enterFullScreen(WebKitWebView*, gpointer self) {
        auto* view = static_cast<GtkWebView*>(self);
        if (!view->grantsDocument()) {
            mc::log::message("web view: full screen was refused to %s", view->committedOrigin_.c_str());
            return TRUE;
        }
        view->fullScreen_ = true;
        return FALSE;
    }
    static gboolean leaveFullScreen(WebKitWebView*, gpointer self) {
        static_cast<GtkWebView*>(self)->fullScreen_ = false;
        return FALSE;
    }

    // Pointer lock for a granted document only, once the view knows which document asks.
    static gboolean permissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
        if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return FALSE;
        auto* view = static_cast<GtkWebView*>(self);
        std::shared_ptr<WebKitPermissionRequest> held(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)),
                                                      g_object_unref);
        view->askingDocumentOrigin([view, held](const std::string& origin) {
            const bool granted = !origin.empty() && view->delegate() &&
                                 view->delegate()->grantsDeviceAccess(*view, origin) && view->grantsDocument();
            if (granted) {
                webkit_permission_request_allow(held.get());
            } else {
                mc::log::message("web view: pointer lock was refused to %s",
                                 origin.empty() ? "a frame of another origin" : origin.c_str());
                webkit_permission_request_deny(held.get());
            }
        });
        return TRUE;
    }
};

void GtkWebView::connectPageLimits() {
    GtkWidget* w = GTK_WIDGET(view_);
    // Before any other handler of the view's drops: the gate takes the engine's own. Once a drop
    // has been performed or refused, the frames the drag shielded are put back.
    dropGate_ = std::make_unique<DropGate>(view_, [this] { restoreFramesLater(0); });
    g_signal_connect(w, "drag-motion", G_CALLBACK(PageLimits::dragMotion), this);
    g_signal_connect(w, "drag-leave", G_CALLBACK(PageLimits::dragLeave), this);
    dropGate_->connect();
    g_signal_connect(w, "button-press-event", G_CALLBACK(PageLimits::userInput), this);
    g_signal_connect(w, "key-press-event", G_CALLBACK(PageLimits::userInput), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(PageLimits::authenticate), this);
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(PageLimits::enterFullScreen), this);
    g_signal_connect(view_, "leave-fullscreen", G_CALLBACK(PageLimits::leaveFullScreen), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(PageLimits::permissionRequest), this);
    setDeviceAccess(false);  // until a granted document commits
}

bool GtkWebView::grantsAddress(const std::string& address) {
    const std::string origin = originOf(address);
    return !origin.empty() && delegate_ && delegate_->grantsDeviceAccess(*this, origin);
}

bool GtkWebView::grantsDocument() {
    const std::string origin = documentOrigin();
    return !origin.empty() && delegate_ && delegate_->grantsDeviceAccess(*this, origin);
}

void GtkWebView::setDeviceAccess(bool granted) {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(feature);
        for (const char* name : kDeviceFeatures)
            if (id && std::string(id) == name && webkit_settings_get_feature_enabled(settings, feature) != granted)
                webkit_settings_set_feature_enabled(settings, feature, granted);
    }
    webkit_feature_list_unref(features);
}

void GtkWebView::leaveFullScreen() {
    if (!fullScreen_) return;
    fullScreen_ = false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    if (GTK_IS_WINDOW(top)) gtk_window_unfullscreen(GTK_WINDOW(top));
}

void GtkWebView::runInBridgeWorld(const std::string& script) {
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                mc::log::message("web view: the frames of a drag were not shielded or put back: %s", error->message);
                g_error_free(error);
            }
            if (value) g_object_unref(value);
        },
        nullptr);
}

void GtkWebView::cancelFrameRestore() {
    if (frameRestore_) g_source_remove(frameRestore_);
    frameRestore_ = 0;
}

void GtkWebView::restoreFramesLater(unsigned milliseconds) {
    cancelFrameRestore();
    frameRestore_ = g_timeout_add(
        milliseconds,
        +[](gpointer data) -> gboolean {
            auto* view = static_cast<GtkWebView*>(data);
            view->frameRestore_ = 0;
            view->runInBridgeWorld(shieldFrames(false));
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkWebView::noteUserInput(const std::string& originScript) {
    const std::uint64_t input = ++userInput_;
    // Asked of the web process before the engine hands it the input, so answered before anything
    // the input makes a document ask.
    originInBridgeWorld(originScript, [this, input](const std::string& origin) {
        if (input != userInput_) return;  // a later input is being asked about
        inputOrigin_ = origin;
        inputOriginOf_ = input;
    });
}

void GtkWebView::askingDocumentOrigin(std::function<void(const std::string&)> done) {
    originInBridgeWorld(kFocusedOrigin, [this, done = std::move(done)](const std::string& focused) {
        // The engine lets a document ask only during a user gesture, and the user's latest input
        // went to one document: that document asks. The focus must still be in it (a script may
        // move the focus, never where the input went).
        const bool known = inputOriginOf_ == userInput_ && !inputOrigin_.empty();
        if (!known || focused != inputOrigin_) {
            mc::log::message("web view: the asking document is not the one the user's input went to (%s, focus in %s)",
                             known ? inputOrigin_.c_str() : "unknown", focused.empty() ? "another origin's frame"
                                                                                         : focused.c_str());
            done("");
            return;
        }
        done(focused);
    });
}

void GtkWebView::originInBridgeWorld(const std::string& script, std::function<void(const std::string&)> done) {
    struct Pending {
        std::weak_ptr<int> alive;
        std::function<void(const std::string&)> done;
    };
    auto* pending = new Pending{alive_, std::move(done)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string origin;
            if (error) {
                mc::log::message("web view: the document's origin is unknown: %s", error->message);
                g_error_free(error);
            } else if (value && jsc_value_is_string(value)) {
                origin = originOf(takeString(jsc_value_to_string(value)));
            }
            if (value) g_object_unref(value);
            if (pending->alive.expired()) return;
            pending->done(origin);
        },
        pending);
}

GtkWebView::~GtkWebView() {
    delegate_ = nullptr;
    dropGate_.reset();
    cancelFrameRestore();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    if (content) {
        for (const std::string& name : messageNames_)
            webkit_user_content_manager_unregister_script_message_handler_in_world(content, name.c_str(), kBridgeWorld);
        for (gulong id : messageHandlers_) g_signal_handler_disconnect(content, id);
    }
    g_signal_handlers_disconnect_by_data(view_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
        gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
}

GtkWidget* GtkWebView::widget() const { return GTK_WIDGET(view_); }

namespace {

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

}  // namespace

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
    if (loadAfterWebsiteDataCleanup(view_, alive_, url, [this, url] { loadURL(url); })) return;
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
    auto* pending = new Evaluation{alive_, std::move(completion)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Evaluation> pending(static_cast<Evaluation*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            ScriptResult r = error ? ScriptResult::error(error->message ? error->message : "") : resultOf(value);
            if (error) g_error_free(error);
            if (value) g_object_unref(value);
            if (pending->alive.expired() || !pending->completion) return;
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
        0, nullptr, nullptr, nullptr);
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

void GtkWebView::setHidden(bool hidden) {
    hidden_ = hidden;
    applyVisibility();
}
bool GtkWebView::isHidden() const { return hidden_; }

// ---------------------------------------------------------------------------------------------
// GtkHomeView: the web view laid over the fallback (picture, disconnected text, hint and retry).

GtkHomeView::GtkHomeView(WebKitWebContext* context, const WebViewConfiguration& configuration)
    : view_(context, configuration) {
    root_ = gtk_overlay_new();
    g_object_ref_sink(root_);
    GtkWidget* fallback = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(fallback, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(fallback, GTK_ALIGN_CENTER);
    picture_ = gtk_image_new();
    disconnectLabel_ = gtk_label_new("");
    hintLabel_ = gtk_label_new("网络连接不可用，请检查网络后重试");
    hintButton_ = gtk_button_new_with_label("重试");
    gtk_box_pack_start(GTK_BOX(fallback), picture_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback), disconnectLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback), hintLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback), hintButton_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(root_), fallback);
    GtkWidget* web = view_.widget();
    gtk_widget_set_hexpand(web, TRUE);
    gtk_widget_set_vexpand(web, TRUE);
    // The engine's accessible for the web view tells nothing of whether it shows; the box that
    // holds it shows and hides with it, so assistive tools see whether the page is there.
    page_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(page_), web, TRUE, TRUE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(root_), page_);
    gtk_widget_show_all(root_);
    g_object_bind_property(web, "visible", page_, "visible", G_BINDING_SYNC_CREATE);
    g_signal_connect(hintButton_, "clicked", G_CALLBACK(onHint), this);
    // Mapped: about to be drawn in a shown window, each time it is put in one or its window
    // comes back.
    g_signal_connect(root_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* home = static_cast<GtkHomeView*>(self);
                         if (home->willAppear_) home->willAppear_();
                     }),
                     this);
}

GtkHomeView::~GtkHomeView() {
    g_signal_handlers_disconnect_by_data(hintButton_, this);
    g_signal_handlers_disconnect_by_data(root_, this);
    gtk_container_remove(GTK_CONTAINER(page_), view_.widget());
    gtk_widget_destroy(root_);
    g_object_unref(root_);
}

void GtkHomeView::onHint(GtkWidget*, void* self) {
    auto* home = static_cast<GtkHomeView*>(self);
    if (home->hintAction_) home->hintAction_();
}

void GtkHomeView::setHintHidden(bool hidden) { gtk_widget_set_visible(hintLabel_, !hidden); }
void GtkHomeView::setHintButtonHidden(bool hidden) { gtk_widget_set_visible(hintButton_, !hidden); }
void GtkHomeView::setPictureHidden(bool hidden) { gtk_widget_set_visible(picture_, !hidden); }
void GtkHomeView::setDisconnectText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(disconnectLabel_), text.c_str());
}
void GtkHomeView::setDisconnectTextHidden(bool hidden) { gtk_widget_set_visible(disconnectLabel_, !hidden); }

void GtkHomeView::setPicture(const std::string& path) {
    GdkPixbufAnimation* animation = gdk_pixbuf_animation_new_from_file(path.c_str(), nullptr);
    if (!animation) return;
    gtk_image_set_from_animation(GTK_IMAGE(picture_), animation);
    g_object_unref(animation);
}

// ---------------------------------------------------------------------------------------------
// GtkWebWindow

struct GtkWebWindow::Signals {
    static gboolean deleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
        gtk_widget_hide(window);  // closing only hides: the window can come back
        return TRUE;
    }
    static void shown(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->didAppear_) self->didAppear_();
    }
    static void hidden(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->willDisappear_) self->willDisappear_();
    }
    static void back(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->onBack_) self->onBack_();
    }
    static void forward(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->onForward_) self->onForward_();
    }
    static void reload(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->onReload_) self->onReload_();
    }
};

GtkWebWindow::GtkWebWindow(WebKitWebContext* context, const WebViewConfiguration& configuration, int width,
                           int height)
    : view_(context, configuration) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "");
    if (width > 0 && height > 0) gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    back_ = gtk_button_new_from_icon_name("go-previous", GTK_ICON_SIZE_BUTTON);
    forward_ = gtk_button_new_from_icon_name("go-next", GTK_ICON_SIZE_BUTTON);
    reload_ = gtk_button_new_from_icon_name("view-refresh", GTK_ICON_SIZE_BUTTON);
    for (GtkWidget* b : {back_, forward_, reload_}) {
        gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
        gtk_box_pack_start(GTK_BOX(bar_), b, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view_.widget(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(box);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    g_signal_connect(window_, "show", G_CALLBACK(Signals::shown), this);
    g_signal_connect(window_, "hide", G_CALLBACK(Signals::hidden), this);
    g_signal_connect(back_, "clicked", G_CALLBACK(Signals::back), this);
    g_signal_connect(forward_, "clicked", G_CALLBACK(Signals::forward), this);
    g_signal_connect(reload_, "clicked", G_CALLBACK(Signals::reload), this);
}

GtkWebWindow::~GtkWebWindow() {
    for (GtkWidget* w : {window_, back_, forward_, reload_}) g_signal_handlers_disconnect_by_data(w, this);
    if (GtkWidget* parent = gtk_widget_get_parent(view_.widget()))
        gtk_container_remove(GTK_CONTAINER(parent), view_.widget());
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

void GtkWebWindow::setBarActions(std::function<void()> back, std::function<void()> forward,
                                 std::function<void()> reload) {
    onBack_ = std::move(back);
    onForward_ = std::move(forward);
    onReload_ = std::move(reload);
}

void GtkWebWindow::setVisibilityHandlers(std::function<void()> didAppear, std::function<void()> willDisappear) {
    didAppear_ = std::move(didAppear);
    willDisappear_ = std::move(willDisappear);
}

void GtkWebWindow::styleBar() {
    GtkStyleContext* style = gtk_widget_get_style_context(bar_);
    if (gtk_style_context_has_class(style, "mc-web-bar")) {
        gtk_widget_queue_draw(bar_);
        return;
    }
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "box.mc-web-bar { background-color: rgba(0,0,0,0.06); }", -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "mc-web-bar");
    g_object_unref(css);
    gtk_widget_queue_draw(bar_);
}

void GtkWebWindow::makeKeyAndOrderFront() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkWebWindow::center() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

void GtkWebWindow::close() { gtk_widget_hide(window_); }
bool GtkWebWindow::isVisible() const { return gtk_widget_get_visible(window_); }

Rect GtkWebWindow::frameRectForContentRect(const Rect& contentRect) const {
    GdkWindow* g = gtk_widget_get_window(window_);
    if (!g || !gtk_widget_get_mapped(window_)) return contentRect;
    // The frame the window manager put around the window, and the window inside it (root
    // coordinates, y down).
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    const int width = gdk_window_get_width(g), height = gdk_window_get_height(g);
    auto edge = [](int pixels) { return pixels > 0 ? static_cast<double>(pixels) : 0.0; };
    const double left = edge(x - frame.x), top = edge(y - frame.y);
    const double right = edge(frame.x + frame.width - x - width);
    const double bottom = edge(frame.y + frame.height - y - height);
    return Rect{{contentRect.origin.x - left, contentRect.origin.y - bottom},
                {contentRect.size.width + left + right, contentRect.size.height + top + bottom}};
}

// ---------------------------------------------------------------------------------------------
// WebKitWebViewFactory

void setRealTimeThreads(bool enabled) {
    using Singleton = void* (*)();
    using SetEnabled = void (*)(void*, bool);
    void* singleton = dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads9singletonEv");
    void* setEnabled = dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads10setEnabledEb");
    if (!singleton || !setEnabled) {
        log::debug("web views: this WebKit has no switch for real-time threads; left as it is");
        return;
    }
    reinterpret_cast<SetEnabled>(setEnabled)(reinterpret_cast<Singleton>(singleton)(), enabled);
}

WebKitWebViewFactory::WebKitWebViewFactory(WebKitWebContext* context, const std::string& clipboardOrigin)
    : context_(context ? context : webkit_web_context_get_default()) {
    g_object_ref(context_);
    guardClipboard(context_, clipboardOrigin);
}

WebKitWebViewFactory::~WebKitWebViewFactory() { g_object_unref(context_); }

WebKitWebViewFactory::WebKitWebViewFactory(const WebsiteDataPolicy& policy) : context_(boundedContext(policy)) {
    guardClipboard(context_, originOf(policy.keptOrigin));
    const std::string host = hostOf(policy.keptOrigin);
    if (host.empty())
        log::warning("web views: the web application's origin has no host; no site's website data is kept");
    removeOtherSitesData(context_, host);
}

void WebKitWebViewFactory::terminateWebProcesses() {
    // Copied: a view may go while its process ends.
    const std::vector<WebKitWebView*> views = liveWebViews();
    for (WebKitWebView* view : views)
        if (webkit_web_view_get_context(view) == context_) webkit_web_view_terminate_web_process(view);
}

WebKitWebContext* WebKitWebViewFactory::contextFor(const WebViewConfiguration& configuration) const {
    auto* pool = dynamic_cast<WebKitProcessPool*>(configuration.processPool.get());
    return pool ? pool->context() : context_;
}

std::unique_ptr<HomeView> WebKitWebViewFactory::createHomeView(const WebViewConfiguration& configuration) {
    return std::make_unique<GtkHomeView>(contextFor(configuration), configuration);
}

std::unique_ptr<WebWindow> WebKitWebViewFactory::createWebWindow(const WebViewConfiguration& configuration, int width,
                                                                 int height) {
    return std::make_unique<GtkWebWindow>(contextFor(configuration), configuration, width, height);
}

std::shared_ptr<WebProcessPool> WebKitWebViewFactory::makeProcessPool() {
    return std::make_shared<WebKitProcessPool>(context_);
}

WebKitProcessPool::WebKitProcessPool(WebKitWebContext* context) : context_(context) { g_object_ref(context_); }

WebKitProcessPool::~WebKitProcessPool() { g_object_unref(context_); }

std::pair<int, int> WebKitWebViewFactory::mainScreenSize() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {0, 0};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {0, 0};
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    return {geometry.width, geometry.height};
}

void WebKitWebViewFactory::activateApplication() {
    // GTK has no application-wide activation; makeKeyAndOrderFront() presents the window itself.
}

}  // namespace mc

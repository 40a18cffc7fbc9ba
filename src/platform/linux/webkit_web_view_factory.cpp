// The factory of the web views and the web contexts it makes them on: downloads refused, the web
// processes' module (the clipboard guard), the web processes ended at quit, and WebKit's
// real-time threads.

#include "platform/linux/webkit_web_views.h"

#include "platform/linux/webkit_web_view_internal.h"
#include "platform/log.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace mc {

namespace {

// The application saves nothing from a web view. Every download the engine starts on a context
// (a page's download element, the engine's own "Download Linked File" or "Save Image As") is
// cancelled as it starts, before it has a destination; should the engine still ask where to
// write it, it is refused there too. Done once per context, for every view on it.
gboolean onDecideDestination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
    webkit_download_cancel(download);
}

// The WebKitWebView of every live view, so that their web processes can be ended at quit.
std::vector<WebKitWebView*>& liveWebViews() {
    static std::vector<WebKitWebView*> views;
    return views;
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

void onInitializeWebExtensions(WebKitWebContext* context, gpointer data) {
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
        context, "initialize-web-extensions", G_CALLBACK(onInitializeWebExtensions), guard,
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

void refuseDownloads(WebKitWebContext* context) {
    static const GQuark refused = g_quark_from_static_string("mouse-companion-downloads-refused");
    if (g_object_get_qdata(G_OBJECT(context), refused)) return;
    g_object_set_qdata(G_OBJECT(context), refused, GINT_TO_POINTER(1));
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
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

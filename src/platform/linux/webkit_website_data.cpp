// The website data of the factory's own context: what origins may store, and the removal, at
// start-up, of what other sites than the web application stored in an earlier run (the views'
// loads wait for it).

#include "platform/linux/webkit_web_views.h"

#include "platform/linux/webkit_origin_storage.h"
#include "platform/linux/webkit_web_view_internal.h"
#include "platform/log.h"

#include <sys/statvfs.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace mc {

namespace {

// How long the views' loads wait at most for the removal of other sites' data at start-up.
constexpr guint kWebsiteDataCleanupDeadlineMs = 5000;

// The removal of other sites' website data that a context starts with, and the loads that wait
// for it (the last one asked of each view).
struct WebsiteDataCleanup {
    // A view's load, asked again through the view once the wait is over.
    struct Load {
        WebKitWebView* view;  // for telling views apart only
        Liveness<GtkWebView>::Ref alive;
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
        if (load.alive) load.again();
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

// The share of the volume holding `directory` that `bytes` are (the engine's storage limits are
// shares of that volume's capacity); negative when the volume's capacity is not known.
double shareOfVolume(std::uint64_t bytes, const std::string& directory) {
    struct statvfs volume {};
    if (statvfs(directory.c_str(), &volume) != 0) return -1;
    const double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
    if (capacity <= 0) return -1;
    return std::min(1.0, static_cast<double>(bytes) / capacity);
}

}  // namespace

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

// Whether the view's load of `url` waits for the removal of other sites' data; then `again`
// asks for it once the removal is over, unless the view (`alive`) has gone or asked for another
// load meanwhile.
bool loadAfterWebsiteDataCleanup(WebKitWebView* view, const Liveness<GtkWebView>::Ref& alive, const std::string& url,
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
        if (load.view == view && load.alive) return load.url;
    return std::nullopt;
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

}  // namespace mc

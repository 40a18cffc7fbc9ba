#pragma once
// What the files of the WebKitGTK web views share (webkit_web_views.h is what others see):
//   webkit_web_view.cpp          the view: settings, the page's bridge, loads and navigations
//   webkit_web_view_dialogs.cpp  what a page asks of the user: script dialogs, print, files
//   webkit_page_limits.cpp       what reaches past the page, the user's input, drops
//   webkit_website_data.cpp      what origins may store, other sites' data removed at start-up
//   webkit_web_windows.cpp       the home view and the extra web windows (GTK only)
//   webkit_web_view_factory.cpp  the factory, its web contexts and their web processes
// Each object keeps the signal handlers it connects in one SignalConnections and disconnects
// them all as it goes. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/liveness.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace mc {

class GtkWebView;
struct WebsiteDataPolicy;

// The script world of the application's own bridge. Page scripts can neither read nor replace
// what lives in it; only the view's own bridge script runs in it, in the top frame only, so the
// message handlers registered in it hear from that script alone.
inline constexpr const char* kBridgeWorld = "mouse-companion-bridge";

// A text the toolkit allocated, as a string (empty for null); the text is freed.
std::string takeString(char* s);

// ---- the web contexts and processes (webkit_web_view_factory.cpp) ----

// Refuses every download the engine starts on the context; done once per context.
void refuseDownloads(WebKitWebContext* context);
// Keeps the view among the live ones whose web processes the factory ends at quit.
void trackWebProcessOf(WebKitWebView* view);

// ---- website data (webkit_website_data.cpp) ----

// A context whose website data manager bounds what origins store as `policy` says.
WebKitWebContext* boundedContext(const WebsiteDataPolicy& policy);
// Marks the context to remove every site's website data but `keptHost`'s before its views load
// anything; the removal starts with the first load a view asks for and ends at the latest after
// a deadline.
void removeOtherSitesData(WebKitWebContext* context, const std::string& keptHost);
// Whether the view's load of `url` waits for the removal of other sites' data; then `again`
// asks for it once the removal is over, unless the view (`alive`) has gone or asked for another
// load meanwhile.
bool loadAfterWebsiteDataCleanup(WebKitWebView* view, const Liveness<GtkWebView>::Ref& alive, const std::string& url,
                                 std::function<void()> again);
// The address of the view's load that waits for that removal, if one does.
std::optional<std::string> loadWaitingForWebsiteDataCleanup(WebKitWebView* view);

}  // namespace mc

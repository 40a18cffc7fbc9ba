#pragma once
// Web views: the embedded browser that shows the web application, its native fallback views,
// and the windows of the extra web pages.
//
// All operations and every callback run on the main thread. A view outlives no callback: once
// a WebView is destroyed, its pending script completions are dropped and its delegate is no
// longer called.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace mc {

// The web content processes and the session state that web views made on it share. Opaque here.
class WebProcessPool {
public:
    virtual ~WebProcessPool() = default;
};

// How a web view is set up; applied once, at creation.
struct WebViewConfiguration {
    int minimumFontSize = 0;
    bool javaScriptEnabled = true;
    bool javaScriptCanOpenWindowsAutomatically = true;
    bool mediaPlaybackRequiresUserAction = false;
    // Product token at the end of the engine's user agent ("Name/Version"): appended, unless
    // the engine's standard agent already ends with it.
    std::string applicationNameForUserAgent;
    bool allowFileAccessFromFileURLs = false;
    // Names the page may post to through window.webkit.messageHandlers.<name>.postMessage().
    std::vector<std::string> scriptMessageNames;
    // Scripts injected at document start into the main frame of every page, in order.
    std::vector<std::string> userScriptsAtDocumentStart;
    bool allowsMagnification = true;
    bool allowsBackForwardNavigationGestures = true;
    // The pool the view runs on; null: the factory's own.
    std::shared_ptr<WebProcessPool> processPool;
};

// The outcome of evaluating a script.
struct ScriptResult {
    enum class Kind { Error, Undefined, Null, String, Other };
    Kind kind = Kind::Undefined;
    // String: the text; Other: the value as JSON (numbers, booleans, objects); Error: the message.
    std::string text;

    static ScriptResult string(std::string s) { return {Kind::String, std::move(s)}; }
    static ScriptResult null() { return {Kind::Null, {}}; }
    static ScriptResult error(std::string message) { return {Kind::Error, std::move(message)}; }
    bool isString() const { return kind == Kind::String; }
};
using ScriptCompletion = std::function<void(const ScriptResult&)>;

// A message posted by a page to one of the registered names.
struct ScriptMessage {
    std::string name;
    // The body when the page posted a text; unset for any other value (or none).
    std::optional<std::string> body;
    // True only when the message came from the top-level document of the web view; a message
    // from a frame inside it (whatever its origin) is false.
    bool isMainFrame = false;
    // Origin ("scheme://host[:port]") of the document that posted it, when that document is the
    // view's committed top-level document and no other load has started since; empty otherwise
    // (during a load, from a document the load replaced).
    std::string origin;
};

struct NavigationAction {
    std::string url;
    // The navigation asks for a new window (a link with a blank target, window.open()).
    bool targetsNewWindow = false;
    // The user started it (a click, a key press); a page's script on its own did not.
    bool isUserGesture = false;
    // Which of the user's inputs in the view the gesture comes from (each press of a pointer
    // button or a key in the view is a new one, numbered from 1 up); 0 without a gesture. Every
    // navigation that one input's handlers start (ten frames, a timer's) carries the same number.
    std::uint64_t userGesture = 0;
    // Origin of the document that started it, in whichever frame: for a frame that navigates
    // itself, the frame's document, whatever the top-level document is. Empty when the engine
    // does not say (the document's referrer policy sends nothing, the view's own loads).
    std::string initiatorOrigin;
};

enum class NavigationPolicy { Allow, Cancel };

struct OpenPanelParameters {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
};
// The chosen file URLs; none when the user cancelled.
using OpenPanelCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

class WebView;

// The web view's navigation and UI delegate and script-message handler. Every default does
// what a browser with no delegate would do, except that nothing opens new windows.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    // Every navigation of the view, any frame, new-window requests included.
    virtual NavigationPolicy decidePolicyForNavigationAction(WebView&, const NavigationAction&) {
        return NavigationPolicy::Allow;
    }
    // A main-frame load finished with the document it asked for (a failed load does not count:
    // it shows no error page and leaves the view with the document it showed).
    virtual void didFinishNavigation(WebView&) {}
    // An allowed navigation that targets a new window; no view is made for it.
    virtual void createWebView(WebView&, const NavigationAction&) {}
    // A file input of the page; `completion` must be called exactly once.
    virtual void runOpenPanel(WebView&, const OpenPanelParameters&, OpenPanelCompletion completion) {
        completion(std::nullopt);
    }
    // A script alert; the page waits until `completion` is called.
    virtual void runJavaScriptAlertPanel(WebView&, const std::string& /*message*/,
                                         std::function<void()> completion) {
        completion();
    }
    virtual void didReceiveScriptMessage(WebView&, const ScriptMessage&) {}
    // What reaches past the page (full screen, pointer lock, clipboard writes, the file chooser)
    // for documents of `origin`: the view's top-level document of that origin and frames of the
    // same origin inside it. Documents of any other origin are refused: the page sees its request
    // rejected and nothing native happens. Asked as a document asks and as one commits.
    virtual bool grantsDeviceAccess(WebView&, const std::string& /*origin*/) { return true; }
    // A server of `origin` answered 401 or 407 (HTTP authentication). False: the request is
    // cancelled (no dialog, no credentials sent or stored) and the response is shown as it came.
    virtual bool allowsAuthentication(WebView&, const std::string& /*origin*/) { return true; }
};

// A view writes no file because of a page and shows no print dialog: every download the engine
// starts (a page's download element, an attachment, the engine's own context-menu items) is
// cancelled before it has a destination, a response the view cannot show leaves its frame as it
// was, and a page's print() shows nothing. Whatever is dropped onto the view reaches only the
// page's drag and drop events, with its data: the view never navigates to a dropped address, runs
// none, and inserts no dropped text by itself. Only a document of the web application's own origin
// gets a drop; one that would reach anything else is refused.
class WebView {
public:
    virtual ~WebView() = default;
    virtual void setDelegate(WebViewDelegate* delegate) = 0;

    // Loads a plain request (default cache policy and time-out).
    virtual void loadURL(const std::string& url) = 0;
    // The address of the top-level document; empty before the first load.
    virtual std::string url() const = 0;
    virtual void reload() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;

    // Evaluates the script in the main frame's page world; `completion` (may be empty) gets
    // the result later, on the main thread, never synchronously.
    virtual void evaluateJavaScript(const std::string& script, ScriptCompletion completion) = 0;
    // The same, for a document of `origin` only: the script runs only if the document it reaches
    // is on that origin when it runs (else the completion gets Undefined).
    virtual void evaluateJavaScriptInDocumentOf(const std::string& origin, const std::string& script,
                                                ScriptCompletion completion) = 0;
    // Origin of the committed top-level document while no other load has started since; empty
    // during a load and before the first document.
    virtual std::string documentOrigin() const = 0;
    // Replaces the user agent of later requests.
    virtual void setCustomUserAgent(const std::string& userAgent) = 0;
    virtual std::string customUserAgent() const = 0;

    // Removes the disk and memory caches of the view's website data store, for all times.
    virtual void removeCaches() = 0;

    // Shows the system's modal file chooser for the page.
    virtual void showOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion completion) = 0;

    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
};

// The home page's view: the web view over a native fallback made of a picture, a text for the
// disconnected state, and a hint label with a retry button.
class HomeView {
public:
    virtual ~HomeView() = default;
    virtual WebView& webView() = 0;

    virtual void setHintHidden(bool hidden) = 0;         // hint label
    virtual void setHintButtonHidden(bool hidden) = 0;   // retry button
    virtual void setPictureHidden(bool hidden) = 0;
    // Shows the image file (animated when it is an animation), unscaled.
    virtual void setPicture(const std::string& path) = 0;
    virtual void setDisconnectText(const std::string& text) = 0;
    virtual void setDisconnectTextHidden(bool hidden) = 0;
    // Called when the user presses the retry button.
    virtual void setHintAction(std::function<void()> action) = 0;
    // Called each time the view is about to be shown: put in a shown window, or its window
    // shown again.
    virtual void setWillAppearAction(std::function<void()> action) = 0;

    // The toolkit's widget, for the window that hosts the view (a GtkWidget* on Linux).
    virtual void* nativeView() = 0;
};

// A top-level window showing one web view under a bar of back, forward and reload buttons.
class WebWindow {
public:
    virtual ~WebWindow() = default;
    virtual WebView& webView() = 0;

    // Called when the bar's buttons are pressed.
    virtual void setBarActions(std::function<void()> back, std::function<void()> forward,
                               std::function<void()> reload) = 0;
    // Called each time the window is shown (also again after it was closed) and each time the
    // user closes it; closing only hides the window.
    virtual void setVisibilityHandlers(std::function<void()> didAppear, std::function<void()> willDisappear) = 0;
    // Restyles the bar (a translucent backdrop behind the buttons).
    virtual void styleBar() = 0;

    // Brings the window to the front and gives it the keyboard focus (shows it when hidden).
    virtual void makeKeyAndOrderFront() = 0;
    virtual void center() = 0;
    // Hides the window (it can be shown again).
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    // The window's frame around a content rectangle: the rectangle grown by what the window
    // manager draws around the window's content (title bar, edges), as it does now; the
    // rectangle itself while it draws nothing or the window is not shown.
    virtual Rect frameRectForContentRect(const Rect& contentRect) const = 0;
};

// The origin of an absolute hierarchical URL: "scheme://host" with ":port" unless it is the
// scheme's default, scheme and host in lower case. Empty for anything else (data:, about:,
// relative addresses).
std::string originOf(const std::string& url);

// The path of a URL (not its query or fragment), with percent escapes decoded.
std::string pathOf(const std::string& url);

class WebViewFactory {
public:
    virtual ~WebViewFactory() = default;
    // The home view, on the process's shared web context.
    virtual std::unique_ptr<HomeView> createHomeView(const WebViewConfiguration& configuration) = 0;
    // A hidden window of the given content size (points) for an extra page.
    virtual std::unique_ptr<WebWindow> createWebWindow(const WebViewConfiguration& configuration,
                                                       int width, int height) = 0;
    // Size of the main screen (0 x 0 without one).
    virtual std::pair<int, int> mainScreenSize() const = 0;
    // Brings the application to the front, ignoring other applications.
    virtual void activateApplication() = 0;
    // A pool for web views to share (on WebKitGTK the process's one web context).
    virtual std::shared_ptr<WebProcessPool> makeProcessPool() = 0;
};

}  // namespace mc

#pragma once
// Web views on WebKitGTK 4.1 and GTK 3: the home view (web view over its native fallback), the
// extra web windows, and their factory. All on the GTK main thread. Which file holds what:
// webkit_web_view_internal.h.
//
// Sender check: the native message handlers are registered in a script world of the
// application's own, which page scripts can neither read nor replace, and only a script of
// that world injected into the top frame posts to them. The page's
// window.webkit.messageHandlers are plain forwarding functions of the top-level document that
// hand each message to that script through a DOM event on the document, which frames of
// other origins cannot reach; frames have no handlers at all. Nothing secret lives in the
// page's world. A message counts for the origin of the view's committed document while no
// load has started since (never for an origin a message names).
//
// A failed load shows no error page: the view keeps the document it showed; one that has shown
// none is not drawn (what lies under it shows) until a document is there.
//
// Downloads are refused on the web context of every view, as the view is made, so
// no page, frame or context-menu item of any view saves a file; a view handles its print signal.
//
// What reaches past the page: the engine's full screen, pointer lock and asynchronous clipboard
// are turned on only while the view loads or shows a top-level document of an origin the
// delegate grants (the engine gives a document the features that are on as it is made); full
// screen is left when a load starts. Pointer lock and the file chooser are decided per request
// for the document that asks: the one the user's latest input went to (read in the bridge's world
// as the input reaches the view, going down through frames: a frame of another origin has none),
// which must still have the keyboard focus. A login (`authenticate`) goes to the engine's dialog
// only for an origin the delegate allows; any other is cancelled. A drop goes to the page's drag
// and drop events only (the module below takes it in every window, and while a drag is over the
// view no frame of the top-level document is hit by the pointer), so the view neither navigates
// nor runs a dropped address; the engine performs a drop only once the web process has said that
// the drag's last motion, at the drop's point, was a dragover of the top-level document of the
// factory's origin (webkit_drop_gate.h): one that would reach anything else is refused. Each press
// of a pointer button or a key in the view is one user gesture (NavigationAction::userGesture). In the web processes (a module
// of the application's, loaded as each starts), a document of another origin than the one the
// factory names may not write the clipboard from script (copy and cut commands, the asynchronous
// clipboard): the guard is in its window before its own scripts, in every frame and every window a
// script makes. Below that, the engine's own writes of the clipboard are refused in this process
// unless the user copies or a document of the factory's origin writes (webkit_clipboard_gate.h),
// so a window that never runs a script of its own (a frame sandboxed without scripts, reached from
// its parent) writes nothing either. The user's own copy is unchanged.
//
// Website data (WebsiteDataPolicy): what one origin and all origins together may store is
// bounded, and what sites other than the web application stored in an earlier run is removed
// as the factory's context is made, with the storage of the other origins of its own site
// (webkit_origin_storage.h) and that site's service worker registrations; the views' loads wait for that removal (a few seconds at
// most), so no page of this run sees or adds to it. At quit the views' web processes are ended
// at once (terminateWebProcesses()), also while a page's script never yields.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/liveness.h"
#include "platform/web_view.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _GError GError;

namespace mc {

class DropGate;

class GtkWebView;

// The signal handlers one object connected to toolkit objects: the object disconnects them all
// in one go as it goes, while those toolkit objects are still there.
class SignalConnections {
public:
    SignalConnections() = default;
    SignalConnections(const SignalConnections&) = delete;
    SignalConnections& operator=(const SignalConnections&) = delete;

    // Connects `handler` (G_CALLBACK) to `signal` of `instance`, called with `data`; kept.
    void connect(void* instance, const char* signal, void (*handler)(), void* data);
    // Keeps a handler connected otherwise (one whose data has a destroy notification).
    void add(void* instance, unsigned long id) { connections_.push_back({instance, id}); }
    // Disconnects every handler kept so far.
    void disconnectAll();

private:
    struct Connection {
        void* instance;
        unsigned long id;
    };
    std::vector<Connection> connections_;
};

// The website data the factory's own context keeps.
struct WebsiteDataPolicy {
    // Origin of the web application ("scheme://host[:port]"): the data of its site is kept
    // across runs; every other site's is removed at start-up.
    std::string keptOrigin;
    // What one origin may store through the storage APIs (IndexedDB, Cache API, localStorage,
    // file system): past it, a write fails with a QuotaExceededError.
    std::uint64_t originStorageLimit = 50ull << 20;
    // What all origins together may store: past it, the engine evicts the least recently used
    // origins' data.
    std::uint64_t totalStorageLimit = 500ull << 20;
};

// WebKit raises some threads of this process (its IPC receive queues) to real-time priority
// and asks RealtimeKit, whose proxy it makes with a synchronous call on the system bus from the
// main thread, without a deadline: against a bus that accepts and never answers, a call that
// comes while no attempt of the process's own is under way holds the main loop for good. Turned
// off (false) while the system bus is not connected, on (true) once it is. WebKit's own switch,
// looked up by name; a WebKit without it is left as it is, with a debug line. Main thread, after
// WebKit is set up (a web context exists).
void setRealTimeThreads(bool enabled);

class WebKitWebViewFactory final : public WebViewFactory {
public:
    // `context` null: WebKit's default context (the process's one web context). Only documents
    // of `clipboardOrigin` ("scheme://host[:port]"; none when empty) write the clipboard from
    // script in the web processes this factory's context starts.
    explicit WebKitWebViewFactory(WebKitWebContext* context = nullptr, const std::string& clipboardOrigin = {});
    // A context of its own, whose website data (in $XDG_DATA_HOME/<program name>, the engine's
    // default folder) follows `policy`; documents of the kept origin write the clipboard.
    explicit WebKitWebViewFactory(const WebsiteDataPolicy& policy);
    ~WebKitWebViewFactory() override;

    std::unique_ptr<HomeView> createHomeView(const WebViewConfiguration& configuration) override;
    std::unique_ptr<WebWindow> createWebWindow(const WebViewConfiguration& configuration, int width,
                                               int height) override;
    std::pair<int, int> mainScreenSize() const override;
    void activateApplication() override;
    // A pool on the factory's context.
    std::shared_ptr<WebProcessPool> makeProcessPool() override;

    WebKitWebContext* context() const { return context_; }

    // Ends the web process of every view on the factory's context now (at quit: a page looping
    // in script would keep its process running long after the application).
    void terminateWebProcesses();

private:
    // The context of the configuration's pool, else the factory's.
    WebKitWebContext* contextFor(const WebViewConfiguration& configuration) const;
    WebKitWebContext* context_;
};

// A process pool of WebKitGTK: one web context (its web processes and website data).
class WebKitProcessPool final : public WebProcessPool {
public:
    explicit WebKitProcessPool(WebKitWebContext* context);
    ~WebKitProcessPool() override;
    WebKitWebContext* context() const { return context_; }

private:
    WebKitWebContext* context_;
};

// The toolkit objects behind the seam, for hosting windows and for tests.
class GtkWebView final : public WebView {
public:
    GtkWebView(WebKitWebContext* context, const WebViewConfiguration& configuration);
    ~GtkWebView() override;

    void setDelegate(WebViewDelegate* delegate) override { delegate_ = delegate; }
    void loadURL(const std::string& url) override;
    std::string url() const override;
    void reload() override;
    bool canGoBack() const override;
    bool canGoForward() const override;
    void goBack() override;
    void goForward() override;
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override;
    void evaluateJavaScriptInDocumentOf(const std::string& origin, const std::string& script,
                                        ScriptCompletion completion) override;
    std::string documentOrigin() const override;
    void setCustomUserAgent(const std::string& userAgent) override;
    std::string customUserAgent() const override;
    void removeCaches() override;
    void showOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion completion) override;
    void setHidden(bool hidden) override;
    bool isHidden() const override;

    WebKitWebView* webkitView() const { return view_; }
    GtkWidget* widget() const;

    // For the signal handlers.
    WebViewDelegate* delegate() const { return delegate_; }
    // A message posted in the bridge's own script world.
    void bridgeMessage(const std::string& name, JSCValue* value);
    void loadFailedAt(int event, const char* uri, const GError* error);
    void loadChanged(int event);

    // What reaches past the page (see WebViewDelegate::grantsDeviceAccess and
    // allowsAuthentication), and drops: for the signal handlers.
    struct PageLimits;
    // Calls `done` with the origin of the document that asks for what reaches past the page (the
    // file chooser, pointer lock): the one the user's latest input went to (the document under the
    // pointer's press when it already had the focus, or the focused one at a key press), while the
    // focus is still in it; empty when that is a frame of another origin than its parent's, or
    // unknown.
    void askingDocumentOrigin(std::function<void(const std::string&)> done);
    // The delegate grants the committed top-level document what reaches past the page.
    bool grantsDocument();
    // The delegate grants the origin of `address`.
    bool grantsAddress(const std::string& address);
    // The number of the user's latest input in the view (NavigationAction::userGesture).
    std::uint64_t userInput() const { return userInput_; }

private:
    void applyVisibility();
    // The handlers of what the page asks of the user (script dialogs, printing, the file chooser).
    void connectDialogs();
    // The handlers of what reaches past the page, of the user's input and of drops.
    void connectPageLimits();
    // Turns the engine's full screen, pointer lock and asynchronous clipboard on or off for the
    // documents the view shows from now on.
    void setDeviceAccess(bool granted);
    void leaveFullScreen();

    // A press of a pointer button or a key in the view: a new user input, the origin of whose
    // document (told by `originScript`) is asked of the web process at once.
    void noteUserInput(const std::string& originScript);
    void originInBridgeWorld(const std::string& script, std::function<void(const std::string&)> done);
    // Runs a script in the application's script world of the top-level document, result ignored.
    void runInBridgeWorld(const std::string& script);
    // The frames a drag shielded are put back after `milliseconds` (cancelled by the drag's next
    // motion over the view).
    void restoreFramesLater(unsigned milliseconds);
    void cancelFrameRestore();
    unsigned frameRestore_ = 0;  // GLib source
    std::unique_ptr<DropGate> dropGate_;  // which drops the engine gets

    std::uint64_t userInput_ = 1;           // the user's latest input in the view (userGesture)
    std::string inputOrigin_;               // the origin of the document an input went to
    std::uint64_t inputOriginOf_ = 0;       // that input
    bool fullScreen_ = false;               // the engine made the window full screen

    WebKitWebView* view_;
    SignalConnections connections_;  // on the view, its widget and its content manager
    std::vector<std::string> messageNames_;
    WebViewDelegate* delegate_ = nullptr;
    bool loadFailed_ = false;
    bool loading_ = false;            // a load started and has not committed or failed
    bool hidden_ = false;             // as setHidden() asked
    bool hadDocument_ = false;        // a document has been committed
    bool emptyAfterFailure_ = false;  // a load failed before any document: not drawn
    std::string committedOrigin_;
    Liveness<GtkWebView> alive_{this};
};

class GtkHomeView final : public HomeView {
public:
    GtkHomeView(WebKitWebContext* context, const WebViewConfiguration& configuration);
    ~GtkHomeView() override;

    WebView& webView() override { return view_; }
    void setHintHidden(bool hidden) override;
    void setHintButtonHidden(bool hidden) override;
    void setPictureHidden(bool hidden) override;
    void setPicture(const std::string& path) override;
    void setDisconnectText(const std::string& text) override;
    void setDisconnectTextHidden(bool hidden) override;
    void setHintAction(std::function<void()> action) override { hintAction_ = std::move(action); }
    void setWillAppearAction(std::function<void()> action) override { willAppear_ = std::move(action); }
    void* nativeView() override { return root_; }

    GtkWidget* hintButton() const { return hintButton_; }

    struct Signals;

private:
    friend struct Signals;
    GtkWebView view_;
    GtkWidget* root_;
    GtkWidget* page_;  // holds the web view; shown exactly while the web view is
    GtkWidget* picture_;
    GtkWidget* disconnectLabel_;
    GtkWidget* hintLabel_;
    GtkWidget* hintButton_;
    std::function<void()> hintAction_;
    std::function<void()> willAppear_;
    SignalConnections connections_;
};

class GtkWebWindow final : public WebWindow {
public:
    GtkWebWindow(WebKitWebContext* context, const WebViewConfiguration& configuration, int width, int height);
    ~GtkWebWindow() override;

    WebView& webView() override { return view_; }
    void setBarActions(std::function<void()> back, std::function<void()> forward,
                       std::function<void()> reload) override;
    void setVisibilityHandlers(std::function<void()> didAppear, std::function<void()> willDisappear) override;
    void styleBar() override;
    void makeKeyAndOrderFront() override;
    void center() override;
    void close() override;
    bool isVisible() const override;
    // From GDK's frame extents of the shown window.
    Rect frameRectForContentRect(const Rect& contentRect) const override;

    GtkWidget* window() const { return window_; }
    GtkWidget* backButton() const { return back_; }
    GtkWidget* forwardButton() const { return forward_; }
    GtkWidget* reloadButton() const { return reload_; }

    struct Signals;

private:
    friend struct Signals;
    GtkWebView view_;
    GtkWidget* window_;
    GtkWidget* bar_;
    GtkWidget *back_, *forward_, *reload_;
    std::function<void()> onBack_, onForward_, onReload_, didAppear_, willDisappear_;
    SignalConnections connections_;
};

}  // namespace mc

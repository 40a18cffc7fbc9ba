#pragma once
// The main web view: the remote web application in one web view, with a native fallback
// around it (a loading picture, a picture and text asking to check the mouse's connection, and
// a hint label with a retry button for a failed network). It loads the web application's root
// or second page, hands download addresses to the system, pushes the device state and reads
// the user's settings after every finished load, and receives the page's script messages.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/web_view.h"

namespace mc {

class WebViewController;

class HomeViewController final : public WebViewDelegate {
public:
    explicit HomeViewController(WebViewFactory& factory);
    ~HomeViewController() override;

    // Builds the web view and starts the root page.
    void viewDidLoad();
    // The network test and the state views, each time the view is about to be shown.
    void viewWillAppear();

    // 0 the web application's root page, any other value its second page.
    void loadWebUrl(int32_t type);
    void reloadCurView();
    void showMouseConnectView();
    void showMouseDisConnectView();
    void deleteWebCache();
    // The settings read: the nine local-storage keys, through the bridge.
    void sendsettings();
    bool isDownloadRequest(const std::string& url) const;
    void hintAction();
    // As the delegate of a closing window: ends a meeting.
    void windowWillClose();
    void stopMeeting();
    // Loads the bundled page res/index.html of the resources.
    void loadFileUrl();
    // The process's web process pool, which the home view runs on (made on first use).
    std::shared_ptr<WebProcessPool> getProcessPool();

    // Page messages; each takes the message body (unset when the page posted no text).
    void userContentController(const ScriptMessage& message);
    void openWebView(const std::optional<std::string>& body);
    void openUrlBySystemBrowser(const std::optional<std::string>& body);
    void openNewWindow(const std::optional<std::string>& body);
    void sendDownloadSettings(const std::optional<std::string>& body);
    void sendMeetingOperateRequest(const std::optional<std::string>& body);
    void sendMeetingSettings(const std::optional<std::string>& body);
    void sendTranslateResult(const std::optional<std::string>& body);
    void sendReset(const std::optional<std::string>& body);
    void sendInitValue(const std::optional<std::string>& body);

    const std::vector<std::string>& downloadNameList() const { return downloadNameList_; }
    void setDownloadNameList(std::vector<std::string> words) { downloadNameList_ = std::move(words); }
    int32_t loadWebType() const { return loadWebType_; }
    WebView* webView() const { return homeView_ ? &homeView_->webView() : nullptr; }
    HomeView* homeView() const { return homeView_.get(); }
    // Windows that the "blank" rule took off the list while they were open.
    size_t unlistedWindowCount() const { return unlisted_.size(); }

    // WebViewDelegate.
    NavigationPolicy decidePolicyForNavigationAction(WebView&, const NavigationAction&) override;
    void didFinishNavigation(WebView&) override;
    void createWebView(WebView&, const NavigationAction&) override {}
    void runOpenPanel(WebView&, const OpenPanelParameters&, OpenPanelCompletion completion) override;
    void runJavaScriptAlertPanel(WebView&, const std::string& message, std::function<void()> completion) override;
    void didReceiveScriptMessage(WebView&, const ScriptMessage& message) override;
    // Only the web application's own origin.
    bool grantsDeviceAccess(WebView&, const std::string& origin) override { return isWebAppOrigin(origin); }
    bool allowsAuthentication(WebView&, const std::string& origin) override { return isWebAppOrigin(origin); }

    // `origin` is the web application's (set and not empty).
    static bool isWebAppOrigin(const std::string& origin);
    // A file: address (any case).
    static bool isFileUrl(const std::string& url);

    // Shared with the extra windows.
    static const std::vector<std::string>& scriptMessageNames();
    static const char* consoleWrapper();
    // The settings both kinds of web view start from, with the given message names.
    static WebViewConfiguration configuration(const std::vector<std::string>& names);
    // Adds the console wrapper to the configuration's document-start scripts.
    static void showConsole(WebViewConfiguration& configuration);
    // One pool per installed Services, made by `factory` on the first call (once, whichever
    // thread calls first).
    static std::shared_ptr<WebProcessPool> sharedProcessPool(WebViewFactory& factory);
    // The download test over the path of `url` with the page's words (the built-in words while
    // `words` is empty).
    static bool isDownloadPath(const std::vector<std::string>& words, const std::string& url);
    // Hands an http or https address to the system's default handler; anything else is refused.
    static bool openWithSystem(const std::string& url);
    // Whether the navigation comes from a user gesture that has handed no address to the system
    // yet (`handed`: the last one that did, updated): one click opens at most one address.
    static bool takeGesture(std::uint64_t& handed, const NavigationAction& action);
    // The agent rewrite: evaluates the agent in `view`, sets the rewritten one as its custom
    // agent and registers it (volatile) under "UserAgent".
    static void rewriteUserAgent(WebView& view);
    static std::string rewrittenUserAgent(std::string agent);
    // Origin ("scheme://host[:port]") of the web application's pages.
    static std::string webAppOrigin();
    // The address of a page type.
    static std::string pageUrl(int32_t type);

private:
    bool acceptsMessage(const ScriptMessage& message) const;
    // The navigation is the web application's own: the view shows its committed document and a
    // document of its origin started the navigation (not a frame of another origin inside it).
    static bool isApplicationsOwn(const WebView& view, const NavigationAction& action);
    void resolutionStep(const std::optional<std::string>& body);
    void releaseUnlisted(WebViewController* controller);

    WebViewFactory& factory_;
    std::unique_ptr<HomeView> homeView_;
    // The fallback page's address while the view's own load of it waits for its decision: the
    // only file: document the view shows.
    std::string fallbackLoad_;
    std::vector<std::string> downloadNameList_;
    // Page messages its handler could not use, by message and reason: said once per page load.
    std::map<std::string, log::Once> unusableMessages_;
    int32_t loadWebType_ = 0;
    std::vector<std::shared_ptr<WebViewController>> unlisted_;
    std::uint64_t handedGesture_ = 0;  // the user's input that last handed an address to the system
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mc

#pragma once
// The controller of one extra web window: a small browser for a page the web application
// names, under a bar of back, forward and reload buttons. It shares the home view's settings,
// user agent rewrite and download hand-off, serves no script messages, and loads the page's
// new-window requests in its own view.
//
// Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/web_view.h"

namespace mc {

class WebViewController final : public WebViewDelegate {
public:
    explicit WebViewController(WebViewFactory& factory);
    ~WebViewController() override;

    // Set by the opener before viewDidLoad().
    const std::string& webUrl() const { return webUrl_; }
    void setWebUrl(std::string url) { webUrl_ = std::move(url); }
    const std::vector<std::string>& downloadNameList() const { return downloadNameList_; }
    void setDownloadNameList(std::vector<std::string> words) { downloadNameList_ = std::move(words); }
    // The pool the web view is made on; null (as the opener leaves it): the factory's own.
    const std::shared_ptr<WebProcessPool>& sharedPool() const { return sharedPool_; }
    void setSharedPool(std::shared_ptr<WebProcessPool> pool) { sharedPool_ = std::move(pool); }

    // Makes the window (hidden, of the given content size) with its web view and bar;
    // window() is null before.
    void viewDidLoad(int width, int height);
    WebWindow* window() const { return window_.get(); }
    WebView* webView() const { return window_ ? &window_->webView() : nullptr; }

    // Each showing of the window: loads webUrl, then restyles the bar.
    void viewDidAppear();
    // Each closing: requests the current address afresh.
    void viewWillDisappear();
    void reloadUrl();
    void loadUrl(const std::string& url);
    void setupViewAppearance();
    bool isDownloadRequest(const std::string& url) const;
    // Adds the home view's console wrapper to the configuration's document-start scripts.
    static void showConsole(WebViewConfiguration& configuration);
    // Takes every entry of this controller's address off the device record's window list.
    void windowWillClose();
    // 0 without a window; else, with h the height the window's frame adds to a content area
    // (its title bar and edges), 2h - 10 when h is below 50, else h - 10.
    double getTitleBarHeight() const;
    // The process's web process pool, the one the home view runs on (made on first use).
    std::shared_ptr<WebProcessPool> getProcessPool();

    // Called after each closing of the window by the user.
    void setClosedHook(std::function<void()> hook) { closedHook_ = std::move(hook); }

    // The bar.
    void webAckAction();
    void webForwardAction();
    void webReloadAction();

    // WebViewDelegate.
    NavigationPolicy decidePolicyForNavigationAction(WebView&, const NavigationAction&) override;
    void createWebView(WebView&, const NavigationAction&) override;
    void runOpenPanel(WebView&, const OpenPanelParameters&, OpenPanelCompletion completion) override;
    void runJavaScriptAlertPanel(WebView&, const std::string& message, std::function<void()> completion) override;
    void didReceiveScriptMessage(WebView&, const ScriptMessage&) override {}
    // Only the web application's own origin.
    bool grantsDeviceAccess(WebView&, const std::string& origin) override;
    bool allowsAuthentication(WebView&, const std::string& origin) override;

    // The message names registered in an extra window (no "openNewWindow").
    static const std::vector<std::string>& scriptMessageNames();

private:
    WebViewFactory& factory_;
    std::string webUrl_;
    std::vector<std::string> downloadNameList_;
    std::shared_ptr<WebProcessPool> sharedPool_;
    std::function<void()> closedHook_;
    std::unique_ptr<WebWindow> window_;
    std::uint64_t handedGesture_ = 0;  // the user's input that last handed an address to the system
};

}  // namespace mc

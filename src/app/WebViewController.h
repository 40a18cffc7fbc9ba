#pragma once
// The controller of one extra web window: a small browser for a page the web application
// names, under a bar of back, forward and reload buttons. It shares the home view's settings,
// user agent rewrite and download hand-off, serves no script messages, and loads the page's
// new-window requests in its own view.
//
// Main thread only.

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

    // The message names registered in an extra window (no "openNewWindow").
    static const std::vector<std::string>& scriptMessageNames();

private:
    WebViewFactory& factory_;
    std::string webUrl_;
    std::vector<std::string> downloadNameList_;
    std::function<void()> closedHook_;
    std::unique_ptr<WebWindow> window_;
};

}  // namespace mc

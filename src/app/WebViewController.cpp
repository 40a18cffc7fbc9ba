#include "app/WebViewController.h"

#include <algorithm>

#include "app/HomeViewController.h"
#include "app/WebUrlInfo.h"
#include "common/DataApplication.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/workspace.h"

namespace mc {

WebViewController::WebViewController(WebViewFactory& factory) : factory_(factory) {}

WebViewController::~WebViewController() {
    if (window_) {
        window_->setVisibilityHandlers(nullptr, nullptr);
        window_->setBarActions(nullptr, nullptr, nullptr);
        window_->webView().setDelegate(nullptr);
    }
}

const std::vector<std::string>& WebViewController::scriptMessageNames() {
    static const std::vector<std::string> names = {
        "sendMeetingSettings", "SendMeetingOperateRequest", "sendTranslateResult", "sendsettings", "sendReset",
        "sendInitValue", "sendDownloadSettings", "openUrlBySystemBrowser", "log"};
    return names;
}

void WebViewController::viewDidLoad(int width, int height) {
    WebViewConfiguration configuration = HomeViewController::configuration(scriptMessageNames());
    configuration.processPool = sharedPool_;
    window_ = factory_.createWebWindow(configuration, width, height);
    WebView& view = window_->webView();
    view.setDelegate(this);
    window_->setBarActions([this] { webAckAction(); }, [this] { webForwardAction(); }, [this] { webReloadAction(); });
    window_->setVisibilityHandlers([this] { viewDidAppear(); }, [this] {
        viewWillDisappear();
        if (closedHook_) closedHook_();
    });
    HomeViewController::rewriteUserAgent(view);
}

void WebViewController::viewDidAppear() {
    reloadUrl();
    setupViewAppearance();
}

void WebViewController::viewWillDisappear() {
    WebView* view = webView();
    if (!view) return;
    const std::string current = view->url();
    if (!current.empty()) view->loadURL(current);
}

void WebViewController::reloadUrl() {
    if (isWebUrl(webUrl_)) loadUrl(webUrl_);
}

void WebViewController::loadUrl(const std::string& url) {
    if (WebView* view = webView()) view->loadURL(url);
}

void WebViewController::setupViewAppearance() {
    if (window_) window_->styleBar();
}

bool WebViewController::isDownloadRequest(const std::string& url) const {
    return HomeViewController::isDownloadPath(downloadNameList_, url);
}

void WebViewController::showConsole(WebViewConfiguration& configuration) {
    HomeViewController::showConsole(configuration);
}

void WebViewController::windowWillClose() {
    auto list = DataApplication::shareInfo().deviceInfo()->webUrlList();
    if (!list) return;
    const std::string url = webUrl_;
    auto kept = std::stable_partition(list->begin(), list->end(),
                                      [&](const std::shared_ptr<WebUrlInfo>& entry) { return entry->webUrl() != url; });
    // The entries may hold this controller and its closing window: they go on a later turn.
    auto gone = std::make_shared<WebUrlList>(std::make_move_iterator(kept), std::make_move_iterator(list->end()));
    list->erase(kept, list->end());
    if (MainLoop* loop = Services::installed().platform().mainLoop) loop->post([gone] {});
}

double WebViewController::getTitleBarHeight() const {
    if (!window_) return 0;
    const double h = window_->frameRectForContentRect(Rect{{0, 0}, {100, 100}}).size.height - 100;
    return h < 50 ? 2 * h - 10 : h - 10;
}

std::shared_ptr<WebProcessPool> WebViewController::getProcessPool() {
    return HomeViewController::sharedProcessPool(factory_);
}

void WebViewController::webAckAction() {
    WebView* view = webView();
    if (view && view->canGoBack()) view->goBack();
}

void WebViewController::webForwardAction() {
    WebView* view = webView();
    if (view && view->canGoForward()) view->goForward();
}

void WebViewController::webReloadAction() {
    if (WebView* view = webView()) view->reload();
}

NavigationPolicy WebViewController::decidePolicyForNavigationAction(WebView&, const NavigationAction& action) {
    // An extra window shows web pages only: no file: document, from whatever asks.
    if (HomeViewController::isFileUrl(action.url)) {
        log::message("web window: a file: navigation was cancelled");
        return NavigationPolicy::Cancel;
    }
    if (!isDownloadRequest(action.url)) return NavigationPolicy::Allow;
    // The system browser opens on the user's click only, once per click: a page opens nothing by
    // itself.
    if (HomeViewController::takeGesture(handedGesture_, action)) HomeViewController::openWithSystem(action.url);
    return NavigationPolicy::Cancel;
}

void WebViewController::createWebView(WebView& view, const NavigationAction& action) {
    // A page's new window opens in place, for a web address only: the view's own loads are not
    // held to the page's rules, so a file or other local address the page names stays out.
    if (!isWebUrl(action.url)) return;
    // A download is decided here, where the user's click is still known: the load in place
    // would no longer carry it.
    if (isDownloadRequest(action.url)) {
        if (HomeViewController::takeGesture(handedGesture_, action)) HomeViewController::openWithSystem(action.url);
        return;
    }
    view.loadURL(action.url);
}

void WebViewController::runOpenPanel(WebView& view, const OpenPanelParameters& parameters,
                                     OpenPanelCompletion completion) {
    view.showOpenPanel(parameters, std::move(completion));
}

void WebViewController::runJavaScriptAlertPanel(WebView&, const std::string&, std::function<void()> completion) {
    completion();
}

}  // namespace mc

namespace mc {

bool WebViewController::grantsDeviceAccess(WebView&, const std::string& origin) {
    return HomeViewController::isWebAppOrigin(origin);
}

bool WebViewController::allowsAuthentication(WebView&, const std::string& origin) {
    return HomeViewController::isWebAppOrigin(origin);
}

}  // namespace mc

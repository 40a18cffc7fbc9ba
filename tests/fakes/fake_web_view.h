#pragma once
// In-memory web views: record what the application asks of them and let a test play the page
// (post messages, finish loads, request navigations) and answer script evaluations.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_view.h"

namespace mc::test {

class FakeWebView final : public WebView {
public:
    explicit FakeWebView(WebViewConfiguration c = {}) : configuration(std::move(c)) {}

    WebViewConfiguration configuration;
    WebViewDelegate* delegate = nullptr;
    std::vector<std::string> loads;  // every loadURL, in order
    int reloads = 0;
    int cacheRemovals = 0;
    bool hidden = false;
    std::string userAgent;
    int openPanels = 0;
    OpenPanelParameters lastOpenPanel;

    // The origin of the document the page shows now; by default that of the current address.
    std::optional<std::string> shownOrigin;

    struct Evaluation {
        std::string script;
        ScriptCompletion completion;  // empty once answered (or when none was given)
        std::string onlyForOrigin;    // evaluateJavaScriptInDocumentOf's origin; empty: any
    };
    std::vector<Evaluation> evaluations;

    // ---- WebView ----
    void setDelegate(WebViewDelegate* d) override { delegate = d; }
    void loadURL(const std::string& url) override {
        loads.push_back(url);
        history_.resize(index_ + 1 > 0 ? static_cast<size_t>(index_ + 1) : 0);
        history_.push_back(url);
        index_ = static_cast<int>(history_.size()) - 1;
    }
    std::string url() const override { return index_ >= 0 ? history_[static_cast<size_t>(index_)] : std::string(); }
    void reload() override { ++reloads; }
    bool canGoBack() const override { return index_ > 0; }
    bool canGoForward() const override { return index_ + 1 < static_cast<int>(history_.size()); }
    void goBack() override {
        if (canGoBack()) --index_;
    }
    void goForward() override {
        if (canGoForward()) ++index_;
    }
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override {
        evaluations.push_back({script, std::move(completion), {}});
    }
    void evaluateJavaScriptInDocumentOf(const std::string& origin, const std::string& script,
                                        ScriptCompletion completion) override {
        evaluations.push_back({script, std::move(completion), origin});
    }
    std::string documentOrigin() const override { return shownOrigin.value_or(originOf(url())); }
    void setCustomUserAgent(const std::string& agent) override { userAgent = agent; }
    std::string customUserAgent() const override { return userAgent; }
    void removeCaches() override { ++cacheRemovals; }
    void showOpenPanel(const OpenPanelParameters& p, OpenPanelCompletion completion) override {
        ++openPanels;
        lastOpenPanel = p;
        completion(std::nullopt);
    }
    void setHidden(bool h) override { hidden = h; }
    bool isHidden() const override { return hidden; }

    // ---- the test's side ----
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (const auto& e : evaluations) out.push_back(e.script);
        return out;
    }
    // Answers evaluation i (once).
    void answer(size_t i, const ScriptResult& result) {
        auto completion = std::move(evaluations.at(i).completion);
        evaluations.at(i).completion = nullptr;
        if (completion) completion(result);
    }
    // Answers every evaluation still waiting, in order, with `answer(script)`.
    void answerAll(const std::function<ScriptResult(const std::string&)>& answerFor) {
        for (size_t i = 0; i < evaluations.size(); ++i)
            if (evaluations[i].completion) answer(i, answerFor(evaluations[i].script));
    }
    void forgetEvaluations() { evaluations.clear(); }

    // The page posts a message; by default from the main frame of the current page.
    void post(const std::string& name, std::optional<std::string> body, std::optional<bool> mainFrame = {},
              std::optional<std::string> origin = {}) {
        ScriptMessage m;
        m.name = name;
        m.body = std::move(body);
        m.isMainFrame = mainFrame.value_or(true);
        m.origin = origin.value_or(documentOrigin());
        if (delegate) delegate->didReceiveScriptMessage(*this, m);
    }
    // The page navigates; returns the delegate's decision (and loads when allowed). By default
    // the shown document's own script starts it, without the user.
    NavigationPolicy navigate(const std::string& target, bool newWindow = false) {
        NavigationAction action;
        action.url = target;
        action.targetsNewWindow = newWindow;
        action.initiatorOrigin = documentOrigin();
        return navigate(action);
    }
    NavigationPolicy navigate(const NavigationAction& action) {
        const std::string& target = action.url;
        const bool newWindow = action.targetsNewWindow;
        NavigationPolicy p = delegate ? delegate->decidePolicyForNavigationAction(*this, action) : NavigationPolicy::Allow;
        if (p == NavigationPolicy::Allow) {
            if (newWindow) {
                if (delegate) delegate->createWebView(*this, action);
            } else {
                loadURL(target);
            }
        }
        return p;
    }
    void finishLoad() {
        if (delegate) delegate->didFinishNavigation(*this);
    }

private:
    std::vector<std::string> history_;
    int index_ = -1;
};

class FakeHomeView final : public HomeView {
public:
    explicit FakeHomeView(const WebViewConfiguration& c) : view(c) {}
    FakeWebView view;
    bool hintHidden = false, hintButtonHidden = false, pictureHidden = false, disconnectTextHidden = false;
    std::string picture, disconnectText;
    std::function<void()> hintAction;
    std::function<void()> willAppear;

    WebView& webView() override { return view; }
    void setHintHidden(bool h) override { hintHidden = h; }
    void setHintButtonHidden(bool h) override { hintButtonHidden = h; }
    void setPictureHidden(bool h) override { pictureHidden = h; }
    void setPicture(const std::string& path) override { picture = path; }
    void setDisconnectText(const std::string& text) override { disconnectText = text; }
    void setDisconnectTextHidden(bool h) override { disconnectTextHidden = h; }
    void setHintAction(std::function<void()> action) override { hintAction = std::move(action); }
    void setWillAppearAction(std::function<void()> action) override { willAppear = std::move(action); }
    void* nativeView() override { return nullptr; }
};

class FakeWebViewFactory;

class FakeWebWindow final : public WebWindow {
public:
    FakeWebWindow(FakeWebViewFactory& factory, const WebViewConfiguration& c, int w, int h);
    ~FakeWebWindow() override;

    FakeWebView view;
    int width, height;
    bool visible = false;
    int keyRequests = 0, centers = 0, barStylings = 0;
    std::function<void()> back, forward, reloadAction, didAppear, willDisappear;

    WebView& webView() override { return view; }
    void setBarActions(std::function<void()> b, std::function<void()> f, std::function<void()> r) override {
        back = std::move(b);
        forward = std::move(f);
        reloadAction = std::move(r);
    }
    void setVisibilityHandlers(std::function<void()> appear, std::function<void()> disappear) override {
        didAppear = std::move(appear);
        willDisappear = std::move(disappear);
    }
    void styleBar() override { ++barStylings; }
    void makeKeyAndOrderFront() override {
        ++keyRequests;
        if (!visible) {
            visible = true;
            if (didAppear) didAppear();
        }
    }
    void center() override { ++centers; }
    void close() override {
        if (!visible) return;
        visible = false;
        if (willDisappear) willDisappear();
    }
    bool isVisible() const override { return visible; }
    // No window manager draws around it.
    Rect frameRectForContentRect(const Rect& r) const override { return r; }

private:
    FakeWebViewFactory& factory_;
};

class FakeWebViewFactory final : public WebViewFactory {
public:
    std::vector<FakeHomeView*> homeViews;  // owned by the application
    std::vector<FakeWebWindow*> windows;   // every window still alive, in creation order
    int windowsCreated = 0;
    int activations = 0;
    std::pair<int, int> screen{1440, 900};

    std::unique_ptr<HomeView> createHomeView(const WebViewConfiguration& c) override {
        auto view = std::make_unique<FakeHomeView>(c);
        homeViews.push_back(view.get());
        return view;
    }
    std::unique_ptr<WebWindow> createWebWindow(const WebViewConfiguration& c, int w, int h) override {
        ++windowsCreated;
        return std::make_unique<FakeWebWindow>(*this, c, w, h);
    }
    std::pair<int, int> mainScreenSize() const override { return screen; }
    void activateApplication() override { ++activations; }
    std::atomic<int> poolsMade{0};
    std::shared_ptr<WebProcessPool> makeProcessPool() override {
        ++poolsMade;
        return std::make_shared<WebProcessPool>();
    }
};

inline FakeWebWindow::FakeWebWindow(FakeWebViewFactory& factory, const WebViewConfiguration& c, int w, int h)
    : view(c), width(w), height(h), factory_(factory) {
    factory_.windows.push_back(this);
}

inline FakeWebWindow::~FakeWebWindow() {
    auto& list = factory_.windows;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

}  // namespace mc::test

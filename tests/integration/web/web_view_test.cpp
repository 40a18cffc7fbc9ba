// The web interface on WebKitGTK under Xvfb: the home page comes from a loopback HTTP server,
// talks to the native side through its script messages and page functions, and opens an extra
// window whose bar navigates. A second server is another site: its pages, and the engine's
// error page, must not be taken for the web application in either direction.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "app/WebUrlInfo.h"
#include "app/WebViewController.h"
#include "app/ports/Port.h"
#include "common/DataApplication.h"
#include "fake_app_ports.h"
#include "fake_log.h"
#include "fake_platform.h"
#include "fake_workspace.h"
#include "integration/web/web_test_support.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/webkit_web_views.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace fs = std::filesystem;

namespace mc::test {
namespace {

// A loopback HTTP server on a free port serving the fixture pages; it records every path asked
// and the user agent of each request. "/slow" (page 1), and any path the test holds, is
// answered only once the test releases it; "/redirect?to=X" redirects to X; "/drop" drops the
// connection without an answer.
class PageServer : public LoopbackHttpServer {
public:
    PageServer() : LoopbackHttpServer(&PageServer::handle, this) {}
    ~PageServer() { release(); }
    int hits(const std::string& path) const {
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }
    // The user agent of the last request for `path`.
    std::string userAgent(const std::string& path) const {
        auto it = agents_.find(path);
        return it == agents_.end() ? std::string() : it->second;
    }
    // Requests for `path` wait for release(); `onHeld` runs as each one comes.
    void hold(const std::string& path, std::function<void()> onHeld) {
        holding_.insert(path);
        onHeld_ = std::move(onHeld);
    }
    // Answers the requests held so far; paths are no longer held.
    void release() {
        holding_ = {"/slow"};
        onHeld_ = nullptr;
        for (auto& [msg, path] : held_) {
            respond(msg, path);
            soup_server_message_unpause(msg);
            g_object_unref(msg);
        }
        held_.clear();
    }

private:
    static void respond(SoupServerMessage* msg, std::string file) {
        if (file == "/" || file == "/brindlex_zorvik/") file = "/index.html";
        if (file == "/slow") file = "/page1.html";
        const fs::path local = fs::path(MC_TEST_DATA_DIR) / "web" / file.substr(1);
        std::ifstream in(local, std::ios::binary);
        if (file.find("..") != std::string::npos || !in) {
            soup_server_message_set_status(msg, 404, nullptr);
            return;
        }
        std::stringstream body;
        body << in.rdbuf();
        const std::string text = body.str();
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
    }

    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        const std::string p = path;
        ++self->hits_[p];
        const char* agent = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "User-Agent");
        self->agents_[p] = agent ? agent : "";
        if (self->holding_.count(p)) {
            soup_server_message_pause(msg);
            self->held_.emplace_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)), p);
            if (self->onHeld_) self->onHeld_();
            return;
        }
        if (p == "/redirect") {
            const char* to = query ? static_cast<const char*>(g_hash_table_lookup(query, "to")) : nullptr;
            soup_server_message_set_redirect(msg, 302, to ? to : "/");
            return;
        }
        if (p == "/drop") {
            GIOStream* connection = soup_server_message_steal_connection(msg);
            g_io_stream_close(connection, nullptr, nullptr);
            g_object_unref(connection);
            return;
        }
        respond(msg, p);
    }

    std::map<std::string, int> hits_;
    std::map<std::string, std::string> agents_;
    std::set<std::string> holding_{"/slow"};
    std::function<void()> onHeld_;
    std::vector<std::pair<SoupServerMessage*, std::string>> held_;
};

// The home page's web view as the application sees it, recording what passes between the
// application and the page: every script sent, every finished load and every message handed on.
class RecordingWebView final : public WebView, public WebViewDelegate {
public:
    explicit RecordingWebView(GtkWebView& inner) : inner_(inner) {}
    GtkWebView& inner() { return inner_; }

    struct Message {
        std::string name;
        std::optional<std::string> body;
        std::string urlAtArrival;  // the view's address when the message came
    };
    std::vector<std::string> scripts;
    std::vector<Message> messages;
    std::vector<NavigationAction> navigations;  // every navigation the view asked about
    int finishedLoads = 0;
    bool sent(const std::string& prefix) const {
        return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }

    // WebView
    void setDelegate(WebViewDelegate* delegate) override {
        delegate_ = delegate;
        inner_.setDelegate(delegate ? this : nullptr);
    }
    void loadURL(const std::string& url) override { inner_.loadURL(url); }
    std::string url() const override { return inner_.url(); }
    void reload() override { inner_.reload(); }
    bool canGoBack() const override { return inner_.canGoBack(); }
    bool canGoForward() const override { return inner_.canGoForward(); }
    void goBack() override { inner_.goBack(); }
    void goForward() override { inner_.goForward(); }
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override {
        scripts.push_back(script);
        inner_.evaluateJavaScript(script, std::move(completion));
    }
    void evaluateJavaScriptInDocumentOf(const std::string& origin, const std::string& script,
                                        ScriptCompletion completion) override {
        scripts.push_back(script);
        inner_.evaluateJavaScriptInDocumentOf(origin, script, std::move(completion));
    }
    std::string documentOrigin() const override { return inner_.documentOrigin(); }
    void setCustomUserAgent(const std::string& agent) override { inner_.setCustomUserAgent(agent); }
    std::string customUserAgent() const override { return inner_.customUserAgent(); }
    void removeCaches() override { inner_.removeCaches(); }
    void showOpenPanel(const OpenPanelParameters& p, OpenPanelCompletion completion) override {
        inner_.showOpenPanel(p, std::move(completion));
    }
    void setHidden(bool hidden) override { inner_.setHidden(hidden); }
    bool isHidden() const override { return inner_.isHidden(); }

    // WebViewDelegate: handed on with this view.
    NavigationPolicy decidePolicyForNavigationAction(WebView&, const NavigationAction& a) override {
        navigations.push_back(a);
        return delegate_ ? delegate_->decidePolicyForNavigationAction(*this, a) : NavigationPolicy::Allow;
    }
    void didFinishNavigation(WebView&) override {
        ++finishedLoads;
        if (delegate_) delegate_->didFinishNavigation(*this);
    }
    void createWebView(WebView&, const NavigationAction& a) override {
        if (delegate_) delegate_->createWebView(*this, a);
    }
    void runOpenPanel(WebView&, const OpenPanelParameters& p, OpenPanelCompletion completion) override {
        if (delegate_) delegate_->runOpenPanel(*this, p, std::move(completion));
        else completion(std::nullopt);
    }
    void runJavaScriptAlertPanel(WebView&, const std::string& text, std::function<void()> completion) override {
        if (delegate_) delegate_->runJavaScriptAlertPanel(*this, text, std::move(completion));
        else completion();
    }
    void didReceiveScriptMessage(WebView&, const ScriptMessage& m) override {
        messages.push_back({m.name, m.body, inner_.url()});
        if (delegate_) delegate_->didReceiveScriptMessage(*this, m);
    }

private:
    GtkWebView& inner_;
    WebViewDelegate* delegate_ = nullptr;
};

class RecordingHomeView final : public HomeView {
public:
    explicit RecordingHomeView(std::unique_ptr<HomeView> inner)
        : inner_(std::move(inner)), gtk_(static_cast<GtkHomeView&>(*inner_)),
          view_(static_cast<GtkWebView&>(inner_->webView())) {}
    RecordingWebView& recorder() { return view_; }
    GtkHomeView& gtk() { return gtk_; }

    WebView& webView() override { return view_; }
    void setHintHidden(bool hidden) override { inner_->setHintHidden(hidden); }
    void setHintButtonHidden(bool hidden) override { inner_->setHintButtonHidden(hidden); }
    void setPictureHidden(bool hidden) override { inner_->setPictureHidden(hidden); }
    void setPicture(const std::string& path) override { inner_->setPicture(path); }
    void setDisconnectText(const std::string& text) override { inner_->setDisconnectText(text); }
    void setDisconnectTextHidden(bool hidden) override { inner_->setDisconnectTextHidden(hidden); }
    void setHintAction(std::function<void()> action) override { inner_->setHintAction(std::move(action)); }
    void setWillAppearAction(std::function<void()> action) override { inner_->setWillAppearAction(std::move(action)); }
    void* nativeView() override { return inner_->nativeView(); }

private:
    std::unique_ptr<HomeView> inner_;
    GtkHomeView& gtk_;
    RecordingWebView view_;
};

// WebKitGTK views; the home view comes with its recorder.
class RecordingFactory final : public WebViewFactory {
public:
    WebKitWebViewFactory real;
    RecordingHomeView* home = nullptr;

    std::unique_ptr<HomeView> createHomeView(const WebViewConfiguration& c) override {
        auto view = std::make_unique<RecordingHomeView>(real.createHomeView(c));
        home = view.get();
        return view;
    }
    std::unique_ptr<WebWindow> createWebWindow(const WebViewConfiguration& c, int w, int h) override {
        return real.createWebWindow(c, w, h);
    }
    std::pair<int, int> mainScreenSize() const override { return real.mainScreenSize(); }
    void activateApplication() override { real.activateApplication(); }
    std::shared_ptr<WebProcessPool> makeProcessPool() override { return real.makeProcessPool(); }
};

class WebKitPage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        app = new PageServer;
        other = new PageServer;
        loop = new GlibMainLoop;
        factory = new RecordingFactory;
        workspace = new FakeWorkspace;
        reachability = new FakeReachability;
        op = new FakeDataOperate;
        keychain = new FakeKeyChain;
        static const std::map<std::string, std::string> noEnvironment;
        settings = new Settings(Settings::load(resourceDir(), "", &noEnvironment));
        settings->set("web_app_origin", app->origin());
        Platform platform;
        platform.mainLoop = loop;
        platform.settings = settings;
        platform.webViews = factory;
        platform.workspace = workspace;
        platform.reachability = reachability;
        services = std::make_shared<Services>(platform);
        Services::install(services);
        setPort<IDataOperate>(*services, op);
        setPort<IDWKeyChainDataManager>(*services, keychain);
        op->currentDpi = [] { return DataApplication::shareInfo().deviceInfo()->dpi(); };

        home = std::make_shared<HomeViewController>(*factory);
        home->viewDidLoad();
        JsParser::shareInfo().setHomeController(home);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
        gtk_container_add(GTK_CONTAINER(window), static_cast<GtkWidget*>(home->homeView()->nativeView()));
        gtk_widget_show_all(window);
    }
    static void TearDownTestSuite() {
        JsParser::shareInfo().setHomeController(nullptr);
        if (auto list = DataApplication::shareInfo().deviceInfo()->webUrlList()) list->clear();
        gtk_container_remove(GTK_CONTAINER(window), static_cast<GtkWidget*>(home->homeView()->nativeView()));
        home.reset();
        gtk_widget_destroy(window);
        Services::install(nullptr);
        services.reset();
        spinFor(0.2);
        delete settings;
        delete keychain;
        delete op;
        delete reachability;
        delete workspace;
        delete factory;
        delete loop;
        delete other;
        delete app;
    }

    GtkWebView& homePage() { return factory->home->recorder().inner(); }
    RecordingWebView& recorder() { return factory->home->recorder(); }
    static std::shared_ptr<DeviceInfo> info() { return DataApplication::shareInfo().deviceInfo(); }
    // The page's record of the calls of its functions.
    nlohmann::json pageCalls() {
        auto r = evaluate(homePage(), "JSON.stringify(window.calls)");
        return r.isString() ? nlohmann::json::parse(r.text) : nlohmann::json();
    }
    // The home page, loaded again when a test left it, with the finished load's reads done.
    void waitForHome() {
        if (homePage().url() != app->origin() + "/") home->loadWebUrl(0);
        ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), app->origin() + "/"); }));
        flushScripts();
    }
    // Waits until every script sent to the home page so far has run (they run in order).
    void flushScripts() { evaluate(homePage(), "'flushed'"); }
    // The page's collectGarbage() has made the engine collect an object as young as any other.
    void collectGarbage() {
        evaluate(homePage(), "collectGarbage(); 'started'");
        ASSERT_TRUE(spinUntil([&] { return evaluate(homePage(), "String(window.collected)").text != "0"; }, 60));
    }
    bool typed(const std::string& text) {
        return std::find(op->calls.begin(), op->calls.end(), "pasteboardWord:" + text) != op->calls.end();
    }

    static inline PageServer* app = nullptr;
    static inline PageServer* other = nullptr;
    static inline GlibMainLoop* loop = nullptr;
    static inline RecordingFactory* factory = nullptr;
    static inline FakeWorkspace* workspace = nullptr;
    static inline FakeReachability* reachability = nullptr;
    static inline FakeDataOperate* op = nullptr;
    static inline FakeKeyChain* keychain = nullptr;
    static inline Settings* settings = nullptr;
    static inline std::shared_ptr<Services> services;
    static inline std::shared_ptr<HomeViewController> home;
    static inline GtkWidget* window = nullptr;
};

// The finished load reads the page's local storage into the device record and hands the page
// the status JSON; the agent is rewritten.
TEST_F(WebKitPage, FinishedLoadReadsSettingsAndPushesStatus) {
    waitForHome();
    ASSERT_TRUE(spinUntil([&] { return info()->accent() == "mandarin" && info()->gotoUrl().has_value(); }));
    EXPECT_EQ(info()->inputModeType(), 2);
    EXPECT_EQ(info()->languageFrom(), "en");
    EXPECT_EQ(info()->inputLanguage(), "en");
    EXPECT_EQ(info()->dpi(), 1200);
    EXPECT_EQ(info()->gotoUrl(), "https://w.test/a?b=\"c\"");
    EXPECT_FALSE(info()->languageTo());
    EXPECT_NE(std::find(op->dpiWritten.begin(), op->dpiWritten.end(), 1200), op->dpiWritten.end());

    ASSERT_TRUE(spinUntil([&] {
        auto calls = pageCalls();
        return calls.is_array() && !calls.empty();
    }));
    auto calls = pageCalls();
    ASSERT_EQ(calls[0][0], "sendUpdateInfo");
    auto status = nlohmann::json::parse(calls[0][1].get<std::string>());
    EXPECT_EQ(status["connected"], 0);
    EXPECT_EQ(status["type"], "usb");
    EXPECT_EQ(status["dpi"], 1600);  // pushed as the reads go out, before their values are in

    ASSERT_TRUE(spinUntil([&] { return !homePage().customUserAgent().empty() &&
                                       homePage().customUserAgent().find("Safari/605.1.15 Safari/605.1.15") != std::string::npos; }));
    const std::string agent = homePage().customUserAgent();
    EXPECT_EQ(agent.substr(agent.size() - 31), "Safari/605.1.15 Safari/605.1.15");
}

TEST_F(WebKitPage, NativeCallsReachPageFunctionsWithTheExactArgument) {
    waitForHome();
    const std::string tricky = "it's \"quoted\" \\ back\nnew\r\nline \xE2\x80\xA8 sep '); alert(1); (' 语音";
    evaluate(homePage(), "window.calls = []");
    JsParser::shareInfo().aiWordChanged(tricky);
    JsParser::shareInfo().MenuJump(7);
    JsParser::shareInfo().echoMeetingResult("{\"seg\":1,\"text\":\"a\\u2028b\"}");
    JsParser::shareInfo().sendTranslateRequest(tricky);
    ASSERT_TRUE(spinUntil([&] { return pageCalls().size() == 4; }));
    auto calls = pageCalls();
    EXPECT_EQ(calls[0], nlohmann::json::array({"aiWordChanged", tricky}));
    EXPECT_EQ(calls[1], nlohmann::json::array({"MenuJump", 7}));
    EXPECT_EQ(calls[2][0], "EchoMeetingResult");
    EXPECT_EQ(calls[2][1], nlohmann::json::parse("{\"seg\":1,\"text\":\"a\\u2028b\"}"));
    EXPECT_EQ(calls[3], nlohmann::json::array({"sendTranslateRequest", tricky, "en", "", "12345"}));
}

TEST_F(WebKitPage, PageMessagesReachTheirHandlersWithTheirBodies) {
    waitForHome();
    const std::string text = "Grüße \"q\" \\ \n end";
    op->calls.clear();
    evaluate(homePage(), "post('sendTranslateResult', " + nlohmann::json(text).dump() + ")");
    ASSERT_TRUE(spinUntil([&] { return typed(text); }));

    info()->setStreamType(0);
    evaluate(homePage(), "post('SendMeetingOperateRequest', JSON.stringify({op_id: 1}))");
    ASSERT_TRUE(spinUntil([&] { return info()->streamType() == 1; }));
    EXPECT_NE(std::find(op->calls.begin(), op->calls.end(), "startMeeting"), op->calls.end());

    evaluate(homePage(), "post('sendMeetingSettings', JSON.stringify({meetingConfig: {meetingIsTrans: 2}}))");
    ASSERT_TRUE(spinUntil([&] { return info()->meetingConfig()->meetingIsTrans() == 2; }));
    EXPECT_FALSE(info()->meetingConfig()->meetingAudioLanquage());

    // A non-text body is no text; the page still goes on after an alert.
    op->calls.clear();
    evaluate(homePage(), "post('sendTranslateResult', {text: 'object'}); alertThenPost()");
    ASSERT_TRUE(spinUntil([&] { return typed("after alert"); }));
    EXPECT_EQ(op->calls, std::vector<std::string>{"pasteboardWord:after alert"});
}

TEST_F(WebKitPage, MessagesFromFramesAreDropped) {
    waitForHome();
    op->calls.clear();
    info()->setStreamType(0);
    for (PageServer* server : {other, app}) {
        evaluate(homePage(), "addFrame(" + nlohmann::json(server->origin() + "/frame.html").dump() + ")");
        ASSERT_TRUE(spinUntil([&] { return typed("marker after " + server->origin()); })) << server->origin();
    }
    EXPECT_FALSE(typed("from frame"));
    EXPECT_EQ(info()->streamType(), 0);
    EXPECT_EQ(std::count(op->calls.begin(), op->calls.end(), "startMeeting"), 0);
}

// A site that the home view reaches keeps everything the bridge hands its replaced functions
// (with and without making the engine run the document-start scripts again); a frame of that
// site inside the application's page then posts every message, with and without what was kept.
// None of it counts.
TEST_F(WebKitPage, NothingAnotherSiteKeepsOrForgesMakesAMessageCount) {
    struct Case {
        const char* name;
        const char* query;
        const char* title;  // of the site's document once it is done
    };
    const Case cases[] = {
        {"the site only replaces the functions", "", "a site that keeps what it is handed"},
        {"the site also reopens its document", "?open=1", "rewritten"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string steal = other->origin() + "/steal.html" + c.query;
        homePage().loadURL(steal);
        ASSERT_TRUE(spinUntil([&] {
            return loaded(homePage(), steal) && evaluate(homePage(), "typeof window.loot").text == "string";
        }));
        const ScriptResult loot = evaluate(homePage(), "window.loot");
        ASSERT_TRUE(loot.isString()) << loot.text;
        EXPECT_EQ(evaluate(homePage(), "document.title").text, c.title);

        waitForHome();
        op->calls.clear();
        op->dpiWritten.clear();
        workspace->opened.clear();
        info()->setStreamType(0);
        evaluate(homePage(), "window.calls = []");
        recorder().scripts.clear();
        const std::string given = nlohmann::json{{"app", app->origin()}, {"loot", nlohmann::json::parse(loot.text)}}.dump();
        gchar* fragment = g_uri_escape_string(given.c_str(), nullptr, FALSE);
        const std::string frame = other->origin() + "/forge.html#" + fragment;
        g_free(fragment);
        evaluate(homePage(), "addFrame(" + nlohmann::json(frame).dump() + ")");
        ASSERT_TRUE(spinUntil([&] { return typed("marker after " + other->origin()); }));
        flushScripts();

        EXPECT_FALSE(typed("forged text"));
        EXPECT_EQ(std::count(op->dpiWritten.begin(), op->dpiWritten.end(), 800), 0);
        EXPECT_EQ(std::count(op->calls.begin(), op->calls.end(), "startMeeting"), 0);
        EXPECT_EQ(info()->streamType(), 0);
        EXPECT_NE(info()->meetingConfig()->meetingAudioLanquage(), std::optional<std::string>("forged"));
        EXPECT_TRUE(workspace->opened.empty());
        EXPECT_TRUE(info()->webUrlList()->empty());
        EXPECT_EQ(std::count(home->downloadNameList().begin(), home->downloadNameList().end(), "forged"), 0);
        EXPECT_EQ(pageCalls(), nlohmann::json::array());  // no status pushed
        EXPECT_FALSE(recorder().sent("window.localStorage.getItem("));  // no settings read
    }
}

TEST_F(WebKitPage, DownloadLinkGoesToTheWorkspaceAndIsNotLoaded) {
    waitForHome();
    workspace->opened.clear();
    evaluate(homePage(), "document.getElementById('download').click()");
    ASSERT_TRUE(spinUntil([&] { return !workspace->opened.empty(); }));
    EXPECT_EQ(workspace->opened, std::vector<std::string>{app->origin() + "/files/report.png"});
    spinFor(0.3);
    EXPECT_EQ(app->hits("/files/report.png"), 0);
    EXPECT_EQ(homePage().url(), app->origin() + "/");

    // A new-window link of the home page opens nothing.
    evaluate(homePage(), "document.getElementById('popup').click()");
    spinFor(0.5);
    EXPECT_EQ(app->hits("/page1.html"), 0);
    EXPECT_TRUE(info()->webUrlList()->empty());
}

TEST_F(WebKitPage, ExtraWindowOpensAndItsBarNavigates) {
    waitForHome();
    const std::string page1 = app->origin() + "/page1.html", page2 = app->origin() + "/page2.html",
                      page3 = app->origin() + "/page3.html";
    nlohmann::json request = {{"URL", page1}, {"TYPE", "dedupe"}};
    evaluate(homePage(), "post('openNewWindow', " + nlohmann::json(request.dump()).dump() + ")");
    ASSERT_TRUE(spinUntil([&] { return info()->webUrlList()->size() == 1; }));
    auto* window = dynamic_cast<GtkWebWindow*>(info()->webUrlList()->at(0)->webMouseWindow());
    ASSERT_NE(window, nullptr);
    auto& view = static_cast<GtkWebView&>(window->webView());
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(spinUntil([&] { return loaded(view, page1); }));

    evaluate(view, "document.getElementById('next').click()");
    ASSERT_TRUE(spinUntil([&] { return loaded(view, page2); }));
    gtk_button_clicked(GTK_BUTTON(window->backButton()));
    ASSERT_TRUE(spinUntil([&] { return loaded(view, page1); }));
    gtk_button_clicked(GTK_BUTTON(window->forwardButton()));
    ASSERT_TRUE(spinUntil([&] { return loaded(view, page2); }));
    const int before = app->hits("/page2.html");
    gtk_button_clicked(GTK_BUTTON(window->reloadButton()));
    ASSERT_TRUE(spinUntil([&] { return app->hits("/page2.html") > before && loaded(view, page2); }));

    // A popup link of the extra window loads in place; its messages do nothing.
    evaluate(view, "document.getElementById('popup').click()");
    ASSERT_TRUE(spinUntil([&] { return loaded(view, page3); }));
    EXPECT_EQ(info()->webUrlList()->size(), 1u);
    // A popup of another scheme is refused like every address the page names.
    evaluate(view, "window.open('file:///etc/hostname'); 'opened'");
    EXPECT_EQ(view.url(), page3);
    op->calls.clear();
    evaluate(view, "post('sendTranslateResult', 'from extra window')");
    evaluate(view, "try { window.webkit.messageHandlers.openNewWindow.postMessage('{}'); 'handler' } catch (e) { 'none' }");
    spinFor(0.2);
    EXPECT_TRUE(op->calls.empty());

    // Closing hides it; asking again with "dedupe" brings the same window back with its address.
    gtk_window_close(GTK_WINDOW(window->window()));
    ASSERT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    evaluate(homePage(), "post('openNewWindow', " + nlohmann::json(request.dump()).dump() + ")");
    ASSERT_TRUE(spinUntil([&] { return window->isVisible() && loaded(view, page1); }))
        << "visible " << window->isVisible() << ", at " << view.url() << ", loading "
        << webkit_web_view_is_loading(view.webkitView());
    EXPECT_EQ(info()->webUrlList()->size(), 1u);
}

int occurrences(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// The page, and the server it loads from, see the product token at the end of the agent twice.
TEST_F(WebKitPage, AgentEndsWithTheProductTokenTwice) {
    waitForHome();
    ASSERT_TRUE(spinUntil([&] { return !homePage().customUserAgent().empty(); }));
    home->reloadCurView();
    const int before = app->hits("/");
    ASSERT_TRUE(spinUntil([&] { return app->hits("/") > before && loaded(homePage(), app->origin() + "/"); }));
    const std::string page = evaluate(homePage(), "navigator.userAgent").text;
    for (const std::string& agent : {homePage().customUserAgent(), app->userAgent("/"), page}) {
        EXPECT_EQ(occurrences(agent, "Safari/605.1.15"), 2) << agent;
        EXPECT_TRUE(agent.ends_with(" Safari/605.1.15 Safari/605.1.15")) << agent;
    }
}

// The page's messages count, once each, for the whole life of its document: the engine
// collecting its script objects, or the page reopening its document (which makes the engine
// run its document-start scripts again), changes nothing.
TEST_F(WebKitPage, MessagesStillCountOnceAfterCollectionsAndReopening) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the engine collects garbage", [&] { collectGarbage(); }},
        {"the page reopens its document",
         [&] {
             evaluate(homePage(), "document.open(); document.write('<!DOCTYPE html><title>reopened</title>');"
                                  "document.close(); 'reopened'");
             ASSERT_EQ(evaluate(homePage(), "document.title").text, "reopened");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitForHome();
        op->calls.clear();
        evaluate(homePage(), "post('sendTranslateResult', 'before'); 'posted'");
        ASSERT_TRUE(spinUntil([&] { return typed("before"); }));
        c.change();
        evaluate(homePage(), "post('sendTranslateResult', 'after'); post('sendTranslateResult', 'last'); 'posted'");
        EXPECT_TRUE(spinUntil([&] { return typed("last"); }));
        EXPECT_EQ(op->calls, (std::vector<std::string>{"pasteboardWord:before", "pasteboardWord:after",
                                                       "pasteboardWord:last"}));
        home->loadWebUrl(0);  // the home page as it was, for what follows
        ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), app->origin() + "/"); }));
    }
}

// Functions the page can replace play no part in marking its messages, and see none of it.
TEST_F(WebKitPage, APageReplacingCallNeitherLosesNorSeesItsMessages) {
    waitForHome();
    op->calls.clear();
    const auto seen = evaluate(homePage(),
                               "(function () {"
                               "  var seen = [], call = Function.prototype.call, apply = Function.prototype.apply;"
                               "  Function.prototype.call = function (self, value) { seen.push(JSON.stringify(value)); };"
                               "  Function.prototype.apply = function (self, values) { seen.push(JSON.stringify(values)); };"
                               "  try { post('sendTranslateResult', 'with call replaced'); }"
                               "  finally { Function.prototype.call = call; Function.prototype.apply = apply; }"
                               "  return JSON.stringify(seen);"
                               "})()");
    EXPECT_EQ(seen.text, "[]");
    EXPECT_TRUE(spinUntil([&] { return typed("with call replaced"); }));
}

// The page of another origin is not taken for the application while a document of the
// application's origin loads in its place, however that load began: trust ends when a load
// starts and comes back when the application's document is there.
TEST_F(WebKitPage, TrustEndsWhenALoadStartsAndComesBackWithTheApplicationsDocument) {
    struct Case {
        const char* name;
        std::string held;                // the application's address that answers late
        std::string leaving;             // the other site's page that posts and may leave
        bool applicationLoadsItsPage;    // the application starts the load (as its retry does)
    };
    const std::string slow = app->origin() + "/slow";
    const Case cases[] = {
        {"the page goes to the application's address", "/slow", "/leave.html?to=" + slow, false},
        {"the page goes there through a redirect of its own site", "/slow",
         "/leave.html?to=" + other->origin() + "/redirect?to=" + slow, false},
        {"the application loads its page over the other site's", "/", "/leave.html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitForHome();
        op->calls.clear();
        op->dpiWritten.clear();
        info()->setStreamType(0);
        const std::string target = c.held == "/slow" ? slow : app->origin() + "/";
        std::optional<size_t> heldAt;
        app->hold(c.held, [&] { heldAt = recorder().messages.size(); });
        const size_t first = recorder().messages.size();
        homePage().loadURL(other->origin() + c.leaving);
        if (c.applicationLoadsItsPage) {
            ASSERT_TRUE(spinUntil([&] {
                return loaded(homePage(), other->origin() + c.leaving) && recorder().messages.size() > first;
            }));
            home->loadWebUrl(0);
        }
        // The leaving page goes on posting while the application's address loads.
        ASSERT_TRUE(spinUntil([&] { return heldAt && recorder().messages.size() >= *heldAt + 9; }));
        app->release();
        ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), target); }));
        EXPECT_FALSE(typed("from the page that leaves"));
        EXPECT_EQ(std::count(op->dpiWritten.begin(), op->dpiWritten.end(), 800), 0);
        EXPECT_EQ(std::count(op->calls.begin(), op->calls.end(), "startMeeting"), 0);
        EXPECT_EQ(info()->streamType(), 0);

        // The application's document, once there, is listened to again.
        evaluate(homePage(), "post('sendTranslateResult', 'from the application'); 'posted'");
        EXPECT_TRUE(spinUntil([&] { return typed("from the application"); }));
    }
}

// A page of another origin in the home view gets none of the device's data, and its local
// storage sets nothing.
TEST_F(WebKitPage, APageOfAnotherOriginGetsNoCallsAndItsStorageSetsNothing) {
    waitForHome();
    op->dpiWritten.clear();
    const int finished = recorder().finishedLoads;
    homePage().loadURL(other->origin() + "/elsewhere.html");
    ASSERT_TRUE(spinUntil([&] { return recorder().finishedLoads > finished; }));
    JsParser::shareInfo().sendUpdateInfo();
    JsParser::shareInfo().MenuJump(3);
    JsParser::shareInfo().aiWordChanged("mac_null");
    home->sendsettings();
    flushScripts();
    EXPECT_EQ(evaluate(homePage(), "JSON.stringify(window.calls)").text, "[]");
    EXPECT_EQ(std::count(op->dpiWritten.begin(), op->dpiWritten.end(), 400), 0);
    EXPECT_NE(info()->dpi(), 400);
}

// Counts the engine's loads of a view as it reports them, failed ones included.
class LoadWatch {
public:
    explicit LoadWatch(GtkWebView& view) : view_(view.webkitView()) {
        id_ = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                                   auto* watch = static_cast<LoadWatch*>(self);
                                   if (event == WEBKIT_LOAD_STARTED) ++watch->started;
                                   if (event == WEBKIT_LOAD_FINISHED) ++watch->finished;
                               }),
                               this);
    }
    ~LoadWatch() { g_signal_handler_disconnect(view_, id_); }
    int started = 0, finished = 0;

private:
    WebKitWebView* view_;
    gulong id_ = 0;
};

// A loopback port that refuses every connection: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// A load that fails changes nothing and reports nothing: the engine shows no error page, the
// view keeps the document it showed, the state of the home view stays, and no finished load is
// handled (no status, no settings read). The retry button then loads the application's page.
TEST_F(WebKitPage, AFailedLoadChangesNothingAndRetryLoadsThePage) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"the server refuses the connection", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/"},
        {"the server drops the connection", app->origin() + "/drop"},
        {"the name does not resolve", "http://app.mouse-companion.invalid/"},
    };
    GtkWidget* button = factory->home->gtk().hintButton();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitForHome();
        home->showMouseConnectView();
        evaluate(homePage(), "window.shownBefore = 'yes'");
        op->dpiWritten.clear();
        recorder().scripts.clear();
        const int finished = recorder().finishedLoads;
        LoadWatch watch(homePage());
        homePage().loadURL(c.url);
        ASSERT_TRUE(spinUntil([&] { return watch.finished > 0 && !webkit_web_view_is_loading(homePage().webkitView()); }));
        flushScripts();
        EXPECT_EQ(watch.started, 1) << "a second load (an error page) followed";
        EXPECT_EQ(homePage().url(), app->origin() + "/");
        EXPECT_EQ(evaluate(homePage(), "window.shownBefore + ' ' + document.title").text, "yes companion home");
        EXPECT_EQ(recorder().finishedLoads, finished);
        EXPECT_FALSE(recorder().sent("sendUpdateInfo("));
        EXPECT_TRUE(op->dpiWritten.empty());
        EXPECT_FALSE(homePage().isHidden());
        EXPECT_TRUE(gtk_widget_get_visible(button));

        const int before = app->hits("/");
        gtk_button_clicked(GTK_BUTTON(button));
        EXPECT_TRUE(spinUntil([&] {
            return app->hits("/") > before && recorder().finishedLoads > finished && loaded(homePage(), app->origin() + "/");
        }));
        EXPECT_EQ(evaluate(homePage(), "String(window.shownBefore)").text, "undefined");  // a new document
    }
}

// What the engine said of each failed load of the view, as it said it (an emission hook sees the
// signal before any handler can stop it).
class LoadFailures {
public:
    LoadFailures() {
        id_ = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(id_, 0, &LoadFailures::seen, this, nullptr);
    }
    ~LoadFailures() { g_signal_remove_emission_hook(id_, hook_); }
    std::vector<std::string> reasons;

private:
    static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
        if (count >= 4) {
            const auto* error = static_cast<const GError*>(g_value_get_boxed(&values[3]));
            static_cast<LoadFailures*>(data)->reasons.push_back(error && error->message ? error->message : "");
        }
        return TRUE;
    }
    guint id_ = 0;
    gulong hook_ = 0;
};

// A load that fails leaves one warning: the address without what its query, fragment or user
// part carries, and the engine's reason. A load that another load replaced did not fail and
// leaves no warning.
TEST_F(WebKitPage, AFailedLoadLeavesOneWarningWithItsAddressAndTheEnginesReason) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port());
    struct Case {
        const char* name;
        std::string url;
        std::string shown;  // the address the warning names; empty: no warning
        bool replaced;      // another load follows at once, while the server holds this one
    };
    const Case cases[] = {
        {"the server refuses the connection", refused + "/login?token=SECRET-1#SECRET-2", refused + "/login", false},
        {"the server drops the connection", app->origin() + "/drop?session=SECRET-3", app->origin() + "/drop", false},
        {"the name does not resolve", "http://user:SECRET-4@app.mouse-companion.invalid/?q=SECRET-5",
         "http://app.mouse-companion.invalid/", false},
        {"another load replaces it", app->origin() + "/slow?SECRET-6", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitForHome();
        CapturingLog log;
        LoadFailures failures;
        LoadWatch watch(homePage());
        homePage().loadURL(c.url);
        if (c.replaced) {
            ASSERT_TRUE(spinUntil([&] { return app->hits("/slow") > 0; })) << "the server never got the load";
            homePage().loadURL(app->origin() + "/");
            ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), app->origin() + "/"); }));
            app->release();
        }
        ASSERT_TRUE(spinUntil([&] { return watch.finished > 0 && !webkit_web_view_is_loading(homePage().webkitView()); }));
        flushScripts();
        const size_t warnings = log.warnings("did not load");
        for (const auto& [level, line] : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        if (c.shown.empty()) {
            EXPECT_EQ(warnings, 0u);
            continue;
        }
        EXPECT_EQ(warnings, 1u);
        ASSERT_EQ(failures.reasons.size(), 1u);
        EXPECT_FALSE(failures.reasons[0].empty());
        EXPECT_EQ(log.warnings("the page " + c.shown + " did not load: " + failures.reasons[0]), 1u);
    }
}

// Presses the widget's middle with the X server's pointer, as a user would: once the X server
// has what GTK asked of it, the pointer moves there and the press comes when the widget knows
// the pointer is over it. False when it never knew.
bool clickWithPointer(GtkWidget* widget) {
    Display* display = movePointerOnto(widget, gtk_widget_get_allocated_width(widget) / 2,
                                       gtk_widget_get_allocated_height(widget) / 2);
    if (!spinUntil([&] { return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_PRELIGHT) != 0; }, 5))
        return false;
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    return true;
}

// A home view whose first load fails has nothing of the web to show: what lies under the web
// view (in the connected state, the hint and the retry button) is what the user sees and
// presses. The web view is drawn again once a document is there.
TEST_F(WebKitPage, AnEmptyWebViewLeavesTheRetryButtonToTheUserWhenItsLoadFails) {
    RefusingPort refusing;
    auto created = factory->real.createHomeView(HomeViewController::configuration(HomeViewController::scriptMessageNames()));
    auto& homeView = static_cast<GtkHomeView&>(*created);
    auto& view = static_cast<GtkWebView&>(homeView.webView());
    int retries = 0;
    homeView.setHintAction([&] { ++retries; });
    homeView.setPictureHidden(true);  // the connected state
    homeView.setDisconnectTextHidden(true);
    GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(own), 900, 0);  // beside the suite's window
    gtk_window_set_default_size(GTK_WINDOW(own), 370, 300);
    gtk_container_add(GTK_CONTAINER(own), static_cast<GtkWidget*>(homeView.nativeView()));
    gtk_widget_show(own);
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_is_drawable(homeView.hintButton()); }));

    auto watch = std::make_unique<LoadWatch>(view);
    view.loadURL("http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
    ASSERT_TRUE(spinUntil([&] { return watch->finished > 0 && !webkit_web_view_is_loading(view.webkitView()); }));
    watch.reset();
    EXPECT_FALSE(view.isHidden());  // as the application left it
    EXPECT_FALSE(gtk_widget_is_drawable(view.widget()));
    EXPECT_TRUE(gtk_widget_is_drawable(homeView.hintButton()));
    EXPECT_TRUE(clickWithPointer(homeView.hintButton())) << "the pointer never reached the retry button";
    EXPECT_TRUE(spinUntil([&] { return retries == 1; }, 5));

    const std::string page = app->origin() + "/page1.html";
    view.loadURL(page);
    EXPECT_TRUE(spinUntil([&] { return loaded(view, page) && gtk_widget_is_drawable(view.widget()); }));

    gtk_container_remove(GTK_CONTAINER(own), static_cast<GtkWidget*>(homeView.nativeView()));
    created.reset();
    gtk_widget_destroy(own);
}

// The picture of the home view's fallback, by the storage of the image that shows it; GTK_IMAGE_EMPTY
// when there is none.
GtkImageType fallbackPictureStorage(GtkHomeView& homeView) {
    GtkImageType found = GTK_IMAGE_EMPTY;
    std::function<void(GtkWidget*)> look = [&](GtkWidget* widget) {
        if (GTK_IS_IMAGE(widget) && found == GTK_IMAGE_EMPTY) found = gtk_image_get_storage_type(GTK_IMAGE(widget));
        if (!GTK_IS_CONTAINER(widget)) return;
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* i = children; i; i = i->next) look(GTK_WIDGET(i->data));
        g_list_free(children);
    };
    look(static_cast<GtkWidget*>(homeView.nativeView()));
    return found;
}

// A picture the home view cannot show leaves the picture it showed, and one warning naming the
// file and the toolkit's reason, however often it is asked for again; a picture it can show
// leaves none.
TEST_F(WebKitPage, APictureThatCannotBeShownLeavesOneWarningWithItsReason) {
    std::string folderTemplate = (fs::temp_directory_path() / "mc-picture-XXXXXX").string();
    ASSERT_NE(mkdtemp(folderTemplate.data()), nullptr);
    const fs::path folder = folderTemplate;
    std::ofstream(folder / "not-a-picture.gif") << "<!doctype html><p>not a picture</p>";
    std::ofstream(folder / "empty.jpg").flush();
    auto created = factory->real.createHomeView(HomeViewController::configuration(HomeViewController::scriptMessageNames()));
    auto& homeView = static_cast<GtkHomeView&>(*created);
    const std::string shown = resourceDir() + "/loading.gif";
    {
        CapturingLog log;
        homeView.setPicture(shown);
        EXPECT_EQ(log.lines().size(), 0u);
        ASSERT_EQ(fallbackPictureStorage(homeView), GTK_IMAGE_ANIMATION);
    }
    const std::string cases[] = {(folder / "absent.gif").string(), (folder / "not-a-picture.gif").string(),
                                 (folder / "empty.jpg").string()};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        GError* error = nullptr;
        GdkPixbufAnimation* loaded = gdk_pixbuf_animation_new_from_file(path.c_str(), &error);
        ASSERT_EQ(loaded, nullptr);
        ASSERT_NE(error, nullptr);
        const std::string reason = error->message;
        g_error_free(error);
        CapturingLog log;
        for (int i = 0; i < 3; ++i) homeView.setPicture(path);
        EXPECT_EQ(log.warnings(), 1u);
        EXPECT_EQ(log.warnings("the picture " + path + " was not shown: " + reason), 1u);
        EXPECT_EQ(fallbackPictureStorage(homeView), GTK_IMAGE_ANIMATION) << "the picture shown before is gone";
        homeView.setPicture(shown);
        homeView.setPicture(path);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    created.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Each time the home view appears it tests the network; the retry button loads the page again
// once the network is back.
TEST_F(WebKitPage, TheHomeViewTestsTheNetworkEachTimeItAppears) {
    waitForHome();
    GtkWidget* button = factory->home->gtk().hintButton();
    home->showMouseConnectView();
    ASSERT_FALSE(homePage().isHidden());
    reachability->reachable = false;
    gtk_widget_hide(window);
    gtk_widget_show(window);
    EXPECT_TRUE(homePage().isHidden());
    EXPECT_TRUE(gtk_widget_get_visible(button));

    const int before = app->hits("/");
    gtk_button_clicked(GTK_BUTTON(button));  // still no network: nothing is loaded
    EXPECT_TRUE(homePage().isHidden());
    reachability->reachable = true;
    gtk_button_clicked(GTK_BUTTON(button));
    EXPECT_FALSE(homePage().isHidden());
    EXPECT_TRUE(spinUntil([&] { return app->hits("/") > before && loaded(homePage(), app->origin() + "/"); }));
}

// How many navigations the home view has asked about whose address contains `word`.
size_t askedAbout(const std::vector<NavigationAction>& navigations, const std::string& word) {
    return static_cast<size_t>(std::count_if(navigations.begin(), navigations.end(), [&](const NavigationAction& a) {
        return a.url.find(word) != std::string::npos;
    }));
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : " ") + text;
    return out;
}

// A page asks for downloads by itself, without anyone's input: it navigates itself to download
// addresses and clicks links to such addresses that ask for new windows, 150 ms apart. The
// system browser opens them for the web application's own page only; a page of another origin,
// in the top frame after a link or in a frame of the application's page, opens nothing. None of
// them is loaded, and the page stays where it is.
TEST_F(WebKitPage, DownloadsAPageAsksForByItselfOpenOnlyForTheApplication) {
    struct Case {
        const char* name;
        PageServer* server;  // of the page that asks
        bool inFrame;        // in a frame of the application's page; else in the top frame
        const char* query;
        size_t asked;   // download navigations the page makes
        size_t opened;  // of them, opened with the system browser
    };
    const Case cases[] = {
        {"another site in the top frame, after a link", other, false, "", 20, 0},
        {"another site in a frame of the application's page", other, true, "", 20, 0},
        {"the application's page navigates itself", app, false, "?rounds=1&blank=0", 1, 1},
        {"the application's page asks for a new window", app, false, "?rounds=1&self=0", 1, 1},
    };
    // With a link up every finished load shows the page: the engine slows the timers of a page
    // it does not show.
    info()->setDeviceBleState(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitForHome();
        home->showMouseConnectView();
        workspace->opened.clear();
        recorder().navigations.clear();
        const std::string page = c.server->origin() + "/scripted.html" + c.query;
        if (c.inFrame) evaluate(homePage(), "addFrame(" + nlohmann::json(page).dump() + "); 'added'");
        else evaluate(homePage(), "location.href = " + nlohmann::json(page).dump() + "; 'leaving'");
        ASSERT_TRUE(spinUntil([&] { return askedAbout(recorder().navigations, "/end-of-run") == 1; }));
        EXPECT_EQ(askedAbout(recorder().navigations, "/x.png?"), c.asked);
        for (const NavigationAction& action : recorder().navigations) {
            const bool download = action.url.find("/x.png?") != std::string::npos;
            EXPECT_FALSE(download && action.isUserGesture) << action.url;
        }
        EXPECT_EQ(workspace->opened.size(), c.opened) << "opened: " << joined(workspace->opened);
        for (const std::string& url : workspace->opened)
            EXPECT_EQ(url.rfind(c.server->origin() + "/x.png?", 0), 0u) << url;
        EXPECT_EQ(c.server->hits("/x.png"), 0);
        EXPECT_EQ(homePage().url(), c.inFrame ? app->origin() + "/" : page);
    }
    info()->setDeviceBleState(false);
}

// A real click on a download link in a frame of another origin, inside the application's page,
// opens the system browser once; nothing is loaded.
TEST_F(WebKitPage, AClickOnADownloadLinkInAFrameOpensTheSystemBrowserOnce) {
    const int before = app->hits("/");
    home->loadWebUrl(0);  // a page without frames of earlier tests
    ASSERT_TRUE(spinUntil([&] { return app->hits("/") > before && loaded(homePage(), app->origin() + "/"); }));
    home->showMouseConnectView();  // the page is shown
    gtk_window_present(GTK_WINDOW(window));  // over any window an earlier test left
    workspace->opened.clear();
    recorder().navigations.clear();
    auto heard = [&](const char* word) {
        return evaluate(homePage(), std::string("String(window.heard['") + word + "'])").text == "true";
    };
    evaluate(homePage(), "addFrame(" + nlohmann::json(other->origin() + "/clickme.html").dump() + "); 'added'");
    ASSERT_TRUE(spinUntil([&] { return heard("frame-loaded"); }));
    const auto box = nlohmann::json::parse(
        evaluate(homePage(), "JSON.stringify(document.querySelector('iframe').getBoundingClientRect())").text);
    GtkWidget* web = homePage().widget();
    int x = 0, y = 0, left = 0, top = 0;
    const int middleX = static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2);
    const int middleY = static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
    gtk_widget_translate_coordinates(web, window, middleX, middleY, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
    gdk_display_sync(gtk_widget_get_display(window));
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
    // The pointer moves over the link until the frame knows it is there.
    bool over = false;
    for (int attempt = 0; attempt < 50 && !over; ++attempt) {
        XTestFakeMotionEvent(display, -1, left + x + attempt % 2, top + y, CurrentTime);
        XFlush(display);
        over = spinUntil([&] { return heard("pointer-over"); }, 0.2);
    }
    ASSERT_TRUE(over) << "the pointer never reached the frame's link";
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    ASSERT_TRUE(spinUntil([&] { return !workspace->opened.empty(); }));
    // Every navigation the click made has been asked about once the page's own request after it is.
    evaluate(homePage(), "var end = document.createElement('a'); end.href = '/end-of-run'; end.target = '_blank';"
                         "document.body.appendChild(end); end.click(); 'asked'");
    ASSERT_TRUE(spinUntil([&] { return askedAbout(recorder().navigations, "/end-of-run") == 1; }));
    EXPECT_EQ(workspace->opened, std::vector<std::string>{other->origin() + "/x.png?clicked"});
    ASSERT_EQ(askedAbout(recorder().navigations, "/x.png?"), 1u);
    for (const NavigationAction& action : recorder().navigations) {
        if (action.url.find("/x.png?") == std::string::npos) continue;
        EXPECT_TRUE(action.isUserGesture);
        EXPECT_EQ(action.initiatorOrigin, other->origin());  // the frame's, not the application's
    }
    EXPECT_EQ(other->hits("/x.png"), 0);
    EXPECT_EQ(homePage().url(), app->origin() + "/");
}

// The application's page that comes back from another site through the history learns the link
// state of now, and the home view shows it, whether the engine shows the page again from its
// back-forward cache or loads it anew: the link came up while the other site was shown.
TEST_F(WebKitPage, APageBackFromAnotherSiteLearnsTheLinkStateOfNow) {
    struct Case {
        const char* name;
        const char* away;         // the other site's page
        bool goesBackItself;      // it goes back as it loads, without anyone's input
    };
    const Case cases[] = {
        {"the other site's page goes back once it is shown", "/elsewhere.html", false},
        {"the other site's page goes back as it loads", "/goback.html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitForHome();
        info()->setDeviceBleState(false);
        info()->setHidState(false);
        home->showMouseDisConnectView();
        evaluate(homePage(), "window.calls = []; window.before = 'kept'; 'ready'");
        const std::string away = other->origin() + c.away;
        evaluate(homePage(), "location.href = " + nlohmann::json(away).dump() + "; 'leaving'");
        if (c.goesBackItself) {
            info()->setDeviceBleState(true);
            ASSERT_TRUE(spinUntil([&] { return homePage().url() == away; }));
        } else {
            ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), away); }));
            info()->setDeviceBleState(true);
            JsParser::shareInfo().sendUpdateInfo();  // as the link event does: the other site hears nothing
            evaluate(homePage(), "history.back(); 'back'");
        }
        ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), app->origin() + "/"); }));
        const bool fromCache = evaluate(homePage(), "String(window.before)").text == "kept";
        auto learned = [&] {
            for (const auto& call : pageCalls())
                if (call.size() == 2 && call[0] == "sendUpdateInfo" &&
                    nlohmann::json::parse(call[1].get<std::string>()).value("connected", -1) == 1)
                    return true;
            return false;
        };
        EXPECT_TRUE(spinUntil(learned, 5)) << "shown from the back-forward cache: " << fromCache
                                           << "; the page's calls: " << pageCalls().dump();
        EXPECT_FALSE(homePage().isHidden());  // the connected state
        info()->setDeviceBleState(false);
    }
}

// Last: the main frame leaves for another origin, whose messages are dropped.
TEST_F(WebKitPage, ZZMessagesFromAnotherOriginAreDropped) {
    waitForHome();
    op->calls.clear();
    homePage().loadURL(other->origin() + "/other.html");
    ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), other->origin() + "/other.html"); }));
    evaluate(homePage(), "post('sendTranslateResult', 'again'); 'posted'");
    spinFor(0.3);
    EXPECT_FALSE(typed("from another origin"));
    EXPECT_FALSE(typed("again"));
}

// A meeting frame reaches the page function as the object the service sent: "__proto__" and
// "constructor" arrive as keys of their own like any other key, and the argument is a plain
// object. Frames that are not JSON, or nested too deep, make no call.
TEST_F(WebKitPage, MeetingFramesReachThePageWithEveryKeyTheyHad) {
    waitForHome();
    evaluate(homePage(), "window.calls = []");
    JsParser::shareInfo().echoMeetingResult(nestedArrays(kJsonDepthLimit + 1));
    JsParser::shareInfo().echoMeetingResult("{not json");
    JsParser::shareInfo().echoMeetingResult(
        R"({"action":"result","__proto__":{"polluted":1},"constructor":"c","after":1})");
    ASSERT_TRUE(spinUntil([&] { return !pageCalls().empty(); }));
    // Each call: its name, the argument's own keys, their values, whether its prototype is
    // the plain objects' one, and whether plain objects were touched.
    auto seen = evaluate(homePage(), R"js(JSON.stringify(window.calls.map(function (call) {
        var a = call[1];
        var keys = Object.getOwnPropertyNames(a);
        return [call[0], keys, keys.map(function (k) { return Object.getOwnPropertyDescriptor(a, k).value; }),
                Object.getPrototypeOf(a) === Object.prototype, ({}).polluted === undefined];
    })))js");
    ASSERT_TRUE(seen.isString()) << seen.text;
    EXPECT_EQ(nlohmann::json::parse(seen.text),
              nlohmann::json::parse(R"([["EchoMeetingResult", ["action", "__proto__", "constructor", "after"],
                                         ["result", {"polluted": 1}, "c", 1], true, true]])"));
}

}  // namespace
}  // namespace mc::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return mc::test::runTestsOnXvfbInFolder(argc, argv, "1280x800x24", "webview", [](const fs::path& root) {
        mc::test::usePrivateXdgFolders(root);
        // Names under .invalid never resolve; a name server that does not answer costs at most a
        // second instead of the resolver's default rounds (the engine's processes inherit this).
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        return true;
    });
}

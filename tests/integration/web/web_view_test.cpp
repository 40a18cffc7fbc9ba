// The web interface on WebKitGTK under Xvfb: the home page comes from a loopback HTTP server,
// talks to the native side through its script messages and page functions, and opens an extra
// window whose bar navigates.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "app/WebUrlInfo.h"
#include "app/WebViewController.h"
#include "app/ports/Port.h"
#include "device/DataApplication.h"
#include "fake_app_ports.h"
#include "fake_platform.h"
#include "fake_workspace.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/webkit_web_views.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace fs = std::filesystem;

namespace mc::test {
namespace {

pid_t xvfbPid = -1;

// Starts Xvfb on a free display and points DISPLAY at it.
bool startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfbPid = fork();
    if (xvfbPid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

void stopXvfb() {
    if (xvfbPid <= 0) return;
    kill(xvfbPid, SIGTERM);
    waitpid(xvfbPid, nullptr, 0);
    xvfbPid = -1;
}

// A loopback HTTP server on a free port serving the fixture pages; it records every path asked.
class PageServer {
public:
    PageServer() : server_(soup_server_new(nullptr, nullptr)) {
        soup_server_add_handler(server_, nullptr, &PageServer::handle, this, nullptr);
        GError* error = nullptr;
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        soup_server_listen(server_, address, SoupServerListenOptions(0), &error);
        g_object_unref(address);
        g_object_unref(loopback);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server_);
        if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int hits(const std::string& path) const {
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        ++self->hits_[path];
        std::string file = path;
        if (file == "/" || file == "/brindlex_zorvik/") file = "/index.html";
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

    SoupServer* server_;
    int port_ = 0;
    std::map<std::string, int> hits_;
};

// Runs the GLib loop until `done` or the deadline.
template <class Pred>
bool spinUntil(Pred done, double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

// Evaluates a script in a view and waits for its result.
ScriptResult evaluate(WebView& view, const std::string& script) {
    std::optional<ScriptResult> result;
    view.evaluateJavaScript(script, [&](const ScriptResult& r) { result = r; });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); })) << script;
    return result.value_or(ScriptResult::error("timeout"));
}

bool loaded(GtkWebView& view, const std::string& url) {
    return view.url() == url && !webkit_web_view_is_loading(view.webkitView());
}

class WebKitPage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        app = new PageServer;
        other = new PageServer;
        loop = new GlibMainLoop;
        factory = new WebKitWebViewFactory;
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

    GtkWebView& homePage() { return static_cast<GtkWebView&>(*home->webView()); }
    static std::shared_ptr<DeviceInfo> info() { return DataApplication::shareInfo().deviceInfo(); }
    // The page's record of the calls of its functions.
    nlohmann::json pageCalls() {
        auto r = evaluate(homePage(), "JSON.stringify(window.calls)");
        return r.isString() ? nlohmann::json::parse(r.text) : nlohmann::json();
    }
    void waitForHome() { ASSERT_TRUE(spinUntil([&] { return loaded(homePage(), app->origin() + "/"); })); }
    bool typed(const std::string& text) {
        return std::find(op->calls.begin(), op->calls.end(), "pasteboardWord:" + text) != op->calls.end();
    }

    static inline PageServer* app = nullptr;
    static inline PageServer* other = nullptr;
    static inline GlibMainLoop* loop = nullptr;
    static inline WebKitWebViewFactory* factory = nullptr;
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

}  // namespace
}  // namespace mc::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    char dirTemplate[] = "/tmp/mc-webview-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) return 1;
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        const std::string path = std::string(dir) + "/" + variable;
        fs::create_directories(path);
        setenv(variable, path.c_str(), 1);
    }
    if (!mc::test::startXvfb()) {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 1;
    }
    int result = 1;
    if (gtk_init_check(&argc, &argv)) result = RUN_ALL_TESTS();
    else std::fprintf(stderr, "could not open the display\n");
    mc::test::stopXvfb();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

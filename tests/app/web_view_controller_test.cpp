#include <atomic>
#include <thread>
#include <vector>

#include "app/WebUrlInfo.h"
#include "app/WebViewController.h"
#include "platform/settings.h"
#include "web_app_fixture.h"

namespace mc::test {
namespace {

// The user clicks a link of the shown document to `url` (a click of its own each time).
NavigationAction clicked(const std::string& url) {
    static std::uint64_t input = 0;
    NavigationAction action;
    action.url = url;
    action.isUserGesture = true;
    action.userGesture = ++input;
    action.initiatorOrigin = originOf(url);
    return action;
}

class ExtraWindow : public WebAppTest {
protected:
    ExtraWindow() : controller(std::make_shared<WebViewController>(factory)) {
        controller->setWebUrl("https://x.test/start");
        controller->viewDidLoad(800, 600);
        window = factory.windows.at(0);
        view().forgetEvaluations();
    }
    FakeWebView& view() { return window->view; }
    std::shared_ptr<WebViewController> controller;
    FakeWebWindow* window;
};

TEST_F(ExtraWindow, ServesNoMessagesAndCannotOpenWindows) {
    const auto& names = view().configuration.scriptMessageNames;
    EXPECT_EQ(names, (std::vector<std::string>{"sendMeetingSettings", "SendMeetingOperateRequest",
                                               "sendTranslateResult", "sendsettings", "sendReset", "sendInitValue",
                                               "sendDownloadSettings", "openUrlBySystemBrowser", "log"}));
    EXPECT_EQ(view().configuration.userScriptsAtDocumentStart.at(0), HomeViewController::consoleWrapper());
    window->makeKeyAndOrderFront();
    for (const auto& name : names) view().post(name, std::string("{\"op_id\":1}"), true, std::string(kAppOrigin));
    view().post("sendTranslateResult", std::string("x"), true, std::string(kAppOrigin));
    view().post("openUrlBySystemBrowser", std::string("https://docs.test/"), true, std::string(kAppOrigin));
    EXPECT_TRUE(op.calls.empty());
    EXPECT_TRUE(workspace.opened.empty());
    EXPECT_EQ(info()->streamType(), 0);
}

TEST_F(ExtraWindow, AppearingLoadsTheAddressAndStylesTheBarEachTime) {
    window->makeKeyAndOrderFront();
    EXPECT_EQ(view().loads, std::vector<std::string>{"https://x.test/start"});
    window->close();
    window->makeKeyAndOrderFront();
    window->close();
    window->makeKeyAndOrderFront();
    EXPECT_EQ(window->barStylings, 3);
    EXPECT_EQ(std::count(view().loads.begin(), view().loads.end(), "https://x.test/start"), 5);
}

TEST_F(ExtraWindow, AnAddressThatIsNoWebAddressLoadsNothing) {
    controller->setWebUrl("not an address");
    controller->reloadUrl();
    controller->setWebUrl("");
    controller->reloadUrl();
    EXPECT_TRUE(view().loads.empty());
}

TEST_F(ExtraWindow, BarStepsThroughHistoryAndDoesNothingAtTheEnds) {
    window->back();
    window->forward();
    EXPECT_TRUE(view().loads.empty());
    window->makeKeyAndOrderFront();
    view().navigate("https://x.test/second");
    window->back();
    EXPECT_EQ(view().url(), "https://x.test/start");
    window->back();
    EXPECT_EQ(view().url(), "https://x.test/start");
    window->forward();
    EXPECT_EQ(view().url(), "https://x.test/second");
    window->forward();
    EXPECT_EQ(view().url(), "https://x.test/second");
    window->reloadAction();
    EXPECT_EQ(view().reloads, 1);
}

TEST_F(ExtraWindow, PopupsLoadInPlaceAndDownloadsGoToTheSystem) {
    window->makeKeyAndOrderFront();
    EXPECT_EQ(view().navigate("https://x.test/popup", true), NavigationPolicy::Allow);
    EXPECT_EQ(view().url(), "https://x.test/popup");
    EXPECT_EQ(factory.windowsCreated, 1);

    const std::pair<const char*, bool> cases[] = {{"https://x.test/aippt/index.html", false},
                                                  {"https://x.test/aippt/deck", true},
                                                  {"https://x.test/f.png", true}};
    for (auto [url, download] : cases) {
        workspace.opened.clear();
        EXPECT_EQ(view().navigate(clicked(url)), download ? NavigationPolicy::Cancel : NavigationPolicy::Allow) << url;
        EXPECT_EQ(workspace.opened.size(), download ? 1u : 0u) << url;
    }
}

// An extra window hands a download address to the system browser on the user's click only, in
// any frame and for any origin, for a link in place, a link to a new window and a window the
// page opens; its page opens nothing by itself. A download is never loaded, and nothing but a
// page's new window of another address loads in place.
TEST_F(ExtraWindow, DownloadsGoToTheSystemOnAClickOnly) {
    window->makeKeyAndOrderFront();
    enum class Way { InPlace, NewWindowLink, WindowOpen };
    struct Case {
        const char* name;
        Way way;
        const char* url;
        const char* initiator;
        bool clicked;
        bool opens;
        bool loads;
    };
    const Case cases[] = {
        {"the page navigates itself", Way::InPlace, "https://x.test/f.png", "https://x.test", false, false, false},
        {"the user clicks a link", Way::InPlace, "https://x.test/f.png", "https://x.test", true, true, false},
        {"the user clicks in a frame of another origin", Way::InPlace, "https://y.test/f.png", "https://y.test", true,
         true, false},
        {"the page opens the web application's address", Way::InPlace, "https://app.test/f.png", kAppOrigin, false,
         false, false},
        {"the page clicks a link to a new window", Way::NewWindowLink, "https://x.test/f.dmg", "https://x.test", false,
         false, false},
        {"the user clicks a link to a new window", Way::NewWindowLink, "https://x.test/f.dmg", "https://x.test", true,
         true, false},
        {"the page opens a window", Way::WindowOpen, "https://x.test/storage/1", "https://x.test", false, false, false},
        {"the user's click opens a window", Way::WindowOpen, "https://x.test/storage/1", "https://x.test", true, true,
         false},
        {"the user's click opens a window of another address", Way::WindowOpen, "https://x.test/next", "https://x.test",
         true, false, true},
    };
    std::uint64_t input = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace.opened.clear();
        const size_t loads = view().loads.size();
        NavigationAction action;
        action.url = c.url;
        action.initiatorOrigin = c.initiator;
        action.isUserGesture = c.clicked;
        action.userGesture = c.clicked ? ++input : 0;
        action.targetsNewWindow = c.way != Way::InPlace;
        if (c.way == Way::WindowOpen) view().delegate->createWebView(view(), action);
        else EXPECT_EQ(view().navigate(action), NavigationPolicy::Cancel);
        EXPECT_EQ(workspace.opened, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{});
        EXPECT_EQ(view().loads.size(), loads + (c.loads ? 1 : 0));
        if (c.loads) {
            EXPECT_EQ(view().url(), c.url);
        }
    }
    EXPECT_EQ(factory.windowsCreated, 1);
}

// A popup opens in place for a web address only, like every address the page names.
TEST_F(ExtraWindow, PopupsOfOtherSchemesAreRefused) {
    window->makeKeyAndOrderFront();
    const size_t loads = view().loads.size();
    for (const char* url : {"file:///etc/passwd", "FILE:///home", "data:text/html,x", "javascript:alert(1)",
                            "about:blank", "ftp://x.test/f", "/relative"}) {
        view().navigate(url, true);
        EXPECT_EQ(view().loads.size(), loads) << url;
    }
    view().navigate("http://x.test/plain", true);
    EXPECT_EQ(view().url(), "http://x.test/plain");
    EXPECT_EQ(factory.windowsCreated, 1);
}

// One click of the user hands at most one address to the system browser, however many download
// navigations and windows its handlers start; the next click hands one more.
TEST_F(ExtraWindow, OneClickHandsAtMostOneAddressToTheSystem) {
    window->makeKeyAndOrderFront();
    NavigationAction action;
    action.isUserGesture = true;
    action.initiatorOrigin = "https://x.test";
    for (std::uint64_t click : {7, 8}) {
        workspace.opened.clear();
        action.userGesture = click;
        for (int i = 0; i < 5; ++i) {
            action.url = "https://x.test/dl" + std::to_string(i) + ".png";
            action.targetsNewWindow = false;
            EXPECT_EQ(view().navigate(action), NavigationPolicy::Cancel);
            action.targetsNewWindow = true;
            view().delegate->createWebView(view(), action);
        }
        EXPECT_EQ(workspace.opened, std::vector<std::string>{"https://x.test/dl0.png"}) << "click " << click;
    }
}

TEST_F(ExtraWindow, AlertsAreAnsweredAtOnce) {
    bool done = false;
    view().delegate->runJavaScriptAlertPanel(view(), "x", [&] { done = true; });
    EXPECT_TRUE(done);
}

TEST_F(ExtraWindow, ClosingTakesEveryEntryOfItsAddressOffTheListOnALaterTurn) {
    auto entry = [](const std::string& url, std::shared_ptr<WebViewController> c) {
        auto e = std::make_shared<WebUrlInfo>();
        e->setWebUrl(url);
        e->setWebViewController(std::move(c));
        return e;
    };
    auto other = std::make_shared<WebViewController>(factory);
    std::weak_ptr<WebViewController> otherAlive = other;
    auto firstX = entry("https://x.test/start", std::move(other));
    auto y = entry("https://y.test/", nullptr);
    auto secondX = entry("https://x.test/start", controller);
    auto list = std::make_shared<WebUrlList>(WebUrlList{firstX, y, secondX});
    info()->setWebUrlList(list);
    firstX.reset();
    secondX.reset();

    controller->windowWillClose();
    EXPECT_EQ(*info()->webUrlList(), (WebUrlList{y}));
    // The controllers of the taken entries (this one may be inside its window's close) go on
    // the main loop's next turn.
    EXPECT_FALSE(otherAlive.expired());
    fp.loop.runPending();
    EXPECT_TRUE(otherAlive.expired());

    controller->windowWillClose();  // nothing of its address left
    EXPECT_EQ(*info()->webUrlList(), (WebUrlList{y}));
}

// One pool per process, made once even when the first asks come from several threads at once;
// the home view runs on it, an extra window only when it is given one.
TEST(ProcessPoolThreads, MadeOnceAndSharedWithTheHomeView) {
    FakeWebViewFactory factory;
    FakePlatform fp;
    fp.platform.webViews = &factory;
    fp.install();
    auto home = std::make_shared<HomeViewController>(factory);
    auto extra = std::make_shared<WebViewController>(factory);
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<WebProcessPool>> got(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            got[static_cast<size_t>(i)] = i % 2 ? home->getProcessPool() : extra->getProcessPool();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(factory.poolsMade.load(), 1);
    ASSERT_TRUE(got[0]);
    for (const auto& pool : got) EXPECT_EQ(pool, got[0]);

    home->viewDidLoad();
    EXPECT_EQ(factory.homeViews.at(0)->view.configuration.processPool, got[0]);
    extra->setWebUrl("https://x.test/");
    extra->viewDidLoad(800, 600);
    EXPECT_EQ(factory.windows.at(0)->view.configuration.processPool, nullptr);
    auto given = std::make_shared<WebViewController>(factory);
    given->setSharedPool(extra->getProcessPool());
    given->viewDidLoad(800, 600);
    EXPECT_EQ(factory.windows.at(1)->view.configuration.processPool, got[0]);
    EXPECT_EQ(factory.poolsMade.load(), 1);
}


// An extra window shows web pages only: every file: address is cancelled, from whatever asks.
TEST_F(ExtraWindow, NoLocalDocumentLoads) {
    window->makeKeyAndOrderFront();
    for (const std::string& url : {std::string("file:///etc/hostname"), std::string("FILE:///home/user/notes.html"),
                                   "file://" + resourcePath("res/index.html")}) {
        EXPECT_EQ(view().navigate(url), NavigationPolicy::Cancel) << url;
        EXPECT_EQ(view().navigate(clicked(url)), NavigationPolicy::Cancel) << url;
        EXPECT_NE(view().url(), url);
    }
}

}  // namespace
}  // namespace mc::test

#include "app/WebViewController.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "web_app_fixture.h"

namespace mc::test {
namespace {

using HomeView = WebAppTest;

TEST_F(HomeView, BuildsTheWebViewAndStartsTheRootPage) {
    const auto& c = page().configuration;
    EXPECT_EQ(c.scriptMessageNames,
              (std::vector<std::string>{"sendMeetingSettings", "SendMeetingOperateRequest", "sendTranslateResult",
                                        "sendsettings", "sendReset", "sendInitValue", "sendDownloadSettings",
                                        "openUrlBySystemBrowser", "openNewWindow", "log"}));
    EXPECT_EQ(c.userScriptsAtDocumentStart,
              std::vector<std::string>{
                  "console.log = (function(oriLogFunc){    return function(str)    {    "
                  "window.webkit.messageHandlers.log.postMessage(str);    oriLogFunc.call(console,str);    }    "
                  "})(console.log);"});
    EXPECT_EQ(c.applicationNameForUserAgent, "Safari/605.1.15");
    EXPECT_TRUE(c.javaScriptCanOpenWindowsAutomatically);
    EXPECT_FALSE(c.mediaPlaybackRequiresUserAction);
    EXPECT_EQ(page().loads, std::vector<std::string>{"https://app.test/"});
    EXPECT_EQ(home->loadWebType(), 0);
    EXPECT_EQ(page().cacheRemovals, 1);
    EXPECT_EQ(page().delegate, home.get());
    EXPECT_NE(homeView().picture.find("loading.gif"), std::string::npos);
    EXPECT_EQ(homeView().disconnectText, "请检查智能鼠标连接!");
}

TEST(HomeViewAgent, RewriteOrder) {
    FakePlatform fp;
    fp.settings.set("web_user_agent_removed_token", "Shelf-iPad");
    fp.install();
    EXPECT_EQ(HomeViewController::rewrittenUserAgent(
                  "Mozilla/5.0 (iPhone; Mobile) AppleWebKit/605.1.15 Shelf-iPad iPad Safari/605.1.15"),
              "Mozilla/5.0 (Macintosh; ) AppleWebKit/605.1.15  Macintosh Safari/605.1.15 Safari/605.1.15");
}

TEST(HomeViewAgent, RewrittenAgentIsSetRegisteredAndAskedAgain) {
    FakeWebViewFactory factory;
    FakePlatform fp;
    fp.platform.webViews = &factory;
    fp.settings.set("web_user_agent_removed_token", "Shelf-iPad");
    fp.install();
    HomeViewController home(factory);
    home.viewDidLoad();
    FakeWebView& view = factory.homeViews.at(0)->view;
    ASSERT_EQ(view.scripts(), std::vector<std::string>{"navigator.userAgent"});
    view.answer(0, ScriptResult::string("Mozilla/5.0 (X11) AppleWebKit/605.1.15 Safari/605.1.15"));
    const std::string agent = "Mozilla/5.0 (X11) AppleWebKit/605.1.15 Safari/605.1.15 Safari/605.1.15";
    EXPECT_EQ(view.userAgent, agent);
    EXPECT_EQ(fp.userDefaults.string("UserAgent"), agent);
    EXPECT_EQ(view.scripts().size(), 2u);
    EXPECT_EQ(view.scripts()[1], "navigator.userAgent");
}

TEST(HomeViewAgent, NoTextKeepsTheConfiguredAgent) {
    FakeWebViewFactory factory;
    FakePlatform fp;
    fp.platform.webViews = &factory;
    fp.install();
    HomeViewController home(factory);
    home.viewDidLoad();
    FakeWebView& view = factory.homeViews.at(0)->view;
    view.answer(0, ScriptResult::error("no page"));
    EXPECT_EQ(view.userAgent, "");
    EXPECT_FALSE(fp.userDefaults.string("UserAgent"));
    EXPECT_EQ(view.evaluations.size(), 1u);
}

TEST_F(HomeView, SecondPageAndRetry) {
    home->loadWebUrl(1);
    EXPECT_EQ(page().loads.back(), "https://app.test/brindlex_zorvik/");
    fp.reachability.reachable = false;
    homeView().hintAction();
    EXPECT_TRUE(page().hidden);
    EXPECT_EQ(page().loads.size(), 2u);
    fp.reachability.reachable = true;
    homeView().hintAction();
    EXPECT_FALSE(page().hidden);
    EXPECT_EQ(page().loads.back(), "https://app.test/brindlex_zorvik/");
    EXPECT_EQ(page().loads.size(), 3u);
}

struct DownloadCase {
    std::vector<std::string> words;
    const char* url;
    bool download;
};

TEST_F(HomeView, DownloadTest) {
    const DownloadCase cases[] = {
        {{}, "https://app.test/files/pic.png", true},
        {{}, "https://app.test/x/excelfile/1", true},
        {{}, "https://app.test/wordfile", true},
        {{}, "https://app.test/storage/a", true},
        {{}, "https://app.test/app.dmg", true},
        {{}, "https://app.test/aippt/deck.pptx", true},
        {{}, "https://app.test/aippt/index.html", false},
        {{}, "https://app.test/page?file=x.png", false},  // the query does not count
        {{}, "https://app.test/PNG", false},              // case-sensitive
        {{}, "https://app.test/home", false},
        {{"wordfile"}, "https://app.test/app.dmg", false},  // built-in words no longer apply
        {{"wordfile"}, "https://app.test/wordfile/x", true},
        {{"aippt"}, "https://app.test/aippt/view.htm", false},
        {{"aippt"}, "https://app.test/aippt/deck", true},
        {{"pdf", "aippt"}, "https://app.test/aippt/a.pdf.htm", true},  // "pdf" has no "aippt"
        {{""}, "https://app.test/anything", false},                     // an empty word matches nothing
    };
    for (const auto& c : cases) {
        home->setDownloadNameList(c.words);
        EXPECT_EQ(home->isDownloadRequest(c.url), c.download) << c.url << " words " << c.words.size();
    }
}

TEST_F(HomeView, DownloadNavigationsGoToTheSystemAndAreCancelled) {
    const size_t loads = page().loads.size();
    EXPECT_EQ(page().navigate("https://files.test/report.png"), NavigationPolicy::Cancel);
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"https://files.test/report.png"});
    EXPECT_EQ(page().navigate("https://app.test/next"), NavigationPolicy::Allow);
    // A download address that is not a web address is refused, and still not loaded.
    EXPECT_EQ(page().navigate("file:///etc/storage.png"), NavigationPolicy::Cancel);
    EXPECT_EQ(page().navigate("javascript:alert(1)//.dmg"), NavigationPolicy::Cancel);
    EXPECT_EQ(workspace.opened.size(), 1u);
    EXPECT_EQ(page().loads.size(), loads + 1);
}

// Who may send a download address from the home view to the system browser: the user, with a
// click in any frame of any page, and the web application's own page by itself, in place or in
// a new window it asks for, while its document is the one shown. A frame of another origin inside
// it, another site shown in its place (a frame of the application's origin in that site's page
// included), a document that is still loading and a navigation whose starter is unknown open
// nothing. Every download navigation is cancelled and nothing is loaded.
TEST_F(HomeView, DownloadsGoToTheSystemForTheUserOrTheApplicationOnly) {
    const std::string application = kAppOrigin, other = "https://other.test", loading = "";
    struct Case {
        const char* name;
        std::string shown;      // origin of the committed top-level document; empty while loading
        std::string initiator;  // of the document that starts the navigation
        bool clicked;
        bool newWindow;
        bool opens;
    };
    const Case cases[] = {
        {"the application's page navigates itself", application, application, false, false, true},
        {"the application's page asks for a new window", application, application, false, true, true},
        {"the user clicks in the application's page", application, application, true, false, true},
        {"a frame of another origin navigates itself", application, other, false, false, false},
        {"a frame of another origin asks for a new window", application, other, false, true, false},
        {"the user clicks in a frame of another origin", application, other, true, false, true},
        {"another site in the top frame navigates itself", other, other, false, false, false},
        {"another site in the top frame asks for a new window", other, other, false, true, false},
        {"a frame of the application's origin in another site's page", other, application, false, false, false},
        {"the user clicks in another site's page", other, other, true, true, true},
        {"the application's address while a document loads", loading, application, false, false, false},
        {"a navigation whose starter is unknown", application, "", false, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace.opened.clear();
        page().shownOrigin = c.shown;
        const size_t loads = page().loads.size();
        const std::string site = c.initiator.empty() ? application : c.initiator;
        const std::string url = site + "/x.png?case=" + std::to_string(++n);
        NavigationAction action;
        action.url = url;
        action.targetsNewWindow = c.newWindow;
        action.isUserGesture = c.clicked;
        action.userGesture = c.clicked ? n : 0;  // a click of its own
        action.initiatorOrigin = c.initiator;
        EXPECT_EQ(page().navigate(action), NavigationPolicy::Cancel);
        EXPECT_EQ(workspace.opened, c.opens ? std::vector<std::string>{url} : std::vector<std::string>{});
        EXPECT_EQ(page().loads.size(), loads);
    }
}

// One click of the user in another site's page hands at most one address to the system browser,
// however many download navigations its handlers start (in frames, at once or later); the next
// click hands one more. The web application's own page is not limited.
TEST_F(HomeView, OneClickHandsAtMostOneAddressToTheSystem) {
    struct Case {
        const char* name;
        std::string shown, initiator;
        size_t opensPerClick;
    };
    const Case cases[] = {
        {"another site's page", "https://other.test", "https://other.test", 1},
        {"a frame of another origin in the application's page", kAppOrigin, "https://other.test", 1},
        {"the application's own page", kAppOrigin, kAppOrigin, 5},
    };
    std::uint64_t input = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page().shownOrigin = c.shown;
        for (int click = 0; click < 2; ++click) {
            workspace.opened.clear();
            NavigationAction action;
            action.isUserGesture = true;
            action.userGesture = ++input;
            action.initiatorOrigin = c.initiator;
            for (int i = 0; i < 5; ++i) {
                action.url = c.initiator + "/dl" + std::to_string(i) + ".png";
                EXPECT_EQ(page().navigate(action), NavigationPolicy::Cancel);
            }
            EXPECT_EQ(workspace.opened.size(), c.opensPerClick) << "click " << click;
        }
    }
}

TEST_F(HomeView, NewWindowRequestsDoNothing) {
    const size_t loads = page().loads.size();
    EXPECT_EQ(page().navigate("https://app.test/popup", true), NavigationPolicy::Allow);
    EXPECT_EQ(page().loads.size(), loads);
    EXPECT_EQ(factory.windowsCreated, 0);
}

TEST_F(HomeView, AlertsDoNotBlockAndFileChooserUsesTheSystemPanel) {
    bool done = false;
    home->runJavaScriptAlertPanel(page(), "hi", [&] { done = true; });
    EXPECT_TRUE(done);
    bool answered = false;
    home->runOpenPanel(page(), {true, false}, [&](auto files) { answered = !files; });
    EXPECT_TRUE(answered);
    EXPECT_EQ(page().openPanels, 1);
    EXPECT_TRUE(page().lastOpenPanel.allowsMultipleSelection);
}

// A finished load with no link: the disconnected view, the nine reads, then the status.
TEST_F(HomeView, FinishedLoadWithoutLink) {
    page().finishLoad();
    EXPECT_TRUE(page().hidden);
    EXPECT_FALSE(homeView().pictureHidden);
    EXPECT_FALSE(homeView().disconnectTextHidden);
    EXPECT_TRUE(homeView().hintHidden);
    EXPECT_TRUE(homeView().hintButtonHidden);
    EXPECT_NE(homeView().picture.find("mouseDisconnect.jpg"), std::string::npos);
    const auto scripts = page().scripts();
    ASSERT_EQ(scripts.size(), 10u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(scripts[i].rfind("window.localStorage.getItem(", 0), 0u);
    auto status = nlohmann::json::parse(callArgument(scripts[9], "sendUpdateInfo").get<std::string>());
    EXPECT_EQ(status["connected"], 0);
}

TEST_F(HomeView, FinishedLoadWithLinkShowsThePageAndKeepsThePictureHidden) {
    page().finishLoad();  // disconnected first: the picture becomes the disconnected one
    info()->setDeviceBleState(true);
    page().finishLoad();
    EXPECT_FALSE(page().hidden);
    EXPECT_TRUE(homeView().pictureHidden);
    EXPECT_TRUE(homeView().disconnectTextHidden);
    EXPECT_FALSE(homeView().hintHidden);
    EXPECT_FALSE(homeView().hintButtonHidden);
    EXPECT_NE(homeView().picture.find("mouseDisconnect.jpg"), std::string::npos);
}

TEST_F(HomeView, AppearingWithoutNetworkHidesPageAndPictureOnly) {
    home->showMouseConnectView();
    fp.reachability.reachable = false;
    home->viewWillAppear();
    EXPECT_TRUE(page().hidden);
    EXPECT_TRUE(homeView().pictureHidden);
    EXPECT_FALSE(homeView().hintHidden);
    EXPECT_FALSE(homeView().hintButtonHidden);
    fp.reachability.reachable = true;
    info()->setHidState(true);
    home->viewWillAppear();
    EXPECT_FALSE(page().hidden);
}

// Each time the view is about to be shown, it tests the network and chooses its state.
TEST_F(HomeView, AppearingRunsTheNetworkTestEveryTime) {
    ASSERT_TRUE(homeView().willAppear);
    home->showMouseConnectView();
    fp.reachability.reachable = false;
    const int before = fp.reachability.calls;
    homeView().willAppear();
    EXPECT_EQ(fp.reachability.calls, before + 1);
    EXPECT_TRUE(page().hidden);
    EXPECT_TRUE(homeView().pictureHidden);
    EXPECT_FALSE(homeView().hintButtonHidden);
    fp.reachability.reachable = true;
    homeView().willAppear();
    EXPECT_EQ(fp.reachability.calls, before + 2);
    EXPECT_TRUE(page().hidden);  // no link: the disconnected state
    EXPECT_FALSE(homeView().disconnectTextHidden);
}

TEST_F(HomeView, ClosingTheWindowStopsAMeeting) {
    info()->setStreamType(1);
    home->windowWillClose();
    EXPECT_EQ(info()->streamType(), 0);
    EXPECT_EQ(op.calls, std::vector<std::string>{"stopMeeting"});
}


// The one local document the home view shows is the fallback page, as its own load of it: a
// page, a link, a redirect or a drop going to a file: address is cancelled, and so is the
// fallback page's address when the view did not ask for it.
TEST_F(HomeView, OnlyItsOwnLoadOfTheFallbackPageIsALocalDocument) {
    const std::string fallback = "file://" + resourcePath("res/index.html");
    for (const std::string& url : {std::string("file:///etc/hostname"), std::string("FILE:///home/user/notes.html"),
                                   std::string("File:/etc/passwd"), fallback}) {
        EXPECT_EQ(page().navigate(url), NavigationPolicy::Cancel) << url;
        EXPECT_NE(page().url(), url);
    }
    home->loadFileUrl();
    EXPECT_EQ(page().navigate(fallback), NavigationPolicy::Allow) << "the view's own load of it";
    EXPECT_EQ(page().navigate(fallback), NavigationPolicy::Cancel) << "once per load the view asks for";
    EXPECT_EQ(page().navigate("file:///etc/hostname"), NavigationPolicy::Cancel);
}

// Full screen, pointer lock, clipboard writes, the file chooser and logins are the web
// application's only, in the home view and in an extra window.
TEST_F(HomeView, OnlyTheWebApplicationsOriginGetsDevicesAndLogins) {
    auto extra = std::make_shared<WebViewController>(factory);
    extra->setWebUrl("https://x.test/start");
    extra->viewDidLoad(800, 600);
    const std::pair<std::string, bool> cases[] = {
        {kAppOrigin, true},        {"https://other.test", false}, {"http://app.test", false},
        {"https://app.test:8443", false}, {"", false},            {"null", false},
    };
    for (const auto& [origin, granted] : cases) {
        EXPECT_EQ(home->grantsDeviceAccess(page(), origin), granted) << origin;
        EXPECT_EQ(home->allowsAuthentication(page(), origin), granted) << origin;
        EXPECT_EQ(extra->grantsDeviceAccess(*extra->webView(), origin), granted) << origin;
        EXPECT_EQ(extra->allowsAuthentication(*extra->webView(), origin), granted) << origin;
    }
    fp.settings.set("web_app_origin", "");
    EXPECT_FALSE(home->grantsDeviceAccess(page(), "")) << "no web application: nobody";
}

}  // namespace
}  // namespace mc::test

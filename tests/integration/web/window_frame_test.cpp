// The extra web window's title bar height under real window managers, and the web process pool
// on WebKitGTK. The test starts its own X server (Xvfb) and, one after another, window managers
// that draw frames of known sizes around the windows they manage (matchbox with a theme the test
// writes), so that the height the frame adds falls on either side of 50 pixels.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/HomeViewController.h"
#include "app/WebViewController.h"
#include "fake_platform.h"
#include "integration/web/web_test_support.h"
#include "integration/overlay/child_process.h"
#include "platform/linux/webkit_web_views.h"

namespace fs = std::filesystem;

namespace mc::test {
namespace {

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The windows of one property of the root window (a window list or the manager's check window).
std::vector<Window> rootWindows(const char* property) {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdisplay(), DefaultRootWindow(xdisplay()), XInternAtom(xdisplay(), property, False), 0,
                           1024, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32) out.assign(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + n);
        XFree(data);
    }
    return out;
}

// A matchbox window manager on the test's display: its title bar `titleBar` pixels high over a
// bottom edge of 4 (a theme written for it), or no title bar at all.
class FramingWindowManager {
public:
    explicit FramingWindowManager(std::optional<int> titleBar) {
        std::vector<std::string> argv{"matchbox-window-manager", "-use_titlebar", titleBar ? "yes" : "no"};
        if (titleBar) {
            theme_ = fs::temp_directory_path() / ("mc-frame-theme-" + std::to_string(getpid()) + ".xml");
            std::ofstream(theme_) << "<?xml version=\"1.0\"?>\n"
                                     "<theme name=\"frames\" author=\"tests\" desc=\"\" version=\"1.0\" engine_version=\"1\">\n"
                                     "<color id=\"bar\" def=\"#486880\" />\n"
                                     "<frame id=\"main\" height=\""
                                  << *titleBar
                                  << "\"><layer x=\"0\" y=\"0\" w=\"100%\" h=\"100%\" type=\"plain\" color=\"bar\" /></frame>\n"
                                     "<frame id=\"main-east\" width=\"4\"><layer x=\"0\" y=\"0\" w=\"100%\" h=\"100%\" type=\"plain\" color=\"bar\" /></frame>\n"
                                     "<frame id=\"main-west\" width=\"4\"><layer x=\"0\" y=\"0\" w=\"100%\" h=\"100%\" type=\"plain\" color=\"bar\" /></frame>\n"
                                     "<frame id=\"main-south\" height=\"4\"><layer x=\"0\" y=\"0\" w=\"100%\" h=\"100%\" type=\"plain\" color=\"bar\" /></frame>\n"
                                     "</theme>\n";
            argv.insert(argv.end(), {"-theme", theme_.string()});
        }
        // The manager announces itself with a check window on the root; the one of an earlier
        // manager is forgotten first.
        XDeleteProperty(xdisplay(), DefaultRootWindow(xdisplay()), XInternAtom(xdisplay(), "_NET_SUPPORTING_WM_CHECK", False));
        XSync(xdisplay(), False);
        started_ = wm_.start(argv, false, false, -1, true) &&
                   spinUntil([] { return !rootWindows("_NET_SUPPORTING_WM_CHECK").empty(); });
    }
    ~FramingWindowManager() {
        wm_.stop();
        std::error_code ec;
        if (!theme_.empty()) fs::remove(theme_, ec);
    }
    bool started() const { return started_; }

private:
    ChildProcess wm_;
    fs::path theme_;
    bool started_ = false;
};

TEST(WebWindowFrame, TitleBarHeightFollowsTheFrameOnEitherSideOfFifty) {
    FakePlatform fp;
    WebKitWebViewFactory factory;
    fp.platform.webViews = &factory;
    fp.install();
    EXPECT_EQ(WebViewController(factory).getTitleBarHeight(), 0) << "no window yet";

    // h is what the frame adds to the content's height: the title bar and the bottom edge.
    const struct {
        std::optional<int> titleBar;
        double expected;
    } cases[] = {
        {std::nullopt, -10},  // h 0: 2h - 10
        {45, 88},             // h 49: 2h - 10
        {46, 40},             // h 50: h - 10
        {60, 54},             // h 64: h - 10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.titleBar ? "title bar " + std::to_string(*c.titleBar) : std::string("no title bar"));
        FramingWindowManager wm(c.titleBar);
        ASSERT_TRUE(wm.started());
        auto controller = std::make_shared<WebViewController>(factory);
        controller->setWebUrl("about:blank");
        controller->viewDidLoad(400, 300);
        controller->window()->makeKeyAndOrderFront();
        auto* window = static_cast<GtkWebWindow*>(controller->window());
        // Managed once the manager lists it; its frame is drawn by then.
        ASSERT_TRUE(spinUntil([&] {
            GdkWindow* g = gtk_widget_get_window(window->window());
            if (!g || !gtk_widget_get_mapped(window->window())) return false;
            for (Window w : rootWindows("_NET_CLIENT_LIST"))
                if (w == GDK_WINDOW_XID(g)) return true;
            return false;
        }));
        spinUntil([&] { return controller->getTitleBarHeight() == c.expected; });
        EXPECT_EQ(controller->getTitleBarHeight(), c.expected);
        controller.reset();
        spinUntil([] { return false; }, 0.1);
    }
}

TEST(WebProcessPool, HomeViewAndExtraWindowsShareOnePool) {
    // Views run on the context of the pool they are given, whichever factory makes them.
    WebKitWebViewFactory first(webkit_web_context_new());
    WebKitWebViewFactory second(webkit_web_context_new());
    ASSERT_NE(first.context(), second.context());
    auto pool = first.makeProcessPool();
    ASSERT_EQ(static_cast<WebKitProcessPool&>(*pool).context(), first.context());
    WebViewConfiguration pooled;
    pooled.processPool = pool;
    auto contextOf = [](WebView& view) { return webkit_web_view_get_context(static_cast<GtkWebView&>(view).webkitView()); };
    EXPECT_EQ(contextOf(second.createHomeView(pooled)->webView()), first.context());
    EXPECT_EQ(contextOf(second.createWebWindow(pooled, 300, 200)->webView()), first.context());
    EXPECT_EQ(contextOf(second.createWebWindow(WebViewConfiguration{}, 300, 200)->webView()), second.context());

    // The application's controllers: one pool, the home view on it.
    FakePlatform fp;
    fp.platform.webViews = &second;
    fp.install();
    auto home = std::make_shared<HomeViewController>(second);
    WebViewController extra(second);
    auto shared = extra.getProcessPool();
    home->viewDidLoad();
    EXPECT_EQ(home->getProcessPool(), shared);
    EXPECT_EQ(contextOf(*home->webView()), static_cast<WebKitProcessPool&>(*shared).context());
    home.reset();
    g_object_unref(first.context());
    g_object_unref(second.context());
}

}  // namespace
}  // namespace mc::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return mc::test::runTestsOnXvfb(argc, argv, "1440x900x24");
}

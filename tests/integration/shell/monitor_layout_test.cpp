// Where windows go when the desktop has two monitors, on a real X server with RandR outputs:
// Xorg with the dummy video driver, which this test starts itself. (Xvfb has one RandR output,
// and GTK shows one monitor per connected output: a monitor set with `xrandr --setmonitor`
// over no output of its own is not shown by GTK.) The monitors are laid out through RandR as a
// user's display settings do it.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/Xrandr.h>


#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "integration/common/x_server.h"
#include "platform/linux/gdk_screens.h"
#include "platform/linux/gtk_ui.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

// Starts Xorg with the dummy driver on a free display (a configuration of its own, no input
// devices) and points DISPLAY at it.
bool startServer(test::XServer& server, const fs::path& dir) {
    fs::create_directories(dir / "conf.d");
    std::ofstream(dir / "xorg.conf") << R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2048 1200
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
)";
    return server.start("Xorg", {"-config", (dir / "xorg.conf").string(), "-configdir", (dir / "conf.d").string(),
                                 "-logfile", (dir / "xorg.log").string(), "-nolisten", "tcp",
                                 "-novtswitch", "-sharevts"});
}

template <class Pred>
bool spinUntil(Pred done, int ms = 10000) {
    gint64 end = g_get_monotonic_time() + ms * 1000;
    while (!done() && g_get_monotonic_time() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
    return done();
}

struct Monitor {
    int x, y, width, height;
    bool primary;
};

// Lays the first two outputs of the server out as the given monitors, through RandR.
void layOut(const Monitor (&monitors)[2]) {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    ::Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    ASSERT_GE(res->noutput, 2);
    ASSERT_GE(res->ncrtc, 2);
    for (int i = 0; i < res->ncrtc; ++i)
        XRRSetCrtcConfig(dpy, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    int width = 0, height = 0;
    for (const Monitor& m : monitors) {
        width = std::max(width, m.x + m.width);
        height = std::max(height, m.y + m.height);
    }
    XRRSetScreenSize(dpy, root, width, height, width / 4, height / 4);
    for (int i = 0; i < 2; ++i) {
        const Monitor& m = monitors[i];
        const std::string name = std::to_string(m.width) + "x" + std::to_string(m.height) + "-test";
        RRMode mode = None;
        for (int k = 0; k < res->nmode; ++k)
            if (name == res->modes[k].name) mode = res->modes[k].id;
        if (mode == None) {
            XRRModeInfo info;
            std::memset(&info, 0, sizeof info);
            info.width = static_cast<unsigned>(m.width);
            info.height = static_cast<unsigned>(m.height);
            info.hTotal = info.width;
            info.vTotal = info.height;
            info.dotClock = static_cast<unsigned long>(m.width) * static_cast<unsigned long>(m.height) * 60;
            std::string copy = name;
            info.name = copy.data();
            info.nameLength = static_cast<unsigned>(copy.size());
            mode = XRRCreateMode(dpy, root, &info);
        }
        RROutput output = res->outputs[i];
        // The output may have the mode from an earlier layout already (an error then).
        gdk_x11_display_error_trap_push(gdk_display_get_default());
        XRRAddOutputMode(dpy, output, mode);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
        XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);  // each output has a CRTC of its own
        const RRCrtc crtc = info->ncrtc > 0 ? info->crtcs[0] : None;
        XRRFreeOutputInfo(info);
        ASSERT_NE(crtc, None);
        XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, m.x, m.y, mode, RR_Rotate_0, &output, 1);
        if (m.primary) XRRSetOutputPrimary(dpy, root, output);
    }
    XRRFreeScreenResources(res);
    // Probed again, as xrandr does: the driver reports the outputs now in use as connected.
    XRRFreeScreenResources(XRRGetScreenResources(dpy, root));
    XSync(dpy, False);
    // A new connection, as the application gets at start-up, made the default display: GTK 3
    // reads the monitors when it opens a display.
    GdkDisplay* fresh = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
    ASSERT_NE(fresh, nullptr);
    gdk_display_manager_set_default_display(gdk_display_manager_get(), fresh);
}

bool gdkShows(const Monitor (&monitors)[2]) {
    GdkDisplay* display = gdk_display_get_default();
    if (gdk_display_get_n_monitors(display) != 2) return false;
    for (const Monitor& m : monitors) {
        bool found = false;
        for (int i = 0; i < 2; ++i) {
            GdkMonitor* g = gdk_display_get_monitor(display, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(g, &r);
            found |= r.x == m.x && r.y == m.y && r.width == m.width && r.height == m.height &&
                     bool(gdk_monitor_is_primary(g)) == m.primary;
        }
        if (!found) return false;
    }
    return true;
}

// What GDK and the X server show, for a failure's message.
std::string shown() {
    std::string out = "GDK:";
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* g = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(g, &r);
        out += " " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
               std::to_string(r.y) + (gdk_monitor_is_primary(g) ? "*" : "");
    }
    Display* dpy = gdk_x11_display_get_xdisplay(display);
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    out += "; X:";
    for (int i = 0; i < n; ++i)
        out += " " + std::to_string(monitors[i].width) + "x" + std::to_string(monitors[i].height) + "+" +
               std::to_string(monitors[i].x) + "+" + std::to_string(monitors[i].y) + (monitors[i].primary ? "*" : "");
    XRRFreeMonitors(monitors);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    for (int i = 0; i < 2 && i < res->noutput; ++i) {
        XRROutputInfo* o = XRRGetOutputInfo(dpy, res, res->outputs[i]);
        out += std::string("; ") + o->name + " connection " + std::to_string(o->connection) + " crtc " + std::to_string(o->crtc);
        XRRFreeOutputInfo(o);
    }
    XRRFreeScreenResources(res);
    return out;
}

struct Layout {
    const char* name;
    Monitor monitors[2];
};

// The main window, made and framed as start-up does it (the main screen's work area), opens on
// the primary monitor; the window's coordinates and the screens' agree on where that is.
TEST(MonitorLayouts, MainWindowOpensOnThePrimaryMonitor) {
    const Layout layouts[] = {
        {"primary on the right", {{0, 0, 1024, 768, false}, {1024, 0, 800, 600, true}}},
        {"primary on the left, beside a taller monitor", {{0, 0, 800, 600, true}, {800, 0, 640, 900, false}}},
        {"primary on the right, lower, beside a taller monitor", {{0, 0, 640, 900, false}, {640, 300, 800, 600, true}}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        layOut(layout.monitors);
        ASSERT_TRUE(spinUntil([&] { return gdkShows(layout.monitors); })) << shown();
        const Monitor& primary = layout.monitors[0].primary ? layout.monitors[0] : layout.monitors[1];

        GdkScreens screens;
        auto all = screens.screens();
        ASSERT_EQ(all.size(), 2u);
        const Rect mainArea = all.front().visibleFrame;
        EXPECT_EQ(all.front().frame, (Rect{{0, 0}, {double(primary.width), double(primary.height)}}));

        GtkUi ui;
        auto window = ui.createWindow(mainArea, WindowStyleBorderless, true);
        window->setFrame(mainArea, true);
        window->orderFront();
        GtkWidget* toplevel = nullptr;  // the one shown window
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* i = toplevels; i; i = i->next)
            if (gtk_widget_get_visible(GTK_WIDGET(i->data))) toplevel = GTK_WIDGET(i->data);
        g_list_free(toplevels);
        ASSERT_NE(toplevel, nullptr);
        int x = -1, y = -1;
        EXPECT_TRUE(spinUntil([&] {
            GdkWindow* g = gtk_widget_get_window(toplevel);
            if (!g || !gdk_window_is_viewable(g)) return false;
            gdk_window_get_root_origin(g, &x, &y);
            return x == primary.x && y == primary.y;
        })) << "the window is at " << x << "," << y << ", the primary monitor at " << primary.x << "," << primary.y;
        EXPECT_EQ(window->frame(), mainArea);
        auto on = window->screen();
        ASSERT_TRUE(on);
        EXPECT_EQ(on->frame, all.front().frame);

        window->orderOut();

        // A smaller window centred before it shows, as bringing the main window forward does:
        // in the middle of the primary monitor.
        auto small = ui.createWindow(Rect{{0, 0}, {400, 300}}, WindowStyleBorderless, true);
        small->center();
        small->orderFront();
        toplevel = nullptr;
        toplevels = gtk_window_list_toplevels();
        for (GList* i = toplevels; i; i = i->next)
            if (gtk_widget_get_visible(GTK_WIDGET(i->data))) toplevel = GTK_WIDGET(i->data);
        g_list_free(toplevels);
        ASSERT_NE(toplevel, nullptr);
        EXPECT_TRUE(spinUntil([&] {
            GdkWindow* g = gtk_widget_get_window(toplevel);
            if (!g || !gdk_window_is_viewable(g)) return false;
            gdk_window_get_root_origin(g, &x, &y);
            return x == primary.x + (primary.width - 400) / 2 && y == primary.y + (primary.height - 300) / 2;
        })) << "the centred window is at " << x << "," << y;
        small->orderOut();
    }
}

}  // namespace
}  // namespace mc

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    char dirTemplate[] = "/tmp/mc-monitors-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) return 1;
    int result = 1;
    mc::test::XServer server;
    if (!mc::startServer(server, dir)) {
        std::fprintf(stderr, "could not start Xorg with the dummy driver\n");
    } else {
        if (gtk_init_check(&argc, &argv)) result = RUN_ALL_TESTS();
        else std::fprintf(stderr, "could not open the display\n");
        server.stop();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

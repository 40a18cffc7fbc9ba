#pragma once
// What the web view tests share: running the GLib loop until a condition holds, a script's result,
// a loopback HTTP server's port, the X server's pointer, a watch on new windows, and a run of the
// tests on an X server of their own inside a folder of their own.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "integration/common/x_server.h"
#include "platform/linux/webkit_web_views.h"
#include "platform/web_view.h"

namespace mc::test {

// Runs the GLib loop until `done` or the deadline.
template <class Pred>
bool spinUntil(Pred done, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < end)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

inline void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

// Evaluates a script in a view and waits for its result.
inline ScriptResult evaluate(WebView& view, const std::string& script) {
    std::optional<ScriptResult> result;
    view.evaluateJavaScript(script, [&](const ScriptResult& r) { result = r; });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); })) << script;
    return result.value_or(ScriptResult::error("timeout"));
}

// The view shows `url` and loads nothing more.
inline bool loaded(GtkWebView& view, const std::string& url) {
    return view.url() == url && !webkit_web_view_is_loading(view.webkitView());
}

// Lets `server` listen on a free loopback port and returns the port (0, and a test failure, when
// it cannot).
inline int listenOnLoopback(SoupServer* server) {
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    soup_server_listen(server, address, SoupServerListenOptions(0), &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    int port = 0;
    GSList* uris = soup_server_get_uris(server);
    if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return port;
}

// A loopback HTTP server on a free port whose requests `handle` answers, given the derived
// server; the base of the tests' servers. It stops listening when it goes.
class LoopbackHttpServer {
public:
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

protected:
    LoopbackHttpServer(SoupServerCallback handle, gpointer server) : server_(soup_server_new(nullptr, nullptr)) {
        soup_server_add_handler(server_, nullptr, handle, server, nullptr);
        port_ = listenOnLoopback(server_);
    }
    ~LoopbackHttpServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }

private:
    SoupServer* server_;
    int port_ = 0;
};

// Points XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME at folders of their own inside
// `root` (made here), so the engine keeps no state of the user's and finds none; before GTK and
// WebKit start. Returns the configuration folder.
inline std::filesystem::path usePrivateXdgFolders(const std::filesystem::path& root) {
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        const std::filesystem::path path = root / variable;
        std::filesystem::create_directories(path);
        setenv(variable, path.c_str(), 1);
    }
    return root / "XDG_CONFIG_HOME";
}

// Makes `root`/home (made here) the home folder and keeps the XDG folders in `root`/xdg (see
// usePrivateXdgFolders); before GTK and WebKit start. Returns the configuration folder.
inline std::filesystem::path usePrivateHome(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    return usePrivateXdgFolders(root / "xdg");
}

// Moves the X server's pointer onto the point (x, y) of `widget`, as a user's would: once the X
// server has what GTK asked of it, from the pixel to its left, so that the move is seen. Returns
// the X display.
inline Display* movePointerOnto(GtkWidget* widget, int x, int y) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int wx = 0, wy = 0, left = 0, topEdge = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(top), &left, &topEdge);
    gdk_display_sync(gtk_widget_get_display(widget));
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
    XTestFakeMotionEvent(display, -1, left + wx - 1, topEdge + wy, CurrentTime);
    XTestFakeMotionEvent(display, -1, left + wx, topEdge + wy, CurrentTime);
    XFlush(display);
    return display;
}

// Every toplevel window that shows up after it is made, by type; each is closed at once, so that
// a modal dialog cannot hold up the test.
class NewWindowWatch {
public:
    NewWindowWatch() {
        GList* all = gtk_window_list_toplevels();
        for (GList* i = all; i; i = i->next) before_.insert(i->data);
        g_list_free(all);
        source_ = g_timeout_add(5, &NewWindowWatch::look, this);
    }
    ~NewWindowWatch() { g_source_remove(source_); }
    NewWindowWatch(const NewWindowWatch&) = delete;
    NewWindowWatch& operator=(const NewWindowWatch&) = delete;
    // Looks once more now.
    const std::vector<std::string>& seen() {
        look(this);
        return seen_;
    }

private:
    static gboolean look(gpointer data) {
        auto* self = static_cast<NewWindowWatch*>(data);
        GList* all = gtk_window_list_toplevels();
        for (GList* i = all; i; i = i->next) {
            auto* window = GTK_WIDGET(i->data);
            if (self->before_.count(window) || !gtk_widget_get_visible(window)) continue;
            self->before_.insert(window);
            self->seen_.push_back(G_OBJECT_TYPE_NAME(window));
            if (GTK_IS_DIALOG(window)) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
            else gtk_widget_hide(window);
        }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
    }
    std::set<void*> before_;
    std::vector<std::string> seen_;
    guint source_ = 0;
};

// Starts Xvfb with a screen of `screen` ("WIDTHxHEIGHTxDEPTH"), opens GTK on it and runs the
// tests; 1 when the display could not be had.
inline int runTestsOnXvfb(int& argc, char** argv, const std::string& screen) {
    XServer xvfb;
    if (!xvfb.start("Xvfb", {"-screen", "0", screen, "-nolisten", "tcp"})) {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "could not open the display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

// runTestsOnXvfb inside a folder of their own, /tmp/mc-NAME-XXXXXX, removed when they end:
// `prepare` sets up the environment in it before GTK and WebKit start (false: the run fails).
inline int runTestsOnXvfbInFolder(int& argc, char** argv, const std::string& screen, const std::string& name,
                                  const std::function<bool(const std::filesystem::path&)>& prepare) {
    std::string dirTemplate = "/tmp/mc-" + name + "-XXXXXX";
    const char* dir = mkdtemp(dirTemplate.data());
    if (!dir) {
        std::perror(dirTemplate.c_str());
        return 1;
    }
    const std::filesystem::path root(dir);
    const int result = prepare(root) ? runTestsOnXvfb(argc, argv, screen) : 1;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return result;
}

}  // namespace mc::test

#pragma once
// What the web view tests share: running the GLib loop until a condition holds, a script's result,
// a loopback HTTP server's port, and a run of the tests on an X server of their own.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace mc::test

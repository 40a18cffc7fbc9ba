// The process entry: builds the real platform, installs the composition, and runs the
// application shell on the GTK main loop.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "app/AppDelegate.h"
#include "app/Composition.h"
#include "app/HomeViewController.h"
#include "platform/linux/bluez_central.h"
#include "platform/linux/gdk_screens.h"
#include "platform/linux/glib_log.h"
#include "platform/linux/gio_reachability.h"
#include "platform/linux/gio_workspace.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk_overlay_window.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/gtk_ui.h"
#include "platform/linux/hidraw_manager.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/shared_buses.h"
#include "platform/linux/soup_http_client.h"
#include "platform/linux/soup_websocket.h"
#include "platform/linux/webkit_web_views.h"
#include "platform/linux/x11_permissions.h"
#include "platform/linux/xtest_key_events.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "platform/web_view.h"
#include "web_view_host.h"

namespace {

// Everything the process owns, in the order it is made (and the reverse of how it goes).
struct Process {
    mc::NotificationCenter notifications;
    mc::Settings settings = mc::Settings::loadDefault();
    mc::UserDefaults userDefaults{mc::UserDefaults::defaultPath()};
    std::unique_ptr<mc::GlibMainLoop> loop;
    std::unique_ptr<mc::GioReachability> reachability;
    std::unique_ptr<mc::GioWorkspace> workspace;
    std::unique_ptr<mc::GtkUi> ui;
    std::unique_ptr<mc::GdkScreens> screens;
    std::unique_ptr<mc::X11PermissionProbe> permissions;
    std::unique_ptr<mc::SoupHttpClient> http;
    std::unique_ptr<mc::SoupWebSocketConnector> webSockets;
    std::unique_ptr<mc::BluezCentral> ble;
    std::unique_ptr<mc::HidrawManager> hid;
    std::unique_ptr<mc::PulseAudioSystem> audio;
    std::unique_ptr<mc::GtkPasteboard> pasteboard;
    std::unique_ptr<mc::XTestKeyEvents> keyEvents;
    std::unique_ptr<mc::GtkOverlayWindow> overlay;
    std::unique_ptr<mc::WebKitWebViewFactory> webViews;
    std::unique_ptr<mc::SecretKeychain> keychain;
    std::shared_ptr<mc::Services> services;
    std::unique_ptr<mc::Composition> composition;  // the application's objects, the shell among them
    mc::SharedBusConnections* buses = nullptr;  // main's, which outlives this

    // The application's objects go before the platform they use: the composition (the shell
    // and the objects it made), then the installed Services with every singleton, and only then
    // the seams.
    ~Process() {
        composition.reset();
        mc::Services::install(nullptr);
        services.reset();
    }
};

void buildPlatform(Process& p) {
    const std::string caFile = p.settings.string("tls_ca_file");
    p.loop = std::make_unique<mc::GlibMainLoop>();
    p.reachability = std::make_unique<mc::GioReachability>();
    p.workspace = std::make_unique<mc::GioWorkspace>();
    p.ui = std::make_unique<mc::GtkUi>();
    p.ui->setMainMenu(mc::AppDelegate::defaultMainMenu());
    p.screens = std::make_unique<mc::GdkScreens>();
    p.permissions = std::make_unique<mc::X11PermissionProbe>();
    p.http = std::make_unique<mc::SoupHttpClient>(caFile);
    p.webSockets = std::make_unique<mc::SoupWebSocketConnector>(caFile);
    p.ble = std::make_unique<mc::BluezCentral>(p.settings.string("bluez_bus_address"));
    p.hid = std::make_unique<mc::HidrawManager>();
    p.audio = std::make_unique<mc::PulseAudioSystem>("Mouse Companion");
    p.pasteboard = std::make_unique<mc::GtkPasteboard>();
    p.keyEvents = std::make_unique<mc::XTestKeyEvents>();
    p.overlay = std::make_unique<mc::GtkOverlayWindow>(mc::resourceDir());
    // Website data of other sites than the web application is bounded and not kept across runs.
    p.webViews = std::make_unique<mc::WebKitWebViewFactory>(mc::WebsiteDataPolicy{p.settings.string("web_app_origin")});
    // Quitting ends the process at once; the views' web processes end with it, even one whose
    // page loops in script and would not notice that the application is gone.
    p.ui->setBeforeExit([views = p.webViews.get()] { views->terminateWebProcesses(); });
    p.keychain = std::make_unique<mc::SecretKeychain>();

    mc::Platform platform;
    platform.mainLoop = p.loop.get();
    platform.notifications = &p.notifications;
    platform.settings = &p.settings;
    platform.reachability = p.reachability.get();
    platform.userDefaults = &p.userDefaults;
    platform.http = p.http.get();
    platform.webSockets = p.webSockets.get();
    platform.ble = p.ble.get();
    platform.hid = p.hid.get();
    platform.audio = p.audio.get();
    platform.pasteboard = p.pasteboard.get();
    platform.keyEvents = p.keyEvents.get();
    platform.webViews = p.webViews.get();
    platform.ui = p.ui.get();
    platform.keychain = p.keychain.get();
    platform.workspace = p.workspace.get();
    platform.screens = p.screens.get();
    platform.permissions = p.permissions.get();
    platform.overlay = p.overlay.get();
    // The selection assistant is built but not started: its seams (global mouse, popups,
    // accessibility reading, copy chord) are left out of the running application.
    p.services = std::make_shared<mc::Services>(platform);
    mc::Services::install(p.services);
}

void onActivate(GApplication* application, gpointer data) {
    auto* p = static_cast<Process*>(data);
    mc::SharedBusConnections* buses = p->buses;
    if (p->composition) {
        // Started again while running: bring the main window back.
        p->composition->app().applicationShouldHandleReopen(false);
        return;
    }
    g_application_hold(application);  // the status item keeps the application running

    buildPlatform(*p);
    // WebKit would take the system bus on the main thread without a deadline for its real-time
    // threads: off until the bus is connected.
    mc::setRealTimeThreads(false);
    buses->whenSystemBus([] { mc::setRealTimeThreads(true); });
    p->composition = std::make_unique<mc::Composition>(
        *p->services, [](mc::HomeViewController& home) { return mc::hostHomeView(home); });
    p->composition->app().applicationDidFinishLaunching();
}

// SIGTERM and SIGINT end the process as "退出" does: the views' web processes end with it (a page
// looping in script would keep its process running for seconds after the application). Handled on
// the main loop, where the web views live; the status tells which signal ended it.
struct EndingSignal {
    Process* process;
    int number;
};

gboolean onEndingSignal(gpointer data) {
    const auto* signal = static_cast<const EndingSignal*>(data);
    mc::log::message("ending on signal %d", signal->number);
    if (signal->process->ui) signal->process->ui->exitNow(128 + signal->number);
    std::_Exit(128 + signal->number);  // before the platform is built there is nothing to end
}

void endOnSignals(Process& process) {
    for (int number : {SIGTERM, SIGINT})
        g_unix_signal_add(number, onEndingSignal, new EndingSignal{&process, number});  // kept for the process
}

}  // namespace

int main(int argc, char** argv) {
    // Never freed: a thread may still log while the process ends.
    mc::log::setSink(new mc::GlibLogSink);
    // Before any thread, and inherited by the web processes: network reachability comes from the
    // kernel's routes. GIO's NetworkManager monitor would take the system bus synchronously,
    // without a deadline, in this process's main thread and in WebKit's network process, so a
    // system bus that accepts and never answers would hold up the home page for good. A choice
    // already made in the environment stays.
    g_setenv("GIO_USE_NETWORK_MONITOR", "netlink", FALSE);
    // First, so that every user of the shared bus connections gets them with exit-on-close off:
    // a bus that goes away ends nothing. The system bus is taken in the background: start-up
    // never waits for it.
    mc::SharedBusConnections buses;
    Process process;
    process.buses = &buses;
    endOnSignals(process);
    GtkApplication* application = gtk_application_new("net.mousecompanion.App", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), &process);
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}

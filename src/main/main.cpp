// The process entry: builds the real platform, installs the composition, and runs the
// application shell on the GTK main loop.

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "app/AppDelegate.h"
#include "platform/linux/gio_reachability.h"
#include "platform/linux/gio_workspace.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk_ui.h"
#include "platform/linux/x11_permissions.h"
#include "platform/notification_center.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"

namespace {

struct Process {
    mc::NotificationCenter notifications;
    mc::Settings settings = mc::Settings::loadDefault();
    mc::GioReachability reachability;
    mc::UserDefaults userDefaults{mc::UserDefaults::defaultPath()};
    mc::GioWorkspace workspace;
    mc::GtkUi ui;
    std::unique_ptr<mc::X11PermissionProbe> permissions;
    std::unique_ptr<mc::GlibMainLoop> loop;
    std::shared_ptr<mc::Services> services;
    std::unique_ptr<mc::AppDelegate> app;
};

void onActivate(GApplication* application, gpointer data) {
    auto* p = static_cast<Process*>(data);
    if (p->app) {
        // Started again while running: bring the main window back.
        p->app->applicationShouldHandleReopen(false);
        return;
    }
    g_application_hold(application);  // the status item keeps the application running

    p->loop = std::make_unique<mc::GlibMainLoop>();
    p->ui.setMainMenu(mc::AppDelegate::defaultMainMenu());
    p->permissions = std::make_unique<mc::X11PermissionProbe>(
        p->settings.string("udev_rules_dirs", "/etc/udev/rules.d:/usr/lib/udev/rules.d:/lib/udev/rules.d"));

    mc::Platform platform;
    platform.mainLoop = p->loop.get();
    platform.notifications = &p->notifications;
    platform.settings = &p->settings;
    platform.reachability = &p->reachability;
    platform.userDefaults = &p->userDefaults;
    platform.workspace = &p->workspace;
    platform.ui = &p->ui;
    platform.permissions = p->permissions.get();
    p->services = std::make_shared<mc::Services>(platform);
    mc::Services::install(p->services);

    mc::AppDelegate::Wiring wiring;
    p->app = std::make_unique<mc::AppDelegate>(std::move(wiring));
    mc::AppDelegate::install(p->app.get());
    p->app->applicationDidFinishLaunching();
}

}  // namespace

int main(int argc, char** argv) {
    Process process;
    GtkApplication* application = gtk_application_new("net.mousecompanion.App", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), &process);
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}

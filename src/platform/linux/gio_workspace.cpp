#include "platform/linux/gio_workspace.h"

#include <gio/gio.h>

#include "platform/log.h"

namespace mc {

bool GioWorkspace::openURL(const std::string& uri) {
    g_autoptr(GError) error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    // The address may carry a signed query: only its scheme is logged.
    if (!ok) {
        g_autofree gchar* scheme = g_uri_parse_scheme(uri.c_str());
        log::warning("cannot open a %s address: %s", scheme ? scheme : "schemeless",
                     error ? error->message : "no reason given");
    }
    return ok;
}

bool GioWorkspace::openSettingsPanel(const std::string& panel) {
    g_autofree gchar* program = g_find_program_in_path("gnome-control-center");
    if (!program) {
        log::debug("no settings panel %s: gnome-control-center is not installed", panel.c_str());
        return false;
    }
    // An argument vector, never a shell: the panel name is passed as it is.
    gchar* argv[] = {program, const_cast<gchar*>(panel.c_str()), nullptr};
    g_autoptr(GError) error = nullptr;
    const gboolean ok = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    if (!ok)
        log::warning("cannot open the settings panel %s: %s", panel.c_str(),
                     error ? error->message : "no reason given");
    return ok;
}

}  // namespace mc

#include "platform/linux/gio_workspace.h"

#include <gio/gio.h>

namespace mc {

bool GioWorkspace::openURL(const std::string& uri) {
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

bool GioWorkspace::openSettingsPanel(const std::string& panel) {
    gchar* program = g_find_program_in_path("gnome-control-center");
    if (!program) return false;
    // An argument vector, never a shell: the panel name is passed as it is.
    gchar* argv[] = {program, const_cast<gchar*>(panel.c_str()), nullptr};
    GError* error = nullptr;
    gboolean ok = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    g_free(program);
    return ok;
}

}  // namespace mc

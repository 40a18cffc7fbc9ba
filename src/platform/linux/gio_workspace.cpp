#include "platform/linux/gio_workspace.h"

#include <gio/gio.h>

namespace mc {

bool GioWorkspace::openURL(const std::string& uri) {
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace mc

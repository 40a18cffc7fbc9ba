#include "platform/linux/gio_reachability.h"

#include <gio/gio.h>

namespace mc {

bool GioReachability::isReachable() {
    GNetworkMonitor* monitor = g_network_monitor_get_default();  // owned by GIO
    return monitor && g_network_monitor_get_network_available(monitor);
}

}  // namespace mc

#include "platform/linux/shared_buses.h"

#include <gio/gio.h>

namespace mc {

namespace {

// The shared connection to the bus, with exit-on-close turned off; null without such a bus.
GDBusConnection* take(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
    g_clear_error(&error);
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace

SharedBusConnections::SharedBusConnections() : session_(take(G_BUS_TYPE_SESSION)), system_(take(G_BUS_TYPE_SYSTEM)) {}

SharedBusConnections::~SharedBusConnections() {
    if (session_) g_object_unref(session_);
    if (system_) g_object_unref(system_);
}

}  // namespace mc

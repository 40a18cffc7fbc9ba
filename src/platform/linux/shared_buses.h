#pragma once
// The process's shared connections to the session and the system bus: the ones GLib hands to
// every user of g_bus_get in the process (the GTK application, the secret store, the status
// icon, the network monitor). GLib makes such a connection end the process when its bus closes;
// this object takes both once, turns that off on them and holds them while it lives, so every
// later user gets the same connections, on which a closing bus ends nothing. A user of a shared
// connection keeps the closed one after its bus went away (GLib hands out the same connection
// while it is held); the BLE central has a connection of its own and connects again.

typedef struct _GDBusConnection GDBusConnection;

namespace mc {

class SharedBusConnections {
public:
    SharedBusConnections();
    ~SharedBusConnections();
    SharedBusConnections(const SharedBusConnections&) = delete;
    SharedBusConnections& operator=(const SharedBusConnections&) = delete;

private:
    GDBusConnection* session_ = nullptr;
    GDBusConnection* system_ = nullptr;
};

}  // namespace mc

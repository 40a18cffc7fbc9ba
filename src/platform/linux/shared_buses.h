#pragma once
// The process's shared connections to the session and the system bus: the ones GLib hands to
// every user of g_bus_get in the process (the GTK application, the secret store, the status
// icon, the network monitor). GLib makes such a connection end the process when its bus closes;
// this object takes both, turns that off on them and holds them while it lives, so every later
// user gets the same connections, on which a closing bus ends nothing. A user of a shared
// connection keeps the closed one after its bus went away (GLib hands out the same connection
// while it is held); the BLE central has a connection of its own and connects again.
//
// The session bus is taken at once (the desktop's: the application registers on it). The system
// bus is never waited for: it is taken in the background on the thread-default main context,
// each attempt with a deadline (a bus that accepts the socket and never authenticates), and
// tried again after a failed one until one connects; a bus still missing after
// kSystemBusWarnAfterMs costs one warning. While an attempt is under way, another
// user of the shared system bus waits for that attempt (no longer than its deadline, which a
// thread of its own enforces, since that user may be the main loop's thread).

#include <functional>
#include <memory>

typedef struct _GDBusConnection GDBusConnection;

namespace mc {

class SharedBusConnections {
public:
    // One attempt on the system bus. Short: a user of the shared system bus that comes while an
    // attempt is under way (the network monitor, on the main thread) waits for it; a local bus
    // daemon answers within milliseconds.
    static constexpr unsigned kSystemBusDeadlineMs = 1000;
    // An attempt that ran out of time is followed by one with twice its time, up to this: a bus
    // on a loaded machine that needs more than a second to answer still gets connected.
    static constexpr unsigned kSystemBusMaxDeadlineMs = 3000;
    static constexpr unsigned kSystemBusRetryMs = 1000;     // from a failed attempt's start to the next
    // A bus that is not there this long after the first attempt began, and after a few attempts,
    // is said once, with the reason the last attempt gave; before that a failed attempt is only a debug line (a loaded
    // machine's bus often answers a second or more late).
    static constexpr unsigned kSystemBusWarnAfterMs = 5000;
    static constexpr int kSystemBusWarnAfterAttempts = 3;  // and this many attempts failed

    SharedBusConnections();
    ~SharedBusConnections();
    SharedBusConnections(const SharedBusConnections&) = delete;
    SharedBusConnections& operator=(const SharedBusConnections&) = delete;

    // Whether the system bus is held (connected at some point; it may have closed since).
    bool hasSystemBus() const;
    // Called once, on the main context, when the system bus connects (at once when it already
    // has).
    void whenSystemBus(std::function<void()> connected);

    struct System;

private:
    GDBusConnection* session_ = nullptr;
    std::shared_ptr<System> system_;
};

}  // namespace mc

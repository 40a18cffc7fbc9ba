#pragma once
// The BLE central on BlueZ over D-Bus (GDBus).
//
// Reads org.bluez's objects through its object manager and keeps them up to date from
// InterfacesAdded/InterfacesRemoved/PropertiesChanged: the first adapter's Powered property
// gives the state; the devices that are Connected and list a wanted service UUID are the
// connected peripherals, in object-path order. Attaching to a peripheral never calls
// Device1.Connect or Device1.Disconnect and never starts discovery: it waits for the system's
// ServicesResolved, then reports the exported GATT services and characteristics; when BlueZ
// later removes or adds GATT objects of an attached device, it reports them anew once the
// changes have settled (didModifyServices, then the discovery again). Notifications
// are StartNotify plus the characteristic's PropertiesChanged "Value"; writes are WriteValue
// with type "command" (without response) or "request".
//
// The bus connection is the central's own (never the process's shared one), and a bus that goes
// away ends nothing: BlueZ is then gone as when it leaves the bus (every attached peripheral is
// reported disconnected, the state becomes unsupported), and while there is no bus each look at
// the connected peripherals (the link's connect poll) starts one new connection attempt, at most
// one at a time and one per half second; once connected, BlueZ and its objects are read again
// as at start.
//
// Nothing waits for the bus: the central is made without one and makes its first connection
// attempt in the background (the state is unknown until it ends; without a bus it becomes
// unsupported). An attempt that has not connected within kConnectDeadlineMs (a bus that accepts
// the socket and never authenticates) is cancelled and the next poll tries again. Failures leave
// one log line per run of them; a write the mouse refuses is a warning.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ble_central.h"
#include "platform/liveness.h"
#include "platform/log.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;
typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace mc {

class BluezCentral final : public BleCentral {
public:
    // `busAddress` empty: the system bus (its address is looked up again at each connection
    // attempt). `context` null: the thread-default main context of the calling thread, where
    // every report is then delivered.
    explicit BluezCentral(std::string busAddress = {}, GMainContext* context = nullptr);
    ~BluezCentral() override;
    BluezCentral(const BluezCentral&) = delete;
    BluezCentral& operator=(const BluezCentral&) = delete;

    // Whether the central is connected to its bus.
    bool hasBus() const { return bus_ != nullptr; }

    void setDelegate(BleCentralDelegate* delegate) override { delegate_ = delegate; }
    BleCentralState state() const override { return state_; }
    std::vector<BlePeripheralId> retrieveConnectedPeripherals(const std::vector<std::string>& services) override;
    bool isConnected(const BlePeripheralId& peripheral) const override;
    void connect(const BlePeripheralId& peripheral) override;
    void cancelAllConnections() override;
    void setNotify(const BleCharacteristic& characteristic, bool enabled, ValueHandler handler) override;
    void writeValue(const BleCharacteristic& characteristic, std::span<const uint8_t> data, BleWriteType type) override;

    // How long one attempt to connect to the bus may take (a bus that accepts the socket and
    // never answers): then it is given up, and the next look at the peripherals tries again.
    static constexpr unsigned kConnectDeadlineMs = 3000;

    // A 16- or 32-bit short UUID in its full 128-bit form; every UUID in lower case.
    static std::string fullUuid(const std::string& uuid);

private:
    struct Adapter {
        bool powered = false;
    };
    struct Device {
        bool connected = false;
        bool servicesResolved = false;
        std::vector<std::string> uuids;
    };
    struct Service {
        std::string device;
        std::string uuid;
    };
    struct Characteristic {
        std::string service;
        std::string uuid;
        uint32_t properties = 0;
    };
    struct Attachment {
        bool connected = false;  // the connected step was reported
        bool discovering = false;  // the services are being reported
        bool discovered = false;   // this chain has reported them
        bool modified = false;     // exported anew since: the next discovery says so first
        unsigned settle = 0;       // the pending settle of GATT changes (0: none)
    };

    friend struct BluezCallbacks;

    // Takes a new connection to the bus: subscriptions, the name watch, the close handler.
    void attach(GDBusConnection* bus);
    // Lets go of the connection and of everything that was set up on it.
    void detach();
    void onBusClosed();
    // The end of a connection attempt: the connection (taken), or null with the reason.
    void onBusConnected(GDBusConnection* bus, const GError* error);
    // One connection attempt when there is no bus and none is under way (`now`: however soon
    // after the last one).
    void reconnect(bool now = false);
    void onConnectDeadline();
    // Cancels the attempt under way and its deadline.
    void endAttempt();
    // The reply to a call nothing waits for: a failure is logged.
    void onReply(const char* method, const std::string& path, const GError* error);
    void onNameAppeared();
    void onNameVanished();
    void onManagedObjects(GVariant* reply);
    void onInterfacesAdded(const std::string& path, GVariant* interfaces);
    void onInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces);
    void onPropertiesChanged(const std::string& path, const std::string& interface, GVariant* changed);
    void applyProperties(const std::string& path, const std::string& interface, GVariant* properties);
    // Every interface of an a{sa{sv}} dictionary of one object.
    void applyInterfaces(const std::string& path, GVariant* interfaces);

    void updateState();
    void advance(const std::string& peripheral);
    void discover(const std::string& peripheral);
    void lost(const std::string& peripheral);
    BleCharacteristic describe(const std::string& path) const;
    void call(const std::string& path, const char* interface, const char* method, GVariant* parameters);
    void deferAdvance(const std::string& peripheral);
    // The attached peripheral that holds a GATT object (BlueZ keeps them under its path).
    std::string attachedOwnerOf(const std::string& objectPath) const;
    // A GATT object of an attached peripheral went away or came: once the changes have
    // settled, its database is discovered and reported again.
    void gattChanged(const std::string& objectPath);
    void gattSettled(const std::string& peripheral, unsigned settle);

    Liveness<BluezCentral> alive_;
    std::string busAddress_;
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;  // calls on the current connection, and its attempt
    unsigned watch_ = 0;
    unsigned long closedHandler_ = 0;
    std::vector<unsigned> subscriptions_;
    GCancellable* attempt_ = nullptr;  // the connection attempt under way, or null
    GSource* deadline_ = nullptr;      // its deadline
    bool timedOut_ = false;            // the deadline cancelled it
    std::string attemptAddress_;
    int64_t lastAttemptUs_ = 0;     // when the last one started (monotonic clock)
    log::Once connectHung_, connectFailed_, writeFailed_;
    BleCentralDelegate* delegate_ = nullptr;
    BleCentralState state_ = BleCentralState::unknown;
    bool stateReported_ = false;

    std::map<std::string, Adapter> adapters_;
    std::map<std::string, Device> devices_;
    std::map<std::string, Service> services_;
    std::map<std::string, Characteristic> characteristics_;
    std::map<std::string, Attachment> attached_;
    unsigned settleSerial_ = 0;
    std::map<std::string, ValueHandler> handlers_;  // by characteristic path
};

}  // namespace mc

/*
 * Keeps an in-memory copy of BlueZ's adapters, devices, GATT services and characteristics, and
 * drives a delegate from it. A private bus connection is opened in the background; a name watch on
 * it triggers one full read of the objects, and signals keep the copy current after that.
 * connect() only records an attachment. advance() then moves it step by step, as far as the cached
 * state allows, through connection and discovery, and is called again whenever that state changes.
 * Delegate calls can come back into this object, so flags are set before them and map entries are
 * looked up again after them.
 */
#include "platform/linux/bluez_central.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/log.h"

namespace mc {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// BlueZ exports a GATT database one object at a time: changes closer together than this are
// taken as one.
constexpr unsigned kGattSettleMs = 200;
// Without a bus, connection attempts start no closer together than this.
constexpr int64_t kReconnectSpacingUs = 500000;
// A message bus needs both flags: the first makes this side authenticate as a client, the second
// sends the Hello that gets the connection its unique name. Without that name the bus would not
// route calls or signals for it.
constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

using Alive = Liveness<BluezCentral>;

// The central behind a callback's user data, or null once it is gone.
BluezCentral* central(gpointer data) { return Alive::of(data); }
// Each anchor passed as user data is released once. Subscriptions, the name watch and the deadline
// source do it through this destroy notify; the completions of one-shot calls do it themselves.
void deleteAnchor(gpointer data) { Alive::release(data); }

// The address of the bus to connect to: the one given, else the system bus's as the
// environment names it at this moment. Empty when there is none, with the reason in `why`.
std::string addressOf(const std::string& given, std::string& why) {
    if (!given.empty()) return given;
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (error) why = error->message;
    return address ? address : "";
}

// A call whose reply nothing waits for, and what its failure says.
struct Call {
    Alive::Ref anchor;
    // Only the pointer is kept until the reply arrives, so callers must pass a string literal. The
    // path is copied because the caller's string may be gone by then.
    const char* method;
    std::string path;
};

// Cancelling by detach() and a bus that closes end calls in the normal course of things, so
// callers log these two errors at debug level only.
bool expectedEnd(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// GIO delivers async results and signals to the context that is the thread default when the call
// or subscription is made. Holding this scope around such calls brings their callbacks to the
// central's context, whichever context the caller runs in. Scopes must nest, since the pop has to
// match the latest push.
struct ContextScope {
    explicit ContextScope(GMainContext* c) : context(c) { g_main_context_push_thread_default(context); }
    ~ContextScope() { g_main_context_pop_thread_default(context); }
    GMainContext* context;
};

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower() is undefined for negative values, which a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Turns BlueZ's flag names into a bit set: "read" and "notify" give read | notify. Names not in
// the table add nothing.
uint32_t propertiesOf(GVariant* flags) {
    static const std::pair<const char*, uint32_t> table[] = {
        {"broadcast", bleProperty::broadcast},
        {"read", bleProperty::read},
        {"write-without-response", bleProperty::writeWithoutResponse},
        {"write", bleProperty::write},
        {"notify", bleProperty::notify},
        {"indicate", bleProperty::indicate},
        {"authenticated-signed-writes", bleProperty::authenticatedSignedWrites},
        {"extended-properties", bleProperty::extendedProperties},
    };
    uint32_t bits = 0;
    GVariantIter iter;
    const char* flag = nullptr;
    g_variant_iter_init(&iter, flags);
    while (g_variant_iter_next(&iter, "&s", &flag))
        for (const auto& [name, bit] : table)
            if (g_strcmp0(flag, name) == 0) bits |= bit;
    return bits;
}

// Copies the strings, so the result may outlive the variant they came from.
std::vector<std::string> stringsOf(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    const char* s = nullptr;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

}  // namespace

// Static entry points handed to GIO.
struct BluezCallbacks {
    // Like the other entry points, this one asks the anchor for the central first, as the callback
    // can run after the central has ended.
    static void nameAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto* self = central(data)) self->onNameAppeared();
    }
    static void nameVanished(GDBusConnection*, const gchar*, gpointer data) {
        if (auto* self = central(data)) self->onNameVanished();
    }
    // One handler serves all subscriptions and sorts signals by interface and name. The parameter
    // type is checked before unpacking because g_variant_get() requires a format that matches the
    // value; a signal of another shape is ignored.
    static void signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* name,
                       GVariant* parameters, gpointer data) {
        auto* self = central(data);
        if (!self) return;
        if (g_strcmp0(interface, kObjectManager) == 0 && g_strcmp0(name, "InterfacesAdded") == 0 &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
            const char* object = nullptr;
            g_autoptr(GVariant) interfaces = nullptr;
            // With "&" the path is borrowed from the parameters, while "@" returns a new
            // reference, which the autoptr drops.
            g_variant_get(parameters, "(&o@a{sa{sv}})", &object, &interfaces);
            self->onInterfacesAdded(object, interfaces);
        } else if (g_strcmp0(interface, kObjectManager) == 0 && g_strcmp0(name, "InterfacesRemoved") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
            const char* object = nullptr;
            g_autoptr(GVariant) names = nullptr;
            g_variant_get(parameters, "(&o@as)", &object, &names);
            self->onInterfacesRemoved(object, stringsOf(names));
        } else if (g_strcmp0(interface, kProperties) == 0 && g_strcmp0(name, "PropertiesChanged") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
            const char* iface = nullptr;
            g_autoptr(GVariant) changed = nullptr;
            // Only the changed values are taken; the list of invalidated property names is
            // skipped.
            g_variant_get(parameters, "(&s@a{sv}as)", &iface, &changed, nullptr);
            self->onPropertiesChanged(path, iface, changed);
        }
    }
    static void managedObjects(GObject* source, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // The central is looked up before the anchor is released, because the anchor is the way to
        // it.
        auto* self = central(data);
        deleteAnchor(data);
        if (error) {
            // Cancelled: the connection was let go, and the objects are read anew on the next.
            if (expectedEnd(error))
                log::debug("BlueZ's objects were not read: %s", error->message);
            else
                log::warning("BlueZ's objects could not be read: %s", error->message);
            return;
        }
        if (self) self->onManagedObjects(reply);
    }
    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_finish(result, &error);
        if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
        auto* self = central(data);
        deleteAnchor(data);
        if (self)
            self->onBusConnected(g_steal_pointer(&bus), error);
        else if (error)
            log::debug("a bus connection attempt ended after the BLE central: %s", error->message);
    }
    static gboolean deadline(gpointer data) {
        if (auto* self = central(data)) self->onConnectDeadline();
        // The source fires once. Its removal also releases the anchor it was given.
        return G_SOURCE_REMOVE;
    }
    static void closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
        // The bus went away (a restart of its daemon): BlueZ with it, until the next attempt.
        log::message("the bus connection of the BLE central closed: %s", error ? error->message : "closed here");
        if (auto* self = central(data)) self->onBusClosed();
    }
    // A closure's destroy notify takes a second argument, so deleteAnchor() can't be handed over
    // directly.
    static void deleteClosedAnchor(gpointer data, GClosure*) { deleteAnchor(data); }
    // Replies that nothing waits for (StartNotify, StopNotify, ReadValue, WriteValue): a failure
    // is logged.
    static void reply(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the Call that call() allocated, so it is freed on every path out of here.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (auto* self = call->anchor.get()) self->onReply(call->method, call->path, error);
        else if (error) log::debug("%s on %s: %s", call->method, call->path.c_str(), error->message);
    }
};

// Brings a UUID to the full lower-case form in which device UUIDs are cached, so the two can be
// compared as strings. "180F" and "0000180F" both become "0000180f-0000-1000-8000-00805f9b34fb".
// Any other length is only lower-cased, not checked.
std::string BluezCentral::fullUuid(const std::string& uuid) {
    std::string u = lower(uuid);
    if (u.size() == 4) return "0000" + u + "-0000-1000-8000-00805f9b34fb";
    if (u.size() == 8) return u + "-0000-1000-8000-00805f9b34fb";
    return u;
}

BluezCentral::BluezCentral(std::string busAddress, GMainContext* context)
    : alive_(this),
      busAddress_(std::move(busAddress)),
      context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
      cancellable_(g_cancellable_new()) {
    // Never waits for the bus: the first attempt runs in the background, and the state stays
    // unknown until it ends.
    reconnect(true);
}

BluezCentral::~BluezCentral() {
    // Comes first, so that a callback arriving from here on finds no central.
    alive_.end();
    if (bus_) {
        // BlueZ is told to stop while the connection still exists. call() passes no cancellable,
        // so the detach() that follows does not cancel these.
        for (const auto& [path, handler] : handlers_)
            call(path, kCharacteristic, "StopNotify", nullptr);
    }
    detach();
    endAttempt();  // a connection attempt under way is cancelled
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
}

// Takes over the caller's reference to the connection; detach() gives it up. Expects bus_ to be
// null beforehand, which onBusConnected() checks.
void BluezCentral::attach(GDBusConnection* bus) {
    bus_ = bus;
    // The central's own connection: a bus that closes must not end the process.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    ContextScope scope(context_);
    closedHandler_ = g_signal_connect_data(bus_, "closed", G_CALLBACK(&BluezCallbacks::closed), alive_.anchor(),
                                           &BluezCallbacks::deleteClosedAnchor, static_cast<GConnectFlags>(0));
    // No path or member is given, so each subscription matches that interface's signals from every
    // BlueZ object. They are in place before the name watch starts the full read, so a change
    // during that read is not missed.
    for (const char* interface : {kObjectManager, kProperties}) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, kBluez, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &BluezCallbacks::signal,
            alive_.anchor(), deleteAnchor));
    }
    // The watch also reports the present state soon after it is made, as appeared or vanished.
    // That first report starts the read of the objects, or tells that BlueZ isn't running.
    watch_ = g_bus_watch_name_on_connection(bus_, kBluez, G_BUS_NAME_WATCHER_FLAGS_NONE, &BluezCallbacks::nameAppeared,
                                            &BluezCallbacks::nameVanished, alive_.anchor(), deleteAnchor);
}

void BluezCentral::detach() {
    // Nothing is attached without a bus, so a repeated call does nothing.
    if (!bus_) return;
    // Calls still waiting for a reply on this connection are answered no more.
    g_cancellable_cancel(cancellable_);
    // A cancelled cancellable stays cancelled, so the next connection needs a fresh one.
    g_object_unref(std::exchange(cancellable_, g_cancellable_new()));
    if (closedHandler_) g_signal_handler_disconnect(bus_, closedHandler_);
    closedHandler_ = 0;
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    subscriptions_.clear();
    // Dropped last, because the handler and the subscriptions above are removed through this
    // connection.
    g_clear_object(&bus_);
}

void BluezCentral::onBusClosed() {
    // detach() ends the name watch, so the vanishing is reported by a direct call. It runs first
    // so that bus_ is already null when the delegate hears of lost peripherals: what it sends then
    // is dropped by call().
    detach();
    // With the bus, BlueZ and every object of it are gone.
    onNameVanished();
}

// Starts at most one attempt at a time and none while a connection is held. `now` lifts only the
// spacing between attempts, not these two conditions.
void BluezCentral::reconnect(bool now) {
    if (bus_ || attempt_) return;
    const int64_t start = g_get_monotonic_time();
    // After an attempt at 1,000,000 us, a poll at 1,300,000 us returns here (300,000 < 500,000),
    // and one at 1,500,000 us goes on.
    if (!now && start - lastAttemptUs_ < kReconnectSpacingUs) return;
    // Stamped before the address lookup, so that failed lookups are spaced out too.
    lastAttemptUs_ = start;
    std::string why;
    // Kept in a member because the log messages at the end of the attempt name it.
    attemptAddress_ = addressOf(busAddress_, why);
    if (attemptAddress_.empty()) {
        if (connectFailed_.first()) log::debug("no address of the system bus for BlueZ: %s", why.c_str());
        // Without an adapter this reports unsupported, so the state doesn't stay unknown when
        // there is no bus to ask. Later failures leave it alone.
        if (!stateReported_) updateState();
        return;
    }
    // A bus that accepts the socket and never answers holds the attempt: it has a deadline.
    attempt_ = g_cancellable_new();
    timedOut_ = false;
    ContextScope scope(context_);  // where the attempt completes and the connection reports its closing
    g_dbus_connection_new_for_address(attemptAddress_.c_str(), kBusFlags, nullptr, attempt_,
                                      &BluezCallbacks::connected, alive_.anchor());
    deadline_ = g_timeout_source_new(kConnectDeadlineMs);
    g_source_set_callback(deadline_, &BluezCallbacks::deadline, alive_.anchor(), deleteAnchor);
    // Attached to the central's context explicitly, as a source doesn't follow the thread default
    // by itself. The member keeps its own reference so that endAttempt() can destroy the source
    // early.
    g_source_attach(deadline_, context_);
}

void BluezCentral::onConnectDeadline() {
    // The completion will only see a cancelled error; this flag tells it that the deadline was the
    // cause. attempt_ stays set until then, which keeps reconnect() from starting a second
    // attempt.
    timedOut_ = true;
    g_clear_pointer(&deadline_, g_source_unref);  // the source ends with this dispatch
    // The attempt ends as cancelled; its completion says so and lets the next one start.
    if (attempt_) g_cancellable_cancel(attempt_);
}

void BluezCentral::endAttempt() {
    if (deadline_) {
        // Destroying takes the source out of its context and releases its anchor; the unref then
        // gives up the member's own reference.
        g_source_destroy(deadline_);
        g_clear_pointer(&deadline_, g_source_unref);
    }
    if (attempt_) {
        // When the attempt has already completed, this cancel has nothing left to stop. In the
        // destructor it ends one still under way.
        g_cancellable_cancel(attempt_);
        g_clear_object(&attempt_);
    }
}

void BluezCentral::onBusConnected(GDBusConnection* connection, const GError* error) {
    // Owns the connection from here, so each early return drops it.
    g_autoptr(GDBusConnection) bus = connection;
    // Read and cleared together, so the mark of this attempt can't carry over to the next.
    const bool timedOut = std::exchange(timedOut_, false);
    endAttempt();
    if (!bus) {
        // The next poll tries again; a run of failures is said once.
        if (timedOut) {
            // Timeouts and other failures have separate run markers, so a change from one kind to
            // the other is still logged.
            if (connectHung_.first())
                log::warning("the bus at %s did not answer within %u ms; trying again", attemptAddress_.c_str(),
                             kConnectDeadlineMs);
        } else if (connectFailed_.first()) {
            log::debug("no connection to the bus at %s: %s; trying again", attemptAddress_.c_str(),
                       error ? error->message : "no reason given");
        }
        if (!stateReported_) updateState();  // without a bus there is no BlueZ
        return;
    }
    // A success ends both runs; the next failure of either kind is logged again.
    connectHung_.reset();
    connectFailed_.reset();
    // The connection may have closed before this completion was dispatched. It is dropped then,
    // and a later reconnect() can try again.
    if (bus_ || g_dbus_connection_is_closed(bus)) {
        log::debug("a new connection to the bus at %s is not needed", attemptAddress_.c_str());
        return;
    }
    // BlueZ is found (or not) through the name watch, as at start.
    attach(g_steal_pointer(&bus));
}

void BluezCentral::onReply(const char* method, const std::string& path, const GError* error) {
    const bool write = g_strcmp0(method, "WriteValue") == 0;
    if (!error) {
        // A write that succeeds ends the run of failures, so the next failure is logged as a
        // warning again.
        if (write) writeFailed_.reset();
        return;
    }
    // StopNotify often goes to a characteristic or device that is just leaving, so its failure is
    // no cause for a warning.
    if (expectedEnd(error) || g_strcmp0(method, "StopNotify") == 0) {
        log::debug("%s on %s: %s", method, path.c_str(), error->message);
    } else if (!write) {
        log::warning("%s on %s failed: %s", method, path.c_str(), error->message);
    } else if (writeFailed_.first()) {
        // Frames go out every few seconds: a mouse that refuses them is said once per run.
        log::warning("WriteValue on %s failed: %s", path.c_str(), error->message);
    }
}

// Sends a call without waiting; reply() logs its outcome. `parameters` may be null or a floating
// variant, which is consumed whether or not there is a bus.
void BluezCentral::call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
    if (!bus_) {
        if (parameters) {
            // Nothing else would take the floating variant here: sinking it makes it an owned
            // reference, which the autoptr frees.
            g_autoptr(GVariant) dropped = g_variant_ref_sink(parameters);
        }
        log::debug("%s on %s dropped: no bus", method, path.c_str());
        return;
    }
    ContextScope scope(context_);
    // The Call belongs to reply() from here on. No cancellable is passed, so detach() doesn't end
    // these calls, and -1 means the default timeout.
    g_dbus_connection_call(bus_, kBluez, path.c_str(), interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &BluezCallbacks::reply, new Call{alive_.ref(), method, path});
}

// --- the object cache

void BluezCentral::onNameAppeared() {
    ContextScope scope(context_);
    // GIO checks the reply against the type given, so onManagedObjects() can unpack it without
    // checks of its own. The cancellable ties the read to this connection: once detach() has run,
    // an old reply can't fill the cache.
    g_dbus_connection_call(bus_, kBluez, "/", kObjectManager, "GetManagedObjects", nullptr,
                           G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           &BluezCallbacks::managedObjects, alive_.anchor());
}

void BluezCentral::onNameVanished() {
    // The daemon is gone and with it every object: every attached peripheral is lost.
    const auto attached = attached_;
    // The caches are emptied before the losses are reported, so the delegate sees no stale
    // devices. lost() also counts a handler whose characteristic isn't cached as the peripheral's,
    // so the handlers go with them.
    adapters_.clear();
    devices_.clear();
    services_.clear();
    characteristics_.clear();
    // Walks a copy, because lost() erases from attached_ and the delegate may change it as well.
    for (const auto& [peripheral, a] : attached) lost(peripheral);
    updateState();
}

void BluezCentral::onManagedObjects(GVariant* reply) {
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    const char* path = nullptr;
    GVariant* interfaces = nullptr;
    g_variant_iter_init(&iter, objects);
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        // "@" hands out a new reference on each round; the autoptr drops it at the end of the
        // round.
        g_autoptr(GVariant) owned = interfaces;
        applyInterfaces(path, owned);
    }
    // The state comes first because advance() does nothing until it is poweredOn. When it has just
    // become so, updateState() has already advanced the attachments; the second pass below is
    // harmless, since the flags stop repeated steps.
    updateState();
    // Attachments waiting for the daemon go on.
    std::vector<std::string> waiting;
    // The paths are copied because advance() can erase an attachment and call the delegate, which
    // may change the map. advance() ignores a path that is no longer attached.
    for (const auto& [peripheral, a] : attached_) waiting.push_back(peripheral);
    for (const auto& p : waiting) advance(p);
}

void BluezCentral::onInterfacesAdded(const std::string& path, GVariant* interfaces) {
    applyInterfaces(path, interfaces);
    updateState();
    for (const char* gatt : {kService, kCharacteristic}) {
        g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, gatt, nullptr);
        if (props) {
            // Once per object is enough, even if it brings both interfaces, so the loop ends here.
            gattChanged(path);
            break;
        }
    }
}

void BluezCentral::applyInterfaces(const std::string& path, GVariant* interfaces) {
    GVariantIter iter;
    const char* name = nullptr;
    GVariant* props = nullptr;
    g_variant_iter_init(&iter, interfaces);
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
        g_autoptr(GVariant) owned = props;
        applyProperties(path, name, owned);
    }
}

// An object can lose some interfaces and keep others, so each name clears only its own cache.
void BluezCentral::onInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    for (const auto& name : interfaces) {
        if (name == kAdapter) adapters_.erase(path);
        if (name == kService) {
            services_.erase(path);
            gattChanged(path);
        }
        if (name == kCharacteristic) {
            characteristics_.erase(path);
            handlers_.erase(path);  // its notifications went with it
            gattChanged(path);
        }
        if (name == kDevice) {
            // Erased before lost(), so isConnected() is already false when the delegate is told.
            devices_.erase(path);
            if (attached_.count(path)) lost(path);
        }
    }
    updateState();
}

void BluezCentral::onPropertiesChanged(const std::string& path, const std::string& interface, GVariant* changed) {
    if (interface == kCharacteristic) {
        g_autoptr(GVariant) value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
        if (value) {
            // Values are not cached. They go straight to the handler, and one without a handler is
            // ignored.
            auto it = handlers_.find(path);
            if (it != handlers_.end()) {
                gsize size = 0;
                const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
                const ValueHandler handler = it->second;  // the handler may cancel itself
                // The span points into the variant, which is released after this block; a handler
                // that keeps the bytes must copy them.
                handler(describe(path), std::span<const uint8_t>(bytes, size));
            }
        }
    }
    // The old flags are read before the update so that only a change from one to the other acts
    // below. count() guards the lookup, as operator[] would add an unknown device.
    const bool wasConnected = devices_.count(path) && devices_[path].connected;
    const bool wasResolved = devices_.count(path) && devices_[path].servicesResolved;
    applyProperties(path, interface, changed);
    if (interface == kDevice && devices_.count(path) && attached_.count(path)) {
        const Device& d = devices_[path];
        // Only a drop from connected to not connected counts as a loss.
        if (wasConnected && !d.connected) {
            lost(path);
        } else if (!wasResolved && d.servicesResolved && d.connected) {
            advance(path);
        }
    }
    if (interface == kAdapter) updateState();
}

// Merges into the cached entry and creates it if needed. A property that is absent or of another
// type leaves the old value: a change holding only Connected keeps servicesResolved and the UUIDs
// as they were.
void BluezCentral::applyProperties(const std::string& path, const std::string& interface, GVariant* props) {
    // The value of one property when it is there with the type given.
    auto lookup = [props](const char* name, const GVariantType* type) -> GVariant* {
        return g_variant_lookup_value(props, name, type);
    };
    if (interface == kAdapter) {
        Adapter& a = adapters_[path];
        if (g_autoptr(GVariant) v = lookup("Powered", G_VARIANT_TYPE_BOOLEAN)) a.powered = g_variant_get_boolean(v);
    } else if (interface == kDevice) {
        Device& d = devices_[path];
        if (g_autoptr(GVariant) v = lookup("Connected", G_VARIANT_TYPE_BOOLEAN)) d.connected = g_variant_get_boolean(v);
        if (g_autoptr(GVariant) v = lookup("ServicesResolved", G_VARIANT_TYPE_BOOLEAN))
            d.servicesResolved = g_variant_get_boolean(v);
        if (g_autoptr(GVariant) v = lookup("UUIDs", G_VARIANT_TYPE_STRING_ARRAY)) {
            // The property carries the whole list, so the old one is replaced, not added to.
            d.uuids.clear();
            for (auto& u : stringsOf(v)) d.uuids.push_back(lower(u));
        }
    } else if (interface == kService) {
        Service& s = services_[path];
        if (g_autoptr(GVariant) v = lookup("Device", G_VARIANT_TYPE_OBJECT_PATH)) s.device = g_variant_get_string(v, nullptr);
        if (g_autoptr(GVariant) v = lookup("UUID", G_VARIANT_TYPE_STRING)) s.uuid = g_variant_get_string(v, nullptr);
    } else if (interface == kCharacteristic) {
        Characteristic& c = characteristics_[path];
        if (g_autoptr(GVariant) v = lookup("Service", G_VARIANT_TYPE_OBJECT_PATH)) c.service = g_variant_get_string(v, nullptr);
        if (g_autoptr(GVariant) v = lookup("UUID", G_VARIANT_TYPE_STRING)) c.uuid = g_variant_get_string(v, nullptr);
        if (g_autoptr(GVariant) v = lookup("Flags", G_VARIANT_TYPE_STRING_ARRAY)) c.properties = propertiesOf(v);
    }
}

// Derives the state from the cached adapters and reports it only when it changes. With the first
// adapter off and a second one on, the result is still poweredOff.
void BluezCentral::updateState() {
    BleCentralState next = BleCentralState::unsupported;
    if (!adapters_.empty())  // the first adapter in path order
        next = adapters_.begin()->second.powered ? BleCentralState::poweredOn : BleCentralState::poweredOff;
    // stateReported_ lets the first result through even if it equals the initial value of state_.
    if (stateReported_ && next == state_) return;
    // Stored before the delegate is called, so calls it makes in return already see the new state.
    state_ = next;
    stateReported_ = true;
    if (state_ == BleCentralState::poweredOn) {
        std::vector<std::string> waiting;
        // Listed before the delegate runs: a peripheral it connects in that callback is not in the
        // list and advances through its own idle source.
        for (const auto& [peripheral, a] : attached_) waiting.push_back(peripheral);
        if (delegate_) delegate_->centralDidUpdateState(state_);
        for (const auto& p : waiting) advance(p);
    } else if (delegate_) {
        delegate_->centralDidUpdateState(state_);
    }
}

// --- peripherals

std::vector<BlePeripheralId> BluezCentral::retrieveConnectedPeripherals(const std::vector<std::string>& services) {
    if (!bus_) reconnect();  // the link's connect poll: the bus may be back
    std::vector<std::string> wanted;
    // Both sides are in full lower-case form, so a wanted "180F" finds a device's full UUID. An
    // empty list of services matches no device.
    for (const auto& s : services) wanted.push_back(fullUuid(s));
    std::vector<BlePeripheralId> out;
    for (const auto& [path, d] : devices_) {  // object-path order
        if (!d.connected) continue;
        const bool offers = std::any_of(d.uuids.begin(), d.uuids.end(), [&](const std::string& u) {
            return std::find(wanted.begin(), wanted.end(), u) != wanted.end();
        });
        if (offers) out.push_back(path);
    }
    return out;
}

bool BluezCentral::isConnected(const BlePeripheralId& peripheral) const {
    auto a = attached_.find(peripheral);
    auto d = devices_.find(peripheral);
    // Both must hold: the delegate was told of the connection, and BlueZ still shows the device as
    // connected.
    return a != attached_.end() && a->second.connected && d != devices_.end() && d->second.connected;
}

void BluezCentral::connect(const BlePeripheralId& peripheral) {
    attached_[peripheral] = Attachment{};  // a new chain reports every step again
    // Deferred to the main loop, so the delegate is never called from inside connect(). No call to
    // BlueZ is made: a device that isn't connected by then is reported as a failure.
    deferAdvance(peripheral);
}

std::string BluezCentral::attachedOwnerOf(const std::string& objectPath) const {
    // The character after the prefix must be a slash: "/org/bluez/hci0/dev_1" is a prefix of
    // "/org/bluez/hci0/dev_10/service1" but doesn't own it, as a "0" follows. The size check keeps
    // that index in range and rules out the device object itself.
    for (const auto& [peripheral, a] : attached_)
        if (objectPath.size() > peripheral.size() && objectPath.compare(0, peripheral.size(), peripheral) == 0 &&
            objectPath[peripheral.size()] == '/')
            return peripheral;
    return {};
}

void BluezCentral::gattChanged(const std::string& objectPath) {
    const std::string peripheral = attachedOwnerOf(objectPath);
    if (peripheral.empty()) return;
    Attachment& a = attached_[peripheral];
    if (!a.discovered && !a.modified) return;  // not reported yet: the chain's discovery sees it
    // Each change takes a new number and its own timer, and only the latest number counts. With
    // changes at 0 and 150 ms, the timer at 200 ms finds a newer number and does nothing; the one
    // at 350 ms starts the rediscovery.
    a.settle = ++settleSerial_;
    struct Pending {
        Alive::Ref anchor;
        std::string peripheral;
        unsigned settle;
    };
    g_autoptr(GSource) source = g_timeout_source_new(kGattSettleMs);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            if (auto* self = p->anchor.get()) self->gattSettled(p->peripheral, p->settle);
            return G_SOURCE_REMOVE;
        },
        new Pending{alive_.ref(), peripheral, a.settle}, [](gpointer data) { delete static_cast<Pending*>(data); });
    // The context holds its own reference to the source, so the local one can go. The Pending is
    // deleted along with the source.
    g_source_attach(source, context_);
}

void BluezCentral::gattSettled(const std::string& peripheral, unsigned settle) {
    auto a = attached_.find(peripheral);
    if (a == attached_.end() || a->second.settle != settle) return;  // cancelled, or changed again since
    a->second.settle = 0;
    // Makes discover() announce the change before the services. Clearing the two flags below opens
    // the chain again; if the services aren't resolved yet, the mark waits with it.
    a->second.modified = true;
    a->second.discovering = false;
    a->second.discovered = false;
    advance(peripheral);
}

// Runs advance() from an idle source, with the path copied and the anchor checked, since the
// attachment or the whole central may be gone by then.
void BluezCentral::deferAdvance(const std::string& peripheral) {
    struct Deferred {
        Alive::Ref anchor;
        std::string peripheral;
    };
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Deferred*>(data);
            if (auto* self = d->anchor.get()) self->advance(d->peripheral);
            return G_SOURCE_REMOVE;
        },
        new Deferred{alive_.ref(), peripheral}, [](gpointer data) { delete static_cast<Deferred*>(data); });
    g_source_attach(source, context_);
}

// One step of the chain: connected (or failed), then the services once the system resolved them.
void BluezCentral::advance(const std::string& peripheral) {
    auto a = attached_.find(peripheral);
    if (a == attached_.end() || state_ == BleCentralState::unknown) return;  // cancelled, or no objects yet
    if (state_ != BleCentralState::poweredOn) return;                         // goes on at power-on
    auto d = devices_.find(peripheral);
    if (d == devices_.end() || !d->second.connected) {
        // Erased before the report, so the delegate may call connect() again from the callback
        // without losing the new attachment.
        attached_.erase(a);
        if (delegate_) delegate_->didFailToConnectPeripheral(peripheral);
        return;
    }
    if (!a->second.connected) {
        // Set before the callback, so a nested advance() doesn't report the connection twice.
        a->second.connected = true;
        if (delegate_) delegate_->didConnectPeripheral(peripheral);
    }
    // The delegate may have cancelled or changed the maps, so the iterators from before the call
    // can't be used.
    a = attached_.find(peripheral);
    d = devices_.find(peripheral);
    if (a == attached_.end() || d == devices_.end() || a->second.discovering || a->second.discovered) return;
    if (!d->second.servicesResolved) return;  // goes on when ServicesResolved turns true
    // Set before discover() calls the delegate, so that an advance() made in the meantime doesn't
    // start a second discovery.
    a->second.discovering = true;
    discover(peripheral);
}

void BluezCentral::discover(const std::string& peripheral) {
    if (auto a = attached_.find(peripheral); a != attached_.end() && a->second.modified) {
        // Cleared before the callback, so each settled change is announced once.
        a->second.modified = false;
        if (delegate_) delegate_->didModifyServices(peripheral);
        // The delegate may have cancelled in the callback; nothing more is reported then.
        if (!attached_.count(peripheral)) return;
    }
    if (delegate_) delegate_->didDiscoverServices(peripheral);
    // Every exported service (the system keeps the ones it claims itself, such as HID).
    std::vector<std::string> servicePaths;
    for (const auto& [path, s] : services_)
        if (s.device == peripheral) servicePaths.push_back(path);
    for (const auto& servicePath : servicePaths) {
        if (!attached_.count(peripheral)) return;  // cancelled meanwhile
        auto s = services_.find(servicePath);
        // The service may have been removed since the paths were collected.
        if (s == services_.end()) continue;
        BleService service{servicePath, s->second.uuid, {}};
        for (const auto& [path, c] : characteristics_)
            if (c.service == servicePath) service.characteristics.push_back(describe(path));
        if (delegate_) delegate_->didDiscoverCharacteristics(peripheral, service);
        // Values are read for the characteristics that have a handler by now; the reply comes
        // back as a change of their Value property.
        for (const auto& c : service.characteristics)
            if ((c.properties & bleProperty::read) && handlers_.count(c.id))
                call(c.id, kCharacteristic, "ReadValue", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    }
    auto a = attached_.find(peripheral);
    // Cancelled during the last callbacks: there is no attachment left to mark.
    if (a == attached_.end()) return;
    a->second.discovering = false;
    a->second.discovered = true;
    if (delegate_) delegate_->didFinishDiscovery(peripheral);
}

void BluezCentral::lost(const std::string& peripheral) {
    // A loss can be noticed more than once, by a Connected change and by the removal of the
    // device. Only the call that erases the attachment reports it.
    if (!attached_.erase(peripheral)) return;
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        auto c = characteristics_.find(it->first);
        // A handler is traced to its peripheral through its characteristic, that one's service and
        // the service's device. A missing characteristic must not be dereferenced, hence the end
        // iterator.
        auto s = c == characteristics_.end() ? services_.end() : services_.find(c->second.service);
        // A handler without a cached characteristic is dropped too. One whose characteristic is
        // known but whose service isn't is kept.
        const bool ofPeripheral = c == characteristics_.end() || (s != services_.end() && s->second.device == peripheral);
        it = ofPeripheral ? handlers_.erase(it) : std::next(it);
    }
    // Comes last, when the attachment and its handlers are gone, so the delegate can start afresh
    // from here.
    if (delegate_) delegate_->didDisconnectPeripheral(peripheral);
}

// Fills in what the cache knows. An unknown path gives only the id, and a characteristic whose
// service isn't cached leaves the peripheral unset.
BleCharacteristic BluezCentral::describe(const std::string& path) const {
    BleCharacteristic out;
    out.id = path;
    auto c = characteristics_.find(path);
    if (c == characteristics_.end()) return out;
    out.service = c->second.service;
    out.uuid = c->second.uuid;
    out.properties = c->second.properties;
    auto s = services_.find(c->second.service);
    if (s != services_.end()) out.peripheral = s->second.device;
    return out;
}

void BluezCentral::cancelAllConnections() {
    // Sent while handlers_ still lists the paths. The devices stay connected in BlueZ and the
    // delegate gets no disconnect; idle sources and timers still pending find no attachment and do
    // nothing.
    for (const auto& [path, handler] : handlers_) call(path, kCharacteristic, "StopNotify", nullptr);
    handlers_.clear();
    attached_.clear();
}

void BluezCentral::setNotify(const BleCharacteristic& characteristic, bool enabled, ValueHandler handler) {
    if (enabled) {
        // Stored before StartNotify goes out, so the first value already finds it. A handler set
        // earlier for the same characteristic is replaced.
        handlers_[characteristic.id] = std::move(handler);
        call(characteristic.id, kCharacteristic, "StartNotify", nullptr);
    } else if (handlers_.erase(characteristic.id)) {
        // Sent only if a handler was there, so disabling twice makes one call.
        call(characteristic.id, kCharacteristic, "StopNotify", nullptr);
    }
}

void BluezCentral::writeValue(const BleCharacteristic& characteristic, std::span<const uint8_t> data, BleWriteType type) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // BlueZ selects the kind of write by this option: "command" goes without a response from the
    // device, "request" asks for one.
    g_variant_builder_add(&options, "{sv}", "type",
                          g_variant_new_string(type == BleWriteType::withoutResponse ? "command" : "request"));
    static const uint8_t none = 0;
    // An empty span may have a null pointer, so a static byte supplies the address while the size
    // stays 0. The bytes are copied into the variant; the caller's buffer need not outlive the
    // call.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.empty() ? &none : data.data(), data.size(), 1);
    // g_variant_new() takes in the floating bytes and ends the builder. Its own result is
    // floating, and call() consumes it.
    call(characteristic.id, kCharacteristic, "WriteValue", g_variant_new("(@aya{sv})", bytes, &options));
}

}  // namespace mc

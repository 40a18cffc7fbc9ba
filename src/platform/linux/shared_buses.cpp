#include "platform/linux/shared_buses.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/liveness.h"
#include "platform/log.h"

namespace mc {

namespace {

// Cancels an attempt when its deadline passes, from a thread of its own: the thread that would
// run a timer may itself be waiting for the attempt (GLib makes a second user of the shared
// connection wait for the first one's attempt).
class Watchdog {
public:
    Watchdog(GCancellable* attempt, unsigned ms) : attempt_(G_CANCELLABLE(g_object_ref(attempt))) {
        thread_ = std::thread([this, ms] {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return disarmed_; })) {
                expired_ = true;
                g_cancellable_cancel(attempt_);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        thread_.join();
        g_object_unref(attempt_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool expired() const { return expired_.load(); }

private:
    GCancellable* attempt_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::atomic<bool> expired_{false};
    std::thread thread_;
};

}  // namespace

// The background taking of the shared system bus. Callbacks hold it weakly: what arrives after
// the owner is gone does nothing.
struct SharedBusConnections::System {
    GMainContext* context = g_main_context_ref_thread_default();
    GDBusConnection* bus = nullptr;
    GCancellable* attempt = nullptr;    // the attempt under way
    std::unique_ptr<Watchdog> deadline;  // its deadline
    GSource* retry = nullptr;           // the next attempt, after a failed one
    unsigned deadlineMs = kSystemBusDeadlineMs;  // of the attempt under way
    unsigned expiredMs = 0;                      // of the last attempt that ran out of time
    int64_t startedUs = 0;              // the attempt under way began
    int64_t firstUs = 0;                // the first attempt began
    int failures = 0;                   // attempts that failed so far
    std::function<void()> connected;    // told when the bus connects
    bool warned = false;                // the bus was said to be missing
    log::Once hung, failed;

    ~System() {
        deadline.reset();
        clearSource(retry);
        if (attempt) g_cancellable_cancel(attempt);
        g_clear_object(&attempt);
        g_clear_object(&bus);
        g_main_context_unref(context);
    }

    static void clearSource(GSource*& source) {
        if (!source) return;
        g_source_destroy(source);
        g_clear_pointer(&source, g_source_unref);
    }

    using Held = Anchor<System>;  // the user data of its callbacks
    static std::shared_ptr<System> of(gpointer data) { return Held::lock(data); }

    static GSource* timer(unsigned ms, GSourceFunc callback, const std::shared_ptr<System>& self) {
        GSource* source = g_timeout_source_new(ms);
        g_source_set_callback(source, callback, Held::make(self), Held::release);
        g_source_attach(source, self->context);
        return source;
    }

    static void start(const std::shared_ptr<System>& self) {
        self->attempt = g_cancellable_new();
        self->startedUs = g_get_monotonic_time();
        if (!self->firstUs) self->firstUs = self->startedUs;
        g_main_context_push_thread_default(self->context);
        g_bus_get(G_BUS_TYPE_SYSTEM, self->attempt, &System::done, Held::make(self));
        g_main_context_pop_thread_default(self->context);
        self->deadline = std::make_unique<Watchdog>(self->attempt, self->deadlineMs);
    }

    static gboolean again(gpointer data) {
        if (auto self = of(data)) {
            g_clear_pointer(&self->retry, g_source_unref);  // the source ends with this dispatch
            start(self);
        }
        return G_SOURCE_REMOVE;
    }

    static void done(GObject*, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
        if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
        auto self = of(data);
        Held::release(data);
        if (!self) {
            if (error) log::debug("the system bus attempt ended after start-up's owner: %s", error->message);
            return;
        }
        const bool timedOut = self->deadline && self->deadline->expired();
        self->deadline.reset();
        g_clear_object(&self->attempt);
        const double seconds = static_cast<double>(g_get_monotonic_time() - self->firstUs) / 1e6;
        if (bus) {
            self->bus = g_steal_pointer(&bus);
            if (self->warned)
                log::message("connected to the system bus %.1f s after start-up", seconds);
            else
                log::debug("connected to the system bus %.3f s after start-up", seconds);
            if (auto tell = std::move(self->connected)) tell();
            return;
        }
        // A busy machine's bus often answers late: a missing bus is said only once it has stayed
        // away for a while, with what the last attempt ran into.
        // An attempt that finds the connection of an earlier one still failing from its deadline
        // fails at once with that cancellation: the bus did not answer then either.
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (timedOut) self->expiredMs = self->deadlineMs;
        char deadline[64];
        std::snprintf(deadline, sizeof deadline, "it did not answer within %u ms",
                      self->expiredMs ? self->expiredMs : self->deadlineMs);
        const bool hung = timedOut || cancelled;
        const std::string reason = hung ? deadline : error ? error->message : "no reason given";
        if (timedOut) self->deadlineMs = std::min(2 * self->deadlineMs, kSystemBusMaxDeadlineMs);
        if (hung ? self->hung.first() : self->failed.first())
            log::debug("no connection to the system bus yet: %s; trying again", reason.c_str());
        // Both a while and a few attempts: a main loop held up for seconds by a loaded machine
        // sees its first attempt end late, and the next one (with more time) often connects.
        ++self->failures;
        if (!self->warned && seconds * 1000 >= kSystemBusWarnAfterMs &&
            self->failures >= kSystemBusWarnAfterAttempts) {
            self->warned = true;
            log::warning("no system bus %.0f s after start-up (%s); going on without it and trying again", seconds,
                         reason.c_str());
        }
        // Once a second at most; at once after a deadline.
        const int64_t elapsedMs = (g_get_monotonic_time() - self->startedUs) / 1000;
        const unsigned wait = elapsedMs >= kSystemBusRetryMs ? 0 : static_cast<unsigned>(kSystemBusRetryMs - elapsedMs);
        self->retry = timer(wait, &System::again, self);
    }
};

namespace {

// The shared connection to the session bus, with exit-on-close turned off; null without one.
GDBusConnection* takeSession() {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::message("no session bus: %s", error ? error->message : "no reason given");
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace

SharedBusConnections::SharedBusConnections() : session_(takeSession()), system_(std::make_shared<System>()) {
    System::start(system_);
}

SharedBusConnections::~SharedBusConnections() { g_clear_object(&session_); }

bool SharedBusConnections::hasSystemBus() const { return system_->bus != nullptr; }

void SharedBusConnections::whenSystemBus(std::function<void()> connected) {
    if (system_->bus) {
        if (connected) connected();
        return;
    }
    system_->connected = std::move(connected);
}

}  // namespace mc

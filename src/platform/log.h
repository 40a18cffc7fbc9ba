#pragma once
// The application's log. Every failure the application swallows leaves one line here with its
// reason: a warning for what the user would notice (a write to the mouse that failed, a speech
// connection that closed abnormally, a microphone that stopped), a debug line for what is
// expected (a redial while the key is held). Lines go to the installed sink: on Linux GLib's
// structured log under the domain "mousecompanion" (platform/linux/glib_log.h), so
// G_MESSAGES_DEBUG=mousecompanion shows the debug lines and journald keeps the rest; in tests a
// capturing sink (tests/fakes/fake_log.h). Without a sink, warnings and messages go to
// standard error and debug lines are dropped.
//
// Safe from any thread. No secret (credentials, signed addresses, dictated text) is ever logged.

#include <atomic>
#include <string>

namespace mc::log {

enum class Level { Debug, Message, Warning };

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, const std::string& line) = 0;
};

// Installs the sink that takes every line from now on (nullptr: standard error) and returns the
// one it replaces. The caller keeps the sink alive while it is installed.
Sink* setSink(Sink* sink);

void write(Level level, const std::string& line);

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a failure that repeats (a redial every 3 s): the first line of a run is written, the
// repeats are not, until reset() starts a new run (a session's start, a success).
class Once {
public:
    // True the first time after construction or reset().
    bool first() { return !said_.exchange(true, std::memory_order_relaxed); }
    void reset() { said_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> said_{false};
};

}  // namespace mc::log

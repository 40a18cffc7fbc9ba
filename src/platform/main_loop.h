#pragma once
// The main loop seam: main-thread dispatch and timers.
//
// Everything the application does on "the main thread" runs inside the loop behind this
// interface. The real one is the GLib main loop; tests use a loop with a virtual clock.

#include <functional>
#include <memory>

namespace mc {

// A scheduled timer. Valid until it is cancelled or, for a one-shot timer, until it has fired.
class Timer {
public:
    virtual ~Timer() = default;
    // Stops the timer; its callback is not called again. Safe to call more than once and from
    // inside the timer's own callback. Main thread only.
    virtual void cancel() = 0;
    // Runs the callback now, synchronously. A repeating timer keeps its schedule; a one-shot
    // timer is invalidated after it ran. Does nothing on an invalid timer. Main thread only.
    virtual void fire() = 0;
    virtual bool isValid() const = 0;
};

class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Runs fn on the main thread at a later turn of the loop, in posting order. Callable from
    // any thread; never waits for fn and never runs it synchronously.
    virtual void post(std::function<void()> fn) = 0;

    // Calls fn every `interval` seconds (repeats) or once after `interval` seconds. The first
    // call comes one interval after scheduling; call fire() on the result to run it at once.
    // A repeating timer keeps its period from the start of the loop pass in which it ran, not
    // from its call: a call held up by other work of that pass is followed by an early one.
    // Where a spacing must count from something done in a call, schedule a one-shot timer there.
    // The loop keeps the timer alive until it is cancelled or, one-shot, has fired: dropping
    // the returned pointer does not stop it. Main thread only.
    virtual std::shared_ptr<Timer> schedule(double interval, bool repeats, std::function<void()> fn) = 0;

    // Monotonic time in seconds.
    virtual double now() const = 0;

    virtual bool isMainThread() const = 0;
};

}  // namespace mc

#pragma once
// A main loop with a virtual clock. Time stands still until the test calls advance(); timers
// due within the advanced span fire in time order (ties in scheduling order), each with now()
// set to its due time, and work posted meanwhile runs between them. A repeating timer is
// re-armed from its due time, which is the start of the loop pass in which it runs, as the GLib
// loop does. The thread that made the loop is the main thread.

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/main_loop.h"

namespace mc::test {

class FakeMainLoop final : public MainLoop {
public:
    explicit FakeMainLoop(double start = 0.0);
    ~FakeMainLoop() override;

    void post(std::function<void()> fn) override;
    std::shared_ptr<Timer> schedule(double interval, bool repeats, std::function<void()> fn) override;
    double now() const override;
    bool isMainThread() const override;

    // Moves the clock forward by `seconds`, firing every timer that falls due on the way and
    // running posted work. Main thread only.
    void advance(double seconds);
    // Runs posted work (also work posted by that work) without moving the clock.
    // Returns how many functions ran.
    int runPending();
    // Number of live timers.
    size_t activeTimers() const;
    // Seconds until the earliest live timer, or a negative value when there is none.
    double nextDue() const;
    // The next timer to fall due runs `seconds` after its due time, as when other work of the
    // same loop pass runs first; the clock stands there when the callback starts. A repeating
    // timer is still re-armed from its due time.
    void delayNextTimer(double seconds);

    // One call of a timer made by advance(): when it ran and how it was scheduled. A timer's
    // own fire() is not the loop waking, and is not recorded.
    struct Firing {
        double at;
        double interval;
        bool repeats;
    };
    // Every timer call advance() made since the loop was made or since clearFirings(), in order.
    const std::vector<Firing>& firings() const { return firings_; }
    void clearFirings() { firings_.clear(); }

private:
    class FakeTimer;
    friend class FakeTimer;
    struct Entry {
        std::shared_ptr<FakeTimer> timer;  // the loop keeps a scheduled timer alive
    };
    void reschedule(const std::shared_ptr<FakeTimer>& timer);
    void unschedule(FakeTimer* timer);

    mutable std::mutex postMutex_;
    std::deque<std::function<void()>> posted_;
    double now_;
    double nextTimerDelay_ = 0;
    uint64_t sequence_ = 0;
    // Keyed by (due time, scheduling sequence): the order in which timers fire.
    std::map<std::pair<double, uint64_t>, Entry> due_;
    std::thread::id mainThread_;
    std::vector<Firing> firings_;
};

}  // namespace mc::test

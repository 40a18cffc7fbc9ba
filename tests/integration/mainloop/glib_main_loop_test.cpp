/*
 * Checks the timers and cross-thread posts of GlibMainLoop against real time. Each test builds a
 * loop on the fixture's context and drives it by hand with iterate, so callbacks run only while
 * the test is spinning. Waiting for something to happen goes through spinUntil, while checks that
 * nothing happens iterate for a fixed time.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/glib_main_loop.h"

namespace mc {
namespace {

// Each test runs its own GMainContext so nothing leaks between tests.
class GlibLoop : public testing::Test {
protected:
    GlibLoop() : context(g_main_context_new()) { g_main_context_push_thread_default(context); }
    ~GlibLoop() override {
        // The pop must come from the thread that pushed the context, and before the fixture gives
        // up its own reference.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    // Iterates until `done` or the deadline (seconds of real time).
    template <class Pred>
    bool spinUntil(GlibMainLoop& loop, Pred done, double seconds = 5.0) {
        double end = loop.now() + seconds;
        while (!done() && loop.now() < end) loop.iterate(false), g_usleep(200);
        // Asks once more, so a condition met in the last iteration before the deadline still
        // counts.
        return done();
    }
    GMainContext* context;
};

TEST_F(GlibLoop, RepeatingAndOneShotTimersFireAndCancelStops) {
    GlibMainLoop loop(context);
    int repeats = 0, once = 0;
    // The callback needs the handle that schedule is still to return, so r is captured by
    // reference; a copy would be an empty pointer. It is set by the time iterate runs the
    // callback.
    std::shared_ptr<Timer> r = loop.schedule(0.01, true, [&] {
        if (++repeats == 3) r->cancel();
    });
    auto o = loop.schedule(0.005, false, [&] { ++once; });
    ASSERT_TRUE(spinUntil(loop, [&] { return repeats == 3 && once == 1; }));
    EXPECT_FALSE(r->isValid());
    EXPECT_FALSE(o->isValid());
    // Nothing more fires.
    double until = loop.now() + 0.05;
    while (loop.now() < until) loop.iterate(false);
    // The 0.05 s wait spans about five more 0.01 s intervals, enough for a timer that ignored
    // cancel to show up.
    EXPECT_EQ(repeats, 3);
    EXPECT_EQ(once, 1);
}

TEST_F(GlibLoop, DroppedOneShotStillFiresAndFireRunsAtOnce) {
    GlibMainLoop loop(context);
    int n = 0;
    // The returned handle is dropped at once, so the loop itself must keep the timer alive until
    // it fires.
    loop.schedule(0.005, false, [&] { ++n; });
    ASSERT_TRUE(spinUntil(loop, [&] { return n == 1; }));
    auto t = loop.schedule(10.0, true, [&] { n += 10; });
    t->fire();
    // 1 from the one-shot plus 10 from fire(); the 10 s interval is too long to have contributed.
    EXPECT_EQ(n, 11);
    EXPECT_TRUE(t->isValid());
    t->cancel();
}

// Intervals that are no whole number of milliseconds: no timer comes before its interval.
TEST_F(GlibLoop, OneShotNeverComesBeforeItsInterval) {
    GlibMainLoop loop(context);
    struct Shot {
        double interval, scheduledAt, firedAt = -1;
    };
    std::vector<Shot> shots;
    // Gives 10.1 to 15.7 ms, none a whole millisecond. An interval of 10.9 ms cut down to 10 would
    // fire early and fail the check below.
    for (int i = 0; i < 30; ++i) shots.push_back({0.0101 + 0.0004 * (i % 10) + 0.001 * (i / 10), 0});
    int fired = 0;
    // The callbacks keep references into shots, so the vector is filled completely first; growing
    // it now would leave them dangling.
    for (auto& shot : shots) {
        shot.scheduledAt = loop.now();
        loop.schedule(shot.interval, false, [&] {
            shot.firedAt = loop.now();
            ++fired;
        });
    }
    ASSERT_TRUE(spinUntil(loop, [&] { return fired == static_cast<int>(shots.size()); }));
    for (const auto& shot : shots) EXPECT_GE(shot.firedAt - shot.scheduledAt, shot.interval) << shot.interval;
}

TEST_F(GlibLoop, CancelledBeforeDueNeverFires) {
    GlibMainLoop loop(context);
    int n = 0;
    auto t = loop.schedule(0.02, false, [&] { ++n; });
    t->cancel();
    double until = loop.now() + 0.06;
    while (loop.now() < until) loop.iterate(false);
    EXPECT_EQ(n, 0);
}

TEST_F(GlibLoop, PostFromOtherThreadsRunsOnTheMainThreadInOrderPerThread) {
    GlibMainLoop loop(context);
    std::vector<int> seen;
    // Atomic because a post run on the wrong thread would increment it there.
    std::atomic<int> offMain{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                loop.post([&, t, i] {
                    if (!loop.isMainThread()) ++offMain;
                    // Packs thread and sequence into one number: thread 2, post 37 gives 2037,
                    // split again by / and % 1000. No lock is needed as long as posts run on the
                    // main thread.
                    seen.push_back(t * 1000 + i);
                });
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(spinUntil(loop, [&] { return seen.size() == 600; }));
    EXPECT_EQ(offMain.load(), 0);
    // Order is only required within a thread; posts of different threads may interleave. The
    // strict comparison also rejects duplicates, and starting at -1 admits post 0.
    for (int t = 0; t < 3; ++t) {
        int last = -1;
        for (int v : seen)
            if (v / 1000 == t) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
    }
}

TEST_F(GlibLoop, PostNeverRunsSynchronouslyOnTheMainThread) {
    GlibMainLoop loop(context);
    bool ran = false;
    loop.post([&] { ran = true; });
    // The loop has not iterated since the post, so a true value here would mean the callback ran
    // inside post itself.
    EXPECT_FALSE(ran);
    ASSERT_TRUE(spinUntil(loop, [&] { return ran; }));
}

}  // namespace
}  // namespace mc

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_main_loop.h"

namespace mc::test {
namespace {

TEST(FakeMainLoop, TimersDueAtTheSameInstantFireInSchedulingOrder) {
    FakeMainLoop loop;
    std::vector<std::string> fired;
    loop.schedule(2.0, false, [&] { fired.push_back("b@2"); });
    loop.schedule(1.0, false, [&] { fired.push_back("a@1"); });
    loop.schedule(2.0, false, [&] { fired.push_back("c@2"); });
    loop.schedule(1.0, true, [&] { fired.push_back("r@" + std::to_string(static_cast<int>(loop.now()))); });
    loop.advance(2.0);
    // The repeating timer's second firing (due at 2) was scheduled after b and c.
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "r@1", "b@2", "c@2", "r@2"}));
    EXPECT_DOUBLE_EQ(loop.now(), 2.0);
}

// The record of firings counts what the loop ran, with how each timer was scheduled; a
// timer's own fire() and posted work are not the loop firing a timer.
TEST(FakeMainLoop, FiringsRecordEachTimerCallTheLoopMade) {
    FakeMainLoop loop;
    loop.schedule(0.5, false, [] {});
    auto repeating = loop.schedule(2.0, true, [] {});
    loop.post([] {});
    repeating->fire();
    loop.advance(5.0);
    const auto& f = loop.firings();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_DOUBLE_EQ(f[0].at, 0.5);
    EXPECT_DOUBLE_EQ(f[0].interval, 0.5);
    EXPECT_FALSE(f[0].repeats);
    for (size_t i : {1u, 2u}) {
        EXPECT_DOUBLE_EQ(f[i].at, 2.0 * static_cast<double>(i));
        EXPECT_DOUBLE_EQ(f[i].interval, 2.0);
        EXPECT_TRUE(f[i].repeats);
    }
    loop.clearFirings();
    repeating->cancel();
    loop.advance(10.0);
    EXPECT_TRUE(loop.firings().empty());
}

TEST(FakeMainLoop, TimerCancelledByAnEarlierTimerNeverFires) {
    FakeMainLoop loop;
    int late = 0;
    auto victim = loop.schedule(5.0, true, [&] { ++late; });
    loop.schedule(5.0 - 1e-3, false, [&] { victim->cancel(); });
    loop.advance(100);
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(victim->isValid());
    EXPECT_EQ(loop.activeTimers(), 0u);
}

TEST(FakeMainLoop, TimerCancelledByATimerDueAtTheSameInstant) {
    FakeMainLoop loop;
    int second = 0;
    std::shared_ptr<Timer> victim;
    loop.schedule(1.0, false, [&] { victim->cancel(); });
    victim = loop.schedule(1.0, false, [&] { ++second; });
    loop.advance(1.0);
    EXPECT_EQ(second, 0);
}

TEST(FakeMainLoop, RepeatingTimerOverTwoHoursFiresOnEveryPeriodWithExactTimes) {
    FakeMainLoop loop;
    std::vector<double> at;
    loop.schedule(40.0, true, [&] { at.push_back(loop.now()); });
    loop.advance(7200.0);
    ASSERT_EQ(at.size(), 180u);
    for (size_t i = 0; i < at.size(); ++i) EXPECT_DOUBLE_EQ(at[i], 40.0 * static_cast<double>(i + 1));
}

// A timer held up by other work of its loop pass: a repeating one keeps its period (so the
// next call comes early, as on the GLib loop), a one-shot made in the late call counts from it.
TEST(FakeMainLoop, DelayedTimerRunsLateAndRepeatingOneKeepsItsPeriod) {
    FakeMainLoop loop;
    std::vector<double> repeating, oneShot;
    loop.schedule(0.2, true, [&] {
        repeating.push_back(loop.now());
        if (repeating.size() == 1) loop.schedule(0.2, false, [&] { oneShot.push_back(loop.now()); });
    });
    loop.delayNextTimer(0.05);
    loop.advance(0.5);
    ASSERT_EQ(repeating.size(), 2u);
    EXPECT_NEAR(repeating[0], 0.25, 1e-9);
    EXPECT_NEAR(repeating[1], 0.4, 1e-9);
    ASSERT_EQ(oneShot.size(), 1u);
    EXPECT_NEAR(oneShot[0], 0.45, 1e-9);
    EXPECT_NEAR(loop.now(), 0.5, 1e-9);
    // A delay that reaches past the advanced span leaves the clock where the callback ran.
    loop.delayNextTimer(0.3);
    loop.advance(0.1);
    EXPECT_NEAR(repeating.back(), 0.9, 1e-9);
    EXPECT_NEAR(loop.now(), 0.9, 1e-9);
}

TEST(FakeMainLoop, AdvancingInSmallStepsEqualsOneBigStep) {
    FakeMainLoop a, b;
    int na = 0, nb = 0;
    a.schedule(0.1, true, [&] { ++na; });
    b.schedule(0.1, true, [&] { ++nb; });
    for (int i = 0; i < 70; ++i) a.advance(0.05);
    b.advance(3.5);
    EXPECT_EQ(na, 35);
    EXPECT_EQ(nb, 35);
}

TEST(FakeMainLoop, TimersScheduledFromTimersFireInTheSameAdvance) {
    FakeMainLoop loop;
    std::vector<double> at;
    loop.schedule(0.5, false, [&] {
        at.push_back(loop.now());
        loop.schedule(0.1, false, [&] { at.push_back(loop.now()); });
    });
    loop.advance(1.0);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_DOUBLE_EQ(at[0], 0.5);
    EXPECT_DOUBLE_EQ(at[1], 0.6);
}

TEST(FakeMainLoop, FireRunsAtOnceAndOneShotIsThenInvalid) {
    FakeMainLoop loop;
    int n = 0;
    auto repeating = loop.schedule(2.0, true, [&] { ++n; });
    repeating->fire();
    EXPECT_EQ(n, 1);
    loop.advance(2.0);  // schedule kept
    EXPECT_EQ(n, 2);
    auto once = loop.schedule(1.0, false, [&] { n += 10; });
    once->fire();
    EXPECT_FALSE(once->isValid());
    loop.advance(5.0);
    EXPECT_EQ(n, 12 + 2);  // the repeating one fired twice more, the one-shot not again
}

TEST(FakeMainLoop, DroppedTimerStillFires) {
    FakeMainLoop loop;
    int n = 0;
    loop.schedule(1.0, false, [&] { ++n; });  // result dropped
    loop.advance(1.0);
    EXPECT_EQ(n, 1);
}

TEST(FakeMainLoop, RepeatingTimerCancellingItselfStops) {
    FakeMainLoop loop;
    int n = 0;
    std::shared_ptr<Timer> t;
    t = loop.schedule(1.0, true, [&] {
        if (++n == 3) t->cancel();
    });
    loop.advance(10);
    EXPECT_EQ(n, 3);
}

TEST(FakeMainLoopThreads, PostFromAnotherThreadRunsOnTheMainThreadInOrder) {
    FakeMainLoop loop;
    std::vector<int> seen;
    std::atomic<int> offMain{0};
    std::thread worker([&] {
        EXPECT_FALSE(loop.isMainThread());
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                if (!loop.isMainThread()) ++offMain;
                seen.push_back(i);
            });
    });
    worker.join();
    EXPECT_TRUE(seen.empty());  // nothing runs before the loop turns
    EXPECT_EQ(loop.runPending(), 100);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(offMain.load(), 0);
}

TEST(FakeMainLoop, PostedWorkRunsBetweenTimersDuringAdvance) {
    FakeMainLoop loop;
    std::vector<std::string> order;
    loop.schedule(1.0, false, [&] {
        order.push_back("t1");
        loop.post([&] { order.push_back("posted"); });
    });
    loop.schedule(2.0, false, [&] { order.push_back("t2"); });
    loop.advance(3.0);
    EXPECT_EQ(order, (std::vector<std::string>{"t1", "posted", "t2"}));
}

}  // namespace
}  // namespace mc::test

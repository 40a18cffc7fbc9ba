#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_log.h"
#include "platform/log.h"

namespace mc {
namespace {

TEST(Log, LinesReachTheInstalledSinkWholeAndTheSinkBeforeItComesBack) {
    CapturingLog outer;
    {
        CapturingLog inner;
        std::string longReason(5000, 'x');
        log::warning("write to the mouse failed: %s (%d)", longReason.c_str(), 5);
        log::debug("redial in %.1f s", 3.0);
        ASSERT_EQ(inner.lines().size(), 2u);
        EXPECT_EQ(inner.lines()[0].first, log::Level::Warning);
        EXPECT_EQ(inner.lines()[0].second, "write to the mouse failed: " + longReason + " (5)");
        EXPECT_EQ(inner.lines()[1].first, log::Level::Debug);
        EXPECT_EQ(inner.lines()[1].second, "redial in 3.0 s");
    }
    log::message("after");
    EXPECT_EQ(outer.lines().size(), 1u);
    EXPECT_EQ(outer.count(log::Level::Message, "after"), 1u);
}

TEST(LogThreads, OnceLetsOneOfManyRepeatsThroughUntilReset) {
    CapturingLog captured;
    log::Once once;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (once.first()) log::warning("speech service unreachable");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(captured.warnings("unreachable"), 1u);
    once.reset();
    if (once.first()) log::warning("speech service unreachable");
    EXPECT_EQ(captured.warnings("unreachable"), 2u);
}

}  // namespace
}  // namespace mc

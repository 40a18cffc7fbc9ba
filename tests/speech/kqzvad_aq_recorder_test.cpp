/*
 * Drives the shared KQZVADAQRecorder against a fake audio system and checks what its delegate
 * receives: buffers of sound while it records, and a finish report when it is stopped or cannot
 * start. A test calls start(), takes the capture that the fake system made for it and pushes sound
 * in with deliver(), whose result says whether the stream still took the buffer. The recorder is
 * one object shared by all the tests, so each test first installs its own platform and delegate.
 * The KQZVADAQRecorderThreads tests add a second thread, where stop() must neither deadlock nor
 * wait for a delivery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_audio.h"
#include "fake_platform.h"
#include "speech/KQZVADAQRecorder.h"

namespace mc::test {
namespace {

// Records what the recorder reports, with the thread each call came on. The mutex guards both
// lists because buffers and finishes can come from different threads; the tests read the lists
// without it only when no other thread is delivering.
class SinkRecorder : public KQZAQRecorderDelegate {
public:
    struct Buffer {
        KQZVADAQRecorder* recorder;
        std::vector<uint8_t> bytes;
        int32_t status;
        std::thread::id thread;
    };
    struct Finish {
        KQZVADAQRecorder* recorder;
        std::optional<RecorderError> error;
        std::thread::id thread;
    };
    std::function<void(KQZVADAQRecorder*)> onBuffer;  // runs inside the delivery

    void kqzAQRecorder(KQZVADAQRecorder* recorder, const uint8_t* bytes, int64_t length, int32_t status) override {
        {
            std::lock_guard lock(mutex);
            buffers.push_back({recorder, std::vector<uint8_t>(bytes, bytes + length), status, std::this_thread::get_id()});
        }
        // Called after the lock is released: a callback that calls stop() gets kqzAQRecorderFinish
        // on this same thread, and locking the non-recursive mutex a second time there would
        // deadlock.
        if (onBuffer) onBuffer(recorder);
    }
    void kqzAQRecorderFinish(KQZVADAQRecorder* recorder, const std::optional<RecorderError>& error) override {
        std::lock_guard lock(mutex);
        finishes.push_back({recorder, error, std::this_thread::get_id()});
    }
    size_t bufferCount() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
    std::mutex mutex;
    std::vector<Buffer> buffers;
    std::vector<Finish> finishes;
};

// Fills a buffer with bytes counting up from the seed and wrapping after 255, so pattern(1) is 1,
// 2, ... 255, 0, 1. Two different seeds differ at every position, which shows up swapped or mixed
// buffers.
std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> b(KQZVADAQRecorder::kBufferBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// The error a start without an input reports, as the caller sees it.
void expectStartError(const std::optional<RecorderError>& error) {
    // A failed ASSERT leaves this helper but not the calling test; it keeps the lines below from
    // reading an empty optional.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "KQZ AQ Recorder");
    EXPECT_EQ(error->code, -1);
    EXPECT_EQ(error->localizedDescription, "录音初始化错误");
}

// Members are destroyed in reverse order, so audio outlives fp, whose platform points to it. The
// recorder gets a weak reference to the sink, so the shared recorder does not keep the sink alive
// after the test.
struct RecorderFixture {
    FakeAudioSystem audio;
    FakePlatform fp;
    std::shared_ptr<SinkRecorder> sink = std::make_shared<SinkRecorder>();
    RecorderFixture() {
        fp.platform.audio = &audio;
        fp.install();
        KQZVADAQRecorder::shared().setDelegate(std::weak_ptr<KQZAQRecorderDelegate>(sink));
    }
    KQZVADAQRecorder& recorder() { return KQZVADAQRecorder::shared(); }
};

TEST(KQZVADAQRecorder, RecordsSixteenKilohertzMonoInKilobyteBuffersUntilStopped) {
    RecorderFixture f;
    f.recorder().start();
    ASSERT_EQ(f.audio.captures().size(), 1u);
    auto capture = f.audio.captures()[0];
    EXPECT_EQ(capture->format.sampleRate, 16000);
    EXPECT_EQ(capture->format.channels, 1);
    EXPECT_EQ(capture->bufferBytes, 1024u);
    EXPECT_TRUE(capture->running());
    EXPECT_EQ(f.recorder().aqc().run, 1);
    EXPECT_TRUE(f.sink->finishes.empty());

    ASSERT_TRUE(capture->deliver(pattern(1)));
    ASSERT_TRUE(capture->deliver(pattern(2)));
    ASSERT_EQ(f.sink->buffers.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto& b = f.sink->buffers[static_cast<size_t>(i)];
        EXPECT_EQ(b.recorder, &f.recorder());
        EXPECT_EQ(b.status, 1);
        EXPECT_EQ(b.bytes, pattern(static_cast<uint8_t>(i + 1)));
    }

    f.recorder().stop();
    EXPECT_FALSE(capture->running());
    EXPECT_EQ(f.recorder().aqc().run, 0);
    EXPECT_TRUE(f.recorder().aqc().queue) << "the stopped stream stays until the next start";
    EXPECT_FALSE(capture->deliver(pattern(3)));
    EXPECT_EQ(f.sink->buffers.size(), 2u);
    ASSERT_EQ(f.sink->finishes.size(), 1u);
    // A finish without an error is how the delegate tells an ordinary stop from a failed start.
    EXPECT_FALSE(f.sink->finishes[0].error.has_value());
}

TEST(KQZVADAQRecorder, SettingTheQueueStatePausesAndResumesTheHandOver) {
    RecorderFixture f;
    f.recorder().start();
    auto capture = f.audio.captures().at(0);

    // This is a copy, so edits take effect only through setAqc, which takes over run and recPtr
    // and keeps the recorder's own queue and format.
    KQZAQCallbackStruct state = f.recorder().aqc();
    state.run = 0;
    state.recPtr = 7;
    state.queue = false;  // the stream is the recorder's own: not replaced
    state.mDataFormat = AudioFormat{8000, 2};
    f.recorder().setAqc(state);
    EXPECT_EQ(f.recorder().aqc().run, 0);
    EXPECT_EQ(f.recorder().aqc().recPtr, 7);
    EXPECT_TRUE(f.recorder().aqc().queue);
    EXPECT_EQ(f.recorder().aqc().mDataFormat.sampleRate, 16000);
    // The stream itself keeps running and accepts the buffer, but the buffer is dropped rather
    // than held back: after run returns to 1 the sink gets pattern(2) alone.
    EXPECT_TRUE(capture->deliver(pattern(1)));
    EXPECT_EQ(f.sink->bufferCount(), 0u) << "no buffer is handed on while run is 0";

    state.run = 1;
    f.recorder().setAqc(state);
    EXPECT_TRUE(capture->deliver(pattern(2)));
    ASSERT_EQ(f.sink->bufferCount(), 1u);
    EXPECT_EQ(f.sink->buffers[0].bytes, pattern(2));

    // Starting over a live recording replaces its stream without a finish report, so the sink's
    // list is still empty below.
    f.recorder().start();
    EXPECT_EQ(f.recorder().aqc().recPtr, 0) << "every start sets recPtr to 0";
    EXPECT_TRUE(f.sink->finishes.empty()) << "setting the state reports nothing";
}

TEST(KQZVADAQRecorder, StopWithoutRecordingStillReportsTheEnd) {
    RecorderFixture f;
    f.recorder().stop();
    f.recorder().stop();
    // Each stop() reports, even when nothing is recording, so two calls give two finishes.
    ASSERT_EQ(f.sink->finishes.size(), 2u);
    for (const auto& fin : f.sink->finishes) {
        EXPECT_EQ(fin.recorder, &f.recorder());
        EXPECT_FALSE(fin.error.has_value());
    }
    EXPECT_TRUE(f.audio.captures().empty());
}

TEST(KQZVADAQRecorder, ASecondStartLeavesOneStream) {
    RecorderFixture f;
    f.recorder().start();
    f.recorder().start();
    const auto captures = f.audio.captures();
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_TRUE(captures[0]->released) << "the first stream is gone";
    EXPECT_TRUE(captures[1]->running());
    EXPECT_EQ(f.audio.runningCaptures(), 1);
    EXPECT_FALSE(captures[0]->deliver(pattern(1)));
    EXPECT_TRUE(captures[1]->deliver(pattern(2)));
    ASSERT_EQ(f.sink->buffers.size(), 1u);
    EXPECT_EQ(f.sink->buffers[0].bytes, pattern(2));

    // Stopped, then started again: the stopped stream goes too.
    f.recorder().stop();
    f.recorder().start();
    EXPECT_TRUE(captures[1]->released);
    EXPECT_EQ(f.audio.runningCaptures(), 1);
}

TEST(KQZVADAQRecorder, StartWithoutInputReportsTheStartErrorAndDeliversNothing) {
    struct Case {
        const char* name;
        bool hasAudio;
    };
    for (const Case c : {Case{"input cannot be opened", true}, Case{"no audio system", false}}) {
        SCOPED_TRACE(c.name);
        // Set up by hand instead of with RecorderFixture, because one case needs a null audio
        // pointer before install().
        FakeAudioSystem audio;
        audio.failCapture = true;
        FakePlatform fp;
        fp.platform.audio = c.hasAudio ? &audio : nullptr;
        fp.install();
        auto sink = std::make_shared<SinkRecorder>();
        KQZVADAQRecorder::shared().setDelegate(std::weak_ptr<KQZAQRecorderDelegate>(sink));
        KQZVADAQRecorder::shared().start();
        ASSERT_EQ(sink->finishes.size(), 1u);
        expectStartError(sink->finishes[0].error);
        // The error is reported from inside start(), on the caller's thread, so it is already
        // there when start() returns.
        EXPECT_EQ(sink->finishes[0].thread, std::this_thread::get_id());
        EXPECT_FALSE(KQZVADAQRecorder::shared().aqc().queue);
        EXPECT_EQ(KQZVADAQRecorder::shared().aqc().run, 0);
        EXPECT_TRUE(audio.captures().empty());
        EXPECT_TRUE(sink->buffers.empty());
    }
}

TEST(KQZVADAQRecorder, FailedStartAfterARecordingLeavesNoStream) {
    RecorderFixture f;
    f.recorder().start();
    auto first = f.audio.captures()[0];
    f.audio.failCapture = true;
    f.recorder().start();
    // The old stream is let go even though no new one can be opened. The one finish is the start
    // error; the cut-off recording gets none of its own.
    EXPECT_TRUE(first->released);
    EXPECT_EQ(f.audio.runningCaptures(), 0);
    ASSERT_EQ(f.sink->finishes.size(), 1u);
    expectStartError(f.sink->finishes[0].error);
}

TEST(KQZVADAQRecorder, DelegateThatHasGoneIsSkipped) {
    RecorderFixture f;
    f.recorder().start();
    auto capture = f.audio.captures()[0];
    f.sink.reset();  // the only owner lets go
    EXPECT_TRUE(capture->deliver(pattern(1)));
    f.recorder().stop();
    EXPECT_EQ(f.recorder().delegate(), nullptr);

    SinkRecorder plain;
    // This overload takes a plain pointer to an object on the stack, so the delegate is set to
    // null before the test ends and the object goes away.
    f.recorder().setDelegate(&plain);
    EXPECT_EQ(f.recorder().delegate(), &plain);
    f.recorder().stop();
    EXPECT_EQ(plain.finishes.size(), 1u);
    f.recorder().setDelegate(nullptr);
    f.recorder().stop();
    EXPECT_EQ(plain.finishes.size(), 1u);
}

TEST(KQZVADAQRecorderThreads, StopFromInsideTheDeliveryOnTheCaptureThread) {
    RecorderFixture f;
    f.sink->onBuffer = [](KQZVADAQRecorder* r) { r->stop(); };
    f.recorder().start();
    auto capture = f.audio.captures()[0];
    std::thread::id captureThread;
    auto done = std::async(std::launch::async, [&] {
        captureThread = std::this_thread::get_id();
        capture->deliver(pattern(1));
        return capture->deliver(pattern(2));
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
    EXPECT_FALSE(done.get()) << "no buffer after the stop";
    ASSERT_EQ(f.sink->buffers.size(), 1u);
    ASSERT_EQ(f.sink->finishes.size(), 1u);
    // stop() reports the finish itself, on the thread that called it, which here is the capture
    // thread in the middle of a delivery.
    EXPECT_EQ(f.sink->finishes[0].thread, captureThread);
    EXPECT_FALSE(f.sink->finishes[0].error.has_value());
}

TEST(KQZVADAQRecorderThreads, StopDoesNotWaitForADeliveryInProgress) {
    RecorderFixture f;
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    f.sink->onBuffer = [&](KQZVADAQRecorder*) {
        inside.set_value();
        released.wait();
    };
    f.recorder().start();
    auto capture = f.audio.captures()[0];
    std::thread delivery([&] { capture->deliver(pattern(1)); });
    // Waits until the delivery is inside the sink, so that the stop below really overlaps it.
    inside.get_future().wait();
    // The delivery is blocked inside the sink; stop must return all the same.
    auto stopped = std::async(std::launch::async, [&] { f.recorder().stop(); });
    const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Comes before the join and the checks: the delivery thread cannot end until it is released,
    // even if stop() did not return in time.
    release.set_value();
    delivery.join();
    EXPECT_TRUE(returned) << "stop waited for the delivery";
    EXPECT_FALSE(capture->running());
}

TEST(KQZVADAQRecorderThreads, StartsAndStopsWhileBuffersArrive) {
    RecorderFixture f;
    std::atomic<bool> quit{false};
    f.recorder().start();
    std::thread producer([&] {
        while (!quit) {
            // Goes through the captures made so far, released ones included, so buffers keep
            // arriving at streams that are being replaced.
            for (auto& c : f.audio.captures()) c->deliver(pattern(9));
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        f.recorder().start();
        // Stops after rounds 0, 3, ... 198, so some starts replace a live stream and others follow
        // a stop. Round 199 does not stop, which is why one capture may still be running at the
        // end.
        if (i % 3 == 0) f.recorder().stop();
    }
    quit = true;
    producer.join();
    EXPECT_LE(f.audio.runningCaptures(), 1);
    std::lock_guard lock(f.sink->mutex);
    for (const auto& b : f.sink->buffers) ASSERT_EQ(b.bytes, pattern(9));
}

}  // namespace
}  // namespace mc::test

// The recorder and the playback seam against a real PulseAudio server that each test starts on
// its own: a private socket in a temporary directory, a pipe source fed with a known tone as the
// default input, a null sink as the default output.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_log.h"
#include "fake_platform.h"
#include "platform/linux/pulse_audio.h"
#include "pulse_server.h"
#include "speech/AdpcmTools.h"
#include "speech/KQZVADAQRecorder.h"
#include "speech/WZQAudioStreamPlayer.h"

namespace mc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Sink : public KQZAQRecorderDelegate {
public:
    std::function<void(KQZVADAQRecorder*, size_t)> onBuffer;
    void kqzAQRecorder(KQZVADAQRecorder* r, const uint8_t* bytes, int64_t length, int32_t status) override {
        size_t n;
        {
            std::lock_guard lock(mutex);
            buffers.emplace_back(bytes, bytes + length);
            statuses.push_back(status);
            threads.push_back(std::this_thread::get_id());
            n = buffers.size();
        }
        if (onBuffer) onBuffer(r, n);
    }
    void kqzAQRecorderFinish(KQZVADAQRecorder*, const std::optional<RecorderError>& error) override {
        std::lock_guard lock(mutex);
        finishes.push_back(error);
        finishThreads.push_back(std::this_thread::get_id());
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<int32_t> statuses;
    std::vector<std::thread::id> threads;
    std::vector<std::optional<RecorderError>> finishes;
    std::vector<std::thread::id> finishThreads;
};

// The samples of a buffer continue the tone from some phase.
bool isTone(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    for (int phase = 0; phase < kTonePeriod; ++phase) {
        bool all = true;
        for (size_t k = 0; k < s.size() && all; ++k) all = s[k] == toneSample(phase + static_cast<int64_t>(k));
        if (all) return true;
    }
    return false;
}

constexpr const char* kApp = "mousecompanion-test";

// What a caller may take for "at once": far less than one 32 ms buffer of the input on an idle
// machine, with room for a busy one.
constexpr auto kAtOnce = 100ms;

struct Fixture {
    PulseServer server;
    PulseAudioSystem audio{kApp};
    FakePlatform fp;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    bool sourceSuspended = false;
    Fixture() {
        fp.platform.audio = &audio;
        fp.install();
        KQZVADAQRecorder::shared().setDelegate(std::weak_ptr<KQZAQRecorderDelegate>(sink));
    }
    // A recording still waiting on a suspended source must not keep the teardown waiting.
    ~Fixture() {
        if (sourceSuspended) server.suspendSource(false);
    }
    KQZVADAQRecorder& recorder() { return KQZVADAQRecorder::shared(); }
    void suspendSource(bool suspend) {
        ASSERT_TRUE(server.suspendSource(suspend));
        sourceSuspended = suspend;
    }
    // True once no buffer has arrived for `calm`.
    bool inputQuiet(std::chrono::milliseconds calm = 150ms) {
        size_t seen = sink->count();
        auto since = std::chrono::steady_clock::now();
        return waitFor([&] {
            const size_t n = sink->count();
            const auto now = std::chrono::steady_clock::now();
            if (n != seen) {
                seen = n;
                since = now;
            }
            return now - since >= calm;
        });
    }
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Runs the recorder's start() on a thread of its own and returns how long it took. A start still
// blocked after `limit` fails the test; `unblock` then lets it return.
std::chrono::milliseconds timedStart(KQZVADAQRecorder& recorder, std::chrono::milliseconds limit,
                                     const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    std::chrono::milliseconds took{};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread starter([&] {
        recorder.start();
        took = since(t0);
        done = true;
    });
    if (!waitFor([&] { return done.load(); }, limit)) {
        ADD_FAILURE() << "start() still blocked after " << limit.count() << " ms";
        unblock();
    }
    starter.join();
    return took;
}

// The threads of this process.
size_t threadCount() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

std::vector<uint8_t> toneBytes(size_t bytes, int64_t from = 0) {
    std::vector<uint8_t> out(bytes);
    for (size_t k = 0; k + 1 < bytes; k += 2) {
        const auto u = static_cast<uint16_t>(toneSample(from + static_cast<int64_t>(k / 2)));
        out[k] = static_cast<uint8_t>(u & 0xFF);
        out[k + 1] = static_cast<uint8_t>(u >> 8);
    }
    return out;
}

// Listens to what the default output plays (the null sink's monitor), through a connection of
// its own, and counts the time that is not silence.
class OutputListener {
public:
    OutputListener() {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        int error = 0;
        simple_ = pa_simple_new(nullptr, "listener", PA_STREAM_RECORD, "out.monitor", "listen", &spec, nullptr,
                                nullptr, &error);
        if (simple_) thread_ = std::thread([this] { run(); });
    }
    ~OutputListener() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (simple_) pa_simple_free(simple_);
    }
    bool ready() const { return simple_ != nullptr; }
    std::chrono::milliseconds heard() const { return std::chrono::milliseconds(loudSamples_ / 16); }

private:
    void run() {
        std::vector<int16_t> buffer(160);
        int error = 0;
        while (!quit_ && pa_simple_read(simple_, buffer.data(), buffer.size() * 2, &error) >= 0)
            for (const int16_t s : buffer) loudSamples_ += std::abs(s) > 2000;
    }
    pa_simple* simple_ = nullptr;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<int64_t> loudSamples_{0};
};

TEST(PulseRecorder, DeliversKilobyteBuffersOfTheInputUntilStopped) {
    Fixture f;
    ASSERT_TRUE(f.server.ready());
    f.server.startTone();
    const auto t0 = std::chrono::steady_clock::now();
    f.recorder().start();
    ASSERT_TRUE(waitFor([&] { return f.sink->count() >= 10; })) << "buffers: " << f.sink->count();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    f.recorder().stop();
    const size_t atStop = f.sink->count();
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(f.sink->mutex);
        EXPECT_LE(f.sink->buffers.size(), atStop + 1) << "buffers kept coming after stop";
        // Real time: ten buffers of 32 ms cannot come much faster than 0.3 s.
        EXPECT_GE(elapsed, 250ms);
        size_t toneBuffers = 0;
        for (size_t i = 0; i < f.sink->buffers.size(); ++i) {
            EXPECT_EQ(f.sink->buffers[i].size(), 1024u);
            EXPECT_EQ(f.sink->statuses[i], 1);
            EXPECT_NE(f.sink->threads[i], std::this_thread::get_id());
            toneBuffers += isTone(f.sink->buffers[i]);
        }
        // The very first buffer may hold silence from before the tone reached the source.
        EXPECT_GE(toneBuffers + 2, f.sink->buffers.size());
        EXPECT_GE(toneBuffers, 8u);
        ASSERT_EQ(f.sink->finishes.size(), 1u);
        EXPECT_FALSE(f.sink->finishes[0].has_value());
    }
}

TEST(PulseRecorder, StopFromInsideTheDeliveryEndsTheRecording) {
    Fixture f;
    ASSERT_TRUE(f.server.ready());
    f.server.startTone();
    f.sink->onBuffer = [](KQZVADAQRecorder* r, size_t n) {
        if (n == 3) r->stop();
    };
    f.recorder().start();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(f.sink->mutex);
        return !f.sink->finishes.empty();
    }));
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(f.sink->mutex);
        EXPECT_EQ(f.sink->buffers.size(), 3u);
        EXPECT_EQ(f.sink->finishThreads[0], f.sink->threads[2]) << "reported on the capture thread";
    }
    // And the recorder records again.
    f.sink->onBuffer = nullptr;
    f.recorder().start();
    EXPECT_TRUE(waitFor([&] { return f.sink->count() >= 6; }));
    f.recorder().stop();
}

// stop() does not wait for a delivery under way; releaseStream() returns only once it has
// returned, so that the delegate may go after it.
TEST(PulseRecorder, ReleasingTheStreamWaitsForADeliveryUnderWay) {
    Fixture f;
    ASSERT_TRUE(f.server.ready());
    f.server.startTone();
    std::atomic<bool> inside{false};
    f.sink->onBuffer = [&](KQZVADAQRecorder*, size_t n) {
        if (n != 2) return;
        inside = true;
        std::this_thread::sleep_for(400ms);
        inside = false;
    };
    f.recorder().start();
    ASSERT_TRUE(waitFor([&] { return inside.load(); })) << "buffers: " << f.sink->count();
    f.recorder().stop();
    EXPECT_TRUE(inside) << "stop() waited for the delivery";
    f.recorder().releaseStream();
    EXPECT_FALSE(inside) << "the delivery was still under way after the stream was released";
    EXPECT_EQ(f.sink->count(), 2u);
    // And the recorder records again.
    f.sink->onBuffer = nullptr;
    f.recorder().start();
    EXPECT_TRUE(waitFor([&] { return f.sink->count() >= 4; }));
    f.recorder().stop();
}

TEST(PulseRecorder, TwoStartsLeaveOneStreamOnTheServer) {
    Fixture f;
    ASSERT_TRUE(f.server.ready());
    f.server.startTone();
    f.recorder().start();
    f.recorder().start();
    ASSERT_TRUE(waitFor([&] { return f.sink->count() >= 3; }));
    EXPECT_EQ(f.server.sourceOutputs(), 1);
    f.recorder().stop();
    f.recorder().start();
    ASSERT_TRUE(waitFor([&] { return f.server.sourceOutputs() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.server.sourceOutputs(), 1);
}

// Stopping the recorder lets go of the microphone at once, whether or not the input delivers:
// stop() returns without waiting for the input, the server's source output of the application
// (what a desktop's microphone-in-use indicator shows) is gone within 0.5 s, whether stop() came
// from another thread or from inside a buffer delivery, and the next start() waits neither for
// the old stream nor for the input. After the server has gone away, stop() is as quick and the
// next start() reports the start error.
TEST(PulseRecorder, StopReleasesTheRecordStreamAtOnce) {
    enum class Trouble { none, sourceSuspended, serverGone };
    struct Case {
        const char* name;
        bool fromDelivery;
        Trouble trouble;
    };
    for (const Case c : {Case{"stop on the main thread", false, Trouble::none},
                         Case{"stop inside a delivery", true, Trouble::none},
                         Case{"stop while the source is suspended", false, Trouble::sourceSuspended},
                         Case{"stop after the server went away", false, Trouble::serverGone}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.server.ready());
        f.server.startTone();
        std::atomic<int64_t> stoppedAtNs{0};
        std::atomic<int64_t> stopTookNs{-1};
        auto nowNs = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        auto timedStop = [&](KQZVADAQRecorder& r) {
            stoppedAtNs = nowNs();
            r.stop();
            stopTookNs = nowNs() - stoppedAtNs;
        };
        if (c.fromDelivery) {
            f.sink->onBuffer = [&](KQZVADAQRecorder* r, size_t n) {
                if (n == 5) timedStop(*r);
            };
        }
        f.recorder().start();
        ASSERT_TRUE(waitFor([&] { return f.sink->count() >= (c.fromDelivery ? 5u : 3u); }));
        if (!c.fromDelivery) {
            ASSERT_EQ(f.server.sourceOutputsOf(kApp), 1);
            if (c.trouble == Trouble::sourceSuspended) f.suspendSource(true);
            if (c.trouble == Trouble::serverGone) f.server.crash();
            if (c.trouble != Trouble::none) {
                ASSERT_TRUE(f.inputQuiet()) << "the input still delivers";
            }
            timedStop(f.recorder());
        }
        ASSERT_TRUE(waitFor([&] { return stopTookNs.load() >= 0; }));
        const double stopTookMs = static_cast<double>(stopTookNs.load()) / 1e6;
        std::printf("%s: stop() took %.3f ms\n", c.name, stopTookMs);
        EXPECT_LT(stopTookMs, static_cast<double>(kAtOnce.count())) << "stop() waited";
        if (c.trouble != Trouble::serverGone) {
            const bool released = waitFor([&] { return f.server.sourceOutputsOf(kApp) == 0; }, 2000ms);
            const double releasedAfterMs = static_cast<double>(nowNs() - stoppedAtNs.load()) / 1e6;
            EXPECT_TRUE(released) << "the record stream stayed on the server";
            if (released) {
                std::printf("%s: no source output %.0f ms after stop()\n", c.name, releasedAfterMs);
                EXPECT_LT(releasedAfterMs, 500.0);
            }
        }
        {
            std::lock_guard lock(f.sink->mutex);
            ASSERT_EQ(f.sink->finishes.size(), 1u);
            EXPECT_FALSE(f.sink->finishes[0].has_value());
        }
        // The next dictation.
        f.sink->onBuffer = nullptr;
        const size_t before = f.sink->count();
        const auto took = timedStart(f.recorder(), 1000ms, [&] { f.suspendSource(false); });
        std::printf("%s: the next start() took %lld ms\n", c.name, static_cast<long long>(took.count()));
        if (c.trouble == Trouble::serverGone) {
            std::this_thread::sleep_for(200ms);
            std::lock_guard lock(f.sink->mutex);
            ASSERT_EQ(f.sink->finishes.size(), 2u);
            EXPECT_EQ(f.sink->finishes[1],
                      (std::optional<RecorderError>(RecorderError{"KQZ AQ Recorder", -1, "录音初始化错误"})));
            EXPECT_EQ(f.sink->buffers.size(), before);
            continue;
        }
        if (f.sourceSuspended) f.suspendSource(false);
        EXPECT_TRUE(waitFor([&] { return f.sink->count() >= before + 3; })) << "records no more";
        EXPECT_EQ(f.server.sourceOutputsOf(kApp), 1);
        f.recorder().stop();
    }
}

// A start that cannot reach a server, none being there or one that does not answer, reports the
// start error within a short time and delivers nothing.
TEST(PulseRecorder, NoServerReportsTheStartErrorAndDeliversNothing) {
    struct Case {
        const char* name;
        bool serverThere;
    };
    for (const Case c : {Case{"no server", false}, Case{"a server that does not answer", true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.server.ready());
        if (c.serverThere) {
            f.server.startTone();
            f.server.freeze(true);
        } else {
            setenv("PULSE_SERVER", "unix:/nonexistent/mc-no-server", 1);
        }
        const auto took = timedStart(f.recorder(), 3000ms, [&] { f.server.freeze(false); });
        std::printf("%s: start() took %lld ms\n", c.name, static_cast<long long>(took.count()));
        f.server.freeze(false);
        {
            std::lock_guard lock(f.sink->mutex);
            ASSERT_EQ(f.sink->finishes.size(), 1u);
            EXPECT_EQ(f.sink->finishes[0],
                      (std::optional<RecorderError>(RecorderError{"KQZ AQ Recorder", -1, "录音初始化错误"})));
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(f.sink->count(), 0u);
        if (c.serverThere) {
            EXPECT_EQ(f.server.sourceOutputsOf(kApp), 0);
        }
    }
}

// A microphone that fails leaves one warning with PulseAudio's reason: one that cannot be opened,
// and one that stops while it records (the server drops its clients, or is gone), however many
// parts of the connection report the failure.
TEST(PulseRecorder, MicrophoneThatFailsLeavesOneWarningWithTheReason) {
    enum class Trouble { noServer, clientsDropped, serverGone };
    struct Case {
        const char* name;
        Trouble trouble;
        const char* line;
    };
    for (const Case c : {Case{"no server", Trouble::noServer, "the microphone cannot be opened: Connection refused"},
                         Case{"the server drops its clients", Trouble::clientsDropped,
                              "the microphone stopped: Connection terminated"},
                         Case{"the server gone", Trouble::serverGone,
                              "the microphone stopped: Connection terminated"}}) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        Fixture f;
        ASSERT_TRUE(f.server.ready());
        f.server.startTone();
        if (c.trouble == Trouble::noServer) {
            setenv("PULSE_SERVER", "unix:/nonexistent/mc-no-server", 1);
            f.recorder().start();
        } else {
            f.recorder().start();
            ASSERT_TRUE(waitFor([&] { return f.sink->count() >= 3; }));
            EXPECT_TRUE(log.lines().empty()) << log.lines()[0].second;
            if (c.trouble == Trouble::clientsDropped) f.server.dropClients();
            if (c.trouble == Trouble::serverGone) f.server.crash();
            ASSERT_TRUE(f.inputQuiet()) << "the input still delivers";
        }
        EXPECT_TRUE(waitFor([&] { return !log.lines().empty(); }, 2000ms));
        std::this_thread::sleep_for(100ms);  // a second report of the same failure would come now
        f.recorder().stop();
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], std::make_pair(log::Level::Warning, std::string(c.line)));
    }
}

// A capture stream released by its owner from inside its own delivery ends by itself once the
// delivery has returned: nothing is delivered after it, the server lets go of the record stream
// and the stream's threads are gone.
TEST(PulseCapture, ReleasedInsideItsOwnDeliveryEndsByItself) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    server.startTone();
    PulseAudioSystem audio(kApp);
    const size_t threads = threadCount();
    std::mutex mutex;
    std::unique_ptr<AudioCaptureStream> stream;
    std::atomic<int> deliveries{0};
    {
        std::lock_guard lock(mutex);
        stream = audio.openCapture(
            AudioFormat{16000, 1}, 1024,
            [&](const uint8_t*, size_t) {
                ++deliveries;
                std::unique_ptr<AudioCaptureStream> released;
                {
                    std::lock_guard l(mutex);
                    released = std::move(stream);
                }
            },
            nullptr);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->start());
    }
    ASSERT_TRUE(waitFor([&] { return deliveries.load() > 0; }));
    EXPECT_TRUE(waitFor([&] { return server.sourceOutputsOf(kApp) == 0; }, 2000ms)) << "the record stream stayed";
    EXPECT_TRUE(waitFor([&] { return threadCount() == threads; }, 2000ms))
        << threadCount() - threads << " threads of the stream left";
    EXPECT_EQ(deliveries.load(), 1);
}

// A playback stream on a server of its own that notes the tags of the buffers handed back.
struct PlaybackFixture {
    PulseServer server;
    PulseAudioSystem audio{kApp};
    std::mutex mutex;
    std::vector<int> played;
    std::unique_ptr<AudioPlaybackStream> stream = audio.openPlayback(
        AudioFormat{16000, 1},
        [this](int tag) {
            std::lock_guard lock(mutex);
            played.push_back(tag);
        },
        nullptr);
};

TEST(PulsePlayback, PlaysQueuedBuffersInOrderAtTheirOwnPace) {
    PlaybackFixture f;
    ASSERT_TRUE(f.server.ready());
    ASSERT_TRUE(f.stream);
    for (int k = 0; k < 4; ++k) f.stream->enqueue(k, std::vector<uint8_t>(16000, 0));  // 0.5 s each
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(f.mutex);
        EXPECT_TRUE(f.played.empty()) << "nothing plays before start";
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.stream->start());
    f.stream->drain();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.played, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GE(elapsed, 1800ms) << "2 s of audio played out too fast";
}

// A buffer without a whole frame in it, empty or with a partial frame at its end loses at most
// itself (its partial frame): every buffer comes back in its turn and the stream plays on.
TEST(PulsePlayback, BuffersWithoutWholeFramesComeBackInTheirTurn) {
    PlaybackFixture f;
    ASSERT_TRUE(f.server.ready());
    ASSERT_TRUE(f.stream);
    const std::vector<size_t> sizes = {5, 0, 1, 6400, 3, 0, 3200};  // bytes; 2 bytes a frame
    for (size_t k = 0; k < sizes.size(); ++k) f.stream->enqueue(static_cast<int>(k), toneBytes(sizes[k]));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.stream->start());
    f.stream->drain();
    const auto took = since(t0);
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.played, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_GE(took, 250ms) << "0.3 s of audio played out too fast";
}

// A background playback ends, whatever the length of its data, also when the server goes away
// while it plays: the threads it started are gone and the server keeps no connection of it.
TEST(PulsePlayback, PcmPlaybackEndsAndLetsGoOfTheServer) {
    struct Case {
        const char* name;
        size_t bytes;
        bool serverGoes;
    };
    for (const Case c : {Case{"one frame", 2, false}, Case{"two frames", 4, false},
                         Case{"two frames and a half", 5, false}, Case{"three frames", 6, false},
                         Case{"0.3 s", 9600, false}, Case{"the server goes away", 64000, true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.server.ready());
        const size_t threads = threadCount();
        AdpcmTools::playPCMAudio(toneBytes(c.bytes), 16000, 1);
        if (c.serverGoes) {
            ASSERT_TRUE(waitFor([&] { return f.server.countOf("sink-inputs", kApp) == 1; }));
            f.server.crash();
        }
        // (Playing out takes a while: the null sink's latency is up to 2 s.)
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; }, 10000ms))
            << threadCount() - threads << " threads of the playback left";
        if (!c.serverGoes) {
            EXPECT_TRUE(waitFor([&] { return f.server.countOf("clients", kApp) == 0; }, 5000ms))
                << "the playback keeps its connection";
        }
    }
}

// The stream player goes on after chunks without a whole frame: every chunk leaves the cache and
// the sound after them is heard. When the server goes away while it plays, what is left leaves
// the cache all the same (nothing waits for an output that is gone). stop() returns at once.
TEST(PulsePlayback, StreamPlayerGoesOnAfterBadChunksAndALostServer) {
    struct Case {
        const char* name;
        std::vector<size_t> firstChunks;  // bytes
        bool serverGoes;
    };
    for (const Case& c : {Case{"empty and partial chunks first", {0, 1, 3, 0, 5}, false},
                          Case{"the server goes away", {3200, 3200}, true}}) {
        SCOPED_TRACE(c.name);
        PulseServer server;
        ASSERT_TRUE(server.ready());
        PulseAudioSystem audio(kApp);
        OutputListener listener;
        ASSERT_TRUE(listener.ready());
        WZQAudioStreamPlayer player(&audio, 16000, WZQAudioStreamPlayer::kFormatLinearPCM,
                                    WZQAudioStreamPlayer::kFormatFlagIsSignedInteger |
                                        WZQAudioStreamPlayer::kFormatFlagIsPacked,
                                    1, 16, 1);
        int64_t sample = 0;
        for (const size_t bytes : c.firstChunks) {
            player.play(toneBytes(bytes, sample));
            sample += static_cast<int64_t>(bytes / 2);
        }
        if (c.serverGoes) {
            ASSERT_TRUE(waitFor([&] { return server.countOf("sink-inputs", kApp) == 1; }));
            server.crash();
        }
        for (int k = 0; k < 8; ++k, sample += 1600) player.play(toneBytes(3200, sample));  // 0.1 s each
        EXPECT_TRUE(waitFor([&] { return player.cachDataArray().empty(); }, 5000ms))
            << player.cachDataArray().size() << " chunks stuck in the cache";
        if (!c.serverGoes) {
            EXPECT_TRUE(waitFor([&] { return listener.heard() >= 600ms; }, 5000ms))
                << "heard " << listener.heard().count() << " ms of 0.8 s";
        }
        const auto t0 = std::chrono::steady_clock::now();
        player.stop();
        EXPECT_LT(since(t0), kAtOnce) << "stop() waited";
    }
}

}  // namespace
}  // namespace mc::test

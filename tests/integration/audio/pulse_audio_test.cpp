// The recorder and the playback seam against a real PulseAudio server that each test starts on
// its own: a private socket in a temporary directory, a pipe source fed with a known tone as the
// default input, a null sink as the default output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "platform/linux/pulse_audio.h"
#include "speech/KQZVADAQRecorder.h"

extern char** environ;

namespace mc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One period of a 500 Hz tone at 16 kHz.
constexpr int kTonePeriod = 32;
int16_t toneSample(int64_t i) {
    return static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * static_cast<double>(i % kTonePeriod) / kTonePeriod)));
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class PulseServer {
public:
    PulseServer() {
        char tmpl[] = "/tmp/mc-pulse-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::create_directories(dir_ / "runtime");
        socket_ = dir_ / "native";
        fifo_ = dir_ / "tone";
        const std::string home = "HOME=" + dir_.string();
        const std::string xdg = "XDG_RUNTIME_DIR=" + dir_.string();
        const std::string runtime = "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string();
        const std::string state = "PULSE_STATE_PATH=" + (dir_ / "state").string();
        const std::string native = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
        const std::string pipe =
            "module-pipe-source source_name=tone file=" + fifo_.string() + " format=s16le rate=16000 channels=1";
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--use-pid-file=false",
                                         "--system=false",
                                         "--log-target=stderr",
                                         "--log-level=error",
                                         "-L",
                                         native,
                                         "-L",
                                         pipe,
                                         "-L",
                                         "module-null-sink sink_name=out"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs = {home, xdg, runtime, state, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        ready_ = pid_ > 0 && waitFor([&] { return fs::exists(socket_) && fs::exists(fifo_); }, 30000ms);
        // This process is the client.
        setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime").c_str(), 1);
    }
    ~PulseServer() {
        stopTone();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }

    // Feeds the tone into the pipe source in real time, 32 ms at a time.
    void startTone() {
        tone_ = std::thread([this] {
            const int fd = open(fifo_.c_str(), O_WRONLY);
            if (fd < 0) return;
            std::vector<int16_t> chunk(512);
            int64_t i = 0;
            auto next = std::chrono::steady_clock::now();
            while (!quit_) {
                for (auto& s : chunk) s = toneSample(i++);
                if (write(fd, chunk.data(), chunk.size() * 2) < 0) break;
                next += 32ms;
                std::this_thread::sleep_until(next);
            }
            close(fd);
        });
    }
    void stopTone() {
        quit_ = true;
        if (tone_.joinable()) tone_.join();
    }

    // The number of recording streams the server has.
    int sourceOutputs() const {
        const std::string cmd = "pactl list short source-outputs 2>/dev/null | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        int n = -1;
        if (fscanf(p, "%d", &n) != 1) n = -1;
        pclose(p);
        return n;
    }

    // The number of recording streams of the application named `app`.
    int sourceOutputsOf(const std::string& app) const {
        FILE* p = popen("pactl list source-outputs 2>/dev/null", "r");
        if (!p) return -1;
        const std::string wanted = "application.name = \"" + app + "\"";
        int n = 0;
        char line[1024];
        while (fgets(line, sizeof line, p))
            if (std::string(line).find(wanted) != std::string::npos) ++n;
        return pclose(p) == 0 ? n : -1;
    }

private:
    fs::path dir_, socket_, fifo_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::thread tone_;
    std::atomic<bool> quit_{false};
};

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

struct Fixture {
    PulseServer server;
    PulseAudioSystem audio{"mousecompanion-test"};
    FakePlatform fp;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    Fixture() {
        fp.platform.audio = &audio;
        fp.install();
        KQZVADAQRecorder::shared().setDelegate(std::weak_ptr<KQZAQRecorderDelegate>(sink));
    }
    KQZVADAQRecorder& recorder() { return KQZVADAQRecorder::shared(); }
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

// Stopping the recorder lets go of the microphone: the server's source output of the application
// (what a desktop's microphone-in-use indicator shows) is gone within 0.5 s, whether stop() came
// from another thread or from inside a buffer delivery, and stop() does not wait for it.
TEST(PulseRecorder, StopReleasesTheRecordStreamAtOnce) {
    struct Case {
        const char* name;
        bool fromDelivery;
    };
    for (const Case c : {Case{"stop on the main thread", false}, Case{"stop inside a delivery", true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.server.ready());
        f.server.startTone();
        std::atomic<int64_t> stoppedAtNs{0};
        auto nowNs = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        if (c.fromDelivery) {
            f.sink->onBuffer = [&](KQZVADAQRecorder* r, size_t n) {
                if (n != 5) return;
                stoppedAtNs = nowNs();
                r->stop();
            };
        }
        f.recorder().start();
        ASSERT_TRUE(waitFor([&] { return f.sink->count() >= (c.fromDelivery ? 5u : 3u); }));
        if (!c.fromDelivery) {
            ASSERT_EQ(f.server.sourceOutputsOf("mousecompanion-test"), 1);
            stoppedAtNs = nowNs();
            f.recorder().stop();
        }
        ASSERT_TRUE(waitFor([&] { return stoppedAtNs.load() != 0; }));
        const bool released = waitFor([&] { return f.server.sourceOutputsOf("mousecompanion-test") == 0; }, 2000ms);
        const double releasedAfterMs = static_cast<double>(nowNs() - stoppedAtNs.load()) / 1e6;
        ASSERT_TRUE(released) << "the record stream stayed on the server";
        std::printf("%s: no source output %.0f ms after stop()\n", c.name, releasedAfterMs);
        EXPECT_LT(releasedAfterMs, 500.0);
        {
            std::lock_guard lock(f.sink->mutex);
            ASSERT_EQ(f.sink->finishes.size(), 1u);
            EXPECT_FALSE(f.sink->finishes[0].has_value());
        }
        // The next dictation records again.
        f.sink->onBuffer = nullptr;
        const size_t before = f.sink->count();
        f.recorder().start();
        EXPECT_TRUE(waitFor([&] { return f.sink->count() >= before + 3; }));
        EXPECT_EQ(f.server.sourceOutputsOf("mousecompanion-test"), 1);
        f.recorder().stop();
    }
}

TEST(PulseRecorder, NoServerReportsTheStartErrorAndDeliversNothing) {
    PulseServer server;  // sets up the client environment, then points it nowhere
    setenv("PULSE_SERVER", "unix:/nonexistent/mc-no-server", 1);
    PulseAudioSystem audio("mousecompanion-test");
    FakePlatform fp;
    fp.platform.audio = &audio;
    fp.install();
    auto sink = std::make_shared<Sink>();
    KQZVADAQRecorder::shared().setDelegate(std::weak_ptr<KQZAQRecorderDelegate>(sink));
    KQZVADAQRecorder::shared().start();
    ASSERT_EQ(sink->finishes.size(), 1u);
    EXPECT_EQ(sink->finishes[0], (std::optional<RecorderError>(RecorderError{"KQZ AQ Recorder", -1, "录音初始化错误"})));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink->count(), 0u);
}

TEST(PulsePlayback, PlaysQueuedBuffersInOrderAtTheirOwnPace) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    PulseAudioSystem audio("mousecompanion-test");
    std::mutex mutex;
    std::vector<int> played;
    auto stream = audio.openPlayback(
        AudioFormat{16000, 1},
        [&](int tag) {
            std::lock_guard lock(mutex);
            played.push_back(tag);
        },
        nullptr);
    ASSERT_TRUE(stream);
    for (int k = 0; k < 4; ++k) stream->enqueue(k, std::vector<uint8_t>(16000, 0));  // 0.5 s each
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(played.empty()) << "nothing plays before start";
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->start());
    stream->drain();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    std::lock_guard lock(mutex);
    EXPECT_EQ(played, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GE(elapsed, 1800ms) << "2 s of audio played out too fast";
}

}  // namespace
}  // namespace mc::test

// The microphone recorder on a PulseAudio server of its own (started by the benchmark, its input
// a pipe source fed with a tone in real time): how long start() keeps its caller, how long until
// the first buffer arrives, how long stop() keeps its caller, and how long after stop() the server
// has let go of the record stream (seen by a second client that watches the server's events).
// Each cycle starts after the previous one's stop, as the next dictation does.

#include <benchmark/benchmark.h>
#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "../tests/integration/audio/pulse_server.h"
#include "platform/linux/pulse_audio.h"
#include "speech/KQZVADAQRecorder.h"

namespace {

using namespace mc;
using Clock = std::chrono::steady_clock;

class CountingSink final : public KQZAQRecorderDelegate {
public:
    void kqzAQRecorder(KQZVADAQRecorder*, const uint8_t*, int64_t, int32_t) override {
        buffers.fetch_add(1, std::memory_order_release);
    }
    void kqzAQRecorderFinish(KQZVADAQRecorder*, const std::optional<RecorderError>&) override {}
    std::atomic<int64_t> buffers{0};
};

// Counts the record streams the server removes, and notes when the last removal was seen.
class ServerWatch {
public:
    ServerWatch() {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "watch");
        pa_context_set_state_callback(context_, &ServerWatch::state, this);
        pa_context_set_subscribe_callback(context_, &ServerWatch::event, this);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        pa_threaded_mainloop_start(loop_);
    }
    ~ServerWatch() {
        pa_threaded_mainloop_lock(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    std::atomic<int64_t> removed{0};
    std::atomic<Clock::rep> lastRemovedAt{0};

private:
    static void state(pa_context* c, void*) {
        if (pa_context_get_state(c) == PA_CONTEXT_READY)
            pa_operation_unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr));
    }
    static void event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        auto* w = static_cast<ServerWatch*>(self);
        w->lastRemovedAt = Clock::now().time_since_epoch().count();
        ++w->removed;
    }
    pa_threaded_mainloop* loop_;
    pa_context* context_;
};

struct Bench {
    test::PulseServer server;
    ServerWatch watch;
    PulseAudioSystem audio{"mousecompanion-bench"};
    CountingSink sink;
    KQZVADAQRecorder recorder{&audio};
    Bench() {
        server.startTone();
        recorder.setDelegate(&sink);
    }
    ~Bench() {
        recorder.stop();
        recorder.setDelegate(static_cast<KQZAQRecorderDelegate*>(nullptr));
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

enum class Span { start, firstBuffer, stop, released };

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Recorder(benchmark::State& state, Span span) {
    Bench& b = bench();
    if (!b.server.ready()) {
        state.SkipWithError("no PulseAudio server");
        return;
    }
    for (auto _ : state) {
        const int64_t before = b.sink.buffers.load(std::memory_order_acquire);
        const auto t0 = Clock::now();
        b.recorder.start();
        const auto t1 = Clock::now();
        while (b.sink.buffers.load(std::memory_order_acquire) == before) {
            if (Clock::now() - t0 > std::chrono::seconds(5)) {
                state.SkipWithError("no buffer within 5 s");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const int64_t removed = b.watch.removed.load();
        const auto t2 = Clock::now();
        b.recorder.stop();
        const auto t3 = Clock::now();
        if (span == Span::released) {
            while (b.watch.removed.load() == removed) {
                if (Clock::now() - t2 > std::chrono::seconds(5)) {
                    state.SkipWithError("the record stream stayed on the server for 5 s");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        switch (span) {
            case Span::start: state.SetIterationTime(seconds(t1 - t0)); break;
            case Span::firstBuffer: state.SetIterationTime(seconds(t2 - t0)); break;
            case Span::stop: state.SetIterationTime(seconds(t3 - t2)); break;
            case Span::released:
                state.SetIterationTime(seconds(Clock::time_point(Clock::duration(b.watch.lastRemovedAt.load())) - t2));
                break;
        }
    }
}

BENCHMARK_CAPTURE(BM_Recorder, start, Span::start)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recorder, firstBuffer, Span::firstBuffer)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recorder, stop, Span::stop)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Recorder, released, Span::released)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

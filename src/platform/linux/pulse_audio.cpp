#include "platform/linux/pulse_audio.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace mc {

namespace {

// Playback is paced by the server: a write returns once the server has room, and the server
// keeps at most this much queued, so a buffer is handed back about when it is heard.
constexpr int kPlaybackLatencyMs = 100;

pa_sample_spec sampleSpec(const AudioFormat& format) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channels);
    return spec;
}

bool validFormat(const AudioFormat& format, std::string* error) {
    if (format.sampleRate > 0 && format.channels > 0 && format.channels <= static_cast<int32_t>(PA_CHANNELS_MAX)) {
        const pa_sample_spec spec = sampleSpec(format);
        if (pa_sample_spec_valid(&spec)) return true;
    }
    if (error) *error = "unsupported audio format";
    return false;
}

// Ends a stream thread: joined from any other thread; left to finish by itself when the stream is
// released from inside its own callback (the thread then exits as soon as the callback returns).
void release(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

struct Connection {
    pa_simple* simple = nullptr;
    ~Connection() {
        if (simple) pa_simple_free(simple);
    }
};

// ---------------------------------------------------------------------------------------------
// Capture

struct CaptureState {
    Connection connection;
    size_t bufferBytes = 0;
    AudioSystem::CaptureHandler onBuffer;
    std::atomic<bool> stopped{false};

    void run() {
        std::vector<uint8_t> buffer(bufferBytes);
        while (!stopped.load(std::memory_order_acquire)) {
            int error = 0;
            if (pa_simple_read(connection.simple, buffer.data(), buffer.size(), &error) < 0) break;
            if (stopped.load(std::memory_order_acquire)) break;
            onBuffer(buffer.data(), buffer.size());
        }
        // The record stream goes as soon as the recording ends (at most one buffer after the
        // stop), not with the stream object: the server's source output, and with it the
        // desktop's microphone-in-use indicator, is gone without stop() waiting for it.
        pa_simple_free(connection.simple);
        connection.simple = nullptr;
    }
};

class PulseCaptureStream final : public AudioCaptureStream {
public:
    explicit PulseCaptureStream(std::shared_ptr<CaptureState> state) : state_(std::move(state)) {}
    ~PulseCaptureStream() override {
        stop();
        release(thread_);
    }

    bool start() override {
        if (thread_.joinable() || state_->stopped.load()) return false;
        // The thread shares the state, so it may outlive this object when released from inside
        // its own callback.
        thread_ = std::thread([state = state_] { state->run(); });
        return true;
    }
    void stop() override { state_->stopped.store(true, std::memory_order_release); }

private:
    std::shared_ptr<CaptureState> state_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Playback

struct PlaybackState {
    Connection connection;
    AudioSystem::PlayedHandler onPlayed;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int, std::vector<uint8_t>>> queue;
    bool started = false;
    bool stopped = false;
    bool writing = false;
    std::mutex serverMutex;  // one call into the connection at a time

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopped || (started && !queue.empty()); });
            if (stopped) break;
            auto [tag, pcm] = std::move(queue.front());
            queue.pop_front();
            writing = true;
            lock.unlock();
            bool ok;
            {
                std::lock_guard server(serverMutex);
                int error = 0;
                ok = pa_simple_write(connection.simple, pcm.data(), pcm.size(), &error) >= 0;
            }
            lock.lock();
            writing = false;
            changed.notify_all();
            if (!ok) stopped = true;
            if (stopped) break;
            lock.unlock();
            onPlayed(tag);
            lock.lock();
        }
        queue.clear();
        changed.notify_all();
        lock.unlock();
        std::lock_guard server(serverMutex);
        int error = 0;
        pa_simple_flush(connection.simple, &error);
    }
};

class PulsePlaybackStream final : public AudioPlaybackStream {
public:
    explicit PulsePlaybackStream(std::shared_ptr<PlaybackState> state)
        : state_(std::move(state)), thread_([state = state_] { state->run(); }) {}
    ~PulsePlaybackStream() override {
        stop();
        release(thread_);
    }

    void enqueue(int tag, std::vector<uint8_t> pcm) override {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->queue.emplace_back(tag, std::move(pcm));
        state_->changed.notify_all();
    }
    bool start() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return false;
        state_->started = true;
        state_->changed.notify_all();
        return true;
    }
    void stop() override {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->changed.notify_all();
    }
    void drain() override {
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] {
                return state_->stopped || (!state_->writing && (state_->queue.empty() || !state_->started));
            });
            if (state_->stopped) return;
        }
        std::lock_guard server(state_->serverMutex);
        int error = 0;
        pa_simple_drain(state_->connection.simple, &error);
    }

private:
    std::shared_ptr<PlaybackState> state_;
    std::thread thread_;
};

}  // namespace

PulseAudioSystem::PulseAudioSystem(std::string applicationName) : applicationName_(std::move(applicationName)) {}

std::unique_ptr<AudioCaptureStream> PulseAudioSystem::openCapture(const AudioFormat& format, size_t bufferBytes,
                                                                  CaptureHandler onBuffer, std::string* error) {
    if (!validFormat(format, error)) return nullptr;
    if (bufferBytes == 0 || bufferBytes % format.bytesPerFrame() != 0) {
        if (error) *error = "buffer size is not a whole number of frames";
        return nullptr;
    }
    const pa_sample_spec spec = sampleSpec(format);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(bufferBytes);  // one buffer's worth of latency
    int code = 0;
    auto state = std::make_shared<CaptureState>();
    state->connection.simple = pa_simple_new(nullptr, applicationName_.c_str(), PA_STREAM_RECORD, nullptr,
                                             "Microphone", &spec, nullptr, &attr, &code);
    if (!state->connection.simple) {
        if (error) *error = pa_strerror(code);
        return nullptr;
    }
    state->bufferBytes = bufferBytes;
    state->onBuffer = std::move(onBuffer);
    return std::make_unique<PulseCaptureStream>(std::move(state));
}

std::unique_ptr<AudioPlaybackStream> PulseAudioSystem::openPlayback(const AudioFormat& format, PlayedHandler onPlayed,
                                                                    std::string* error) {
    if (!validFormat(format, error)) return nullptr;
    const pa_sample_spec spec = sampleSpec(format);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kPlaybackLatencyMs) * 1000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int code = 0;
    auto state = std::make_shared<PlaybackState>();
    state->connection.simple = pa_simple_new(nullptr, applicationName_.c_str(), PA_STREAM_PLAYBACK, nullptr,
                                             "Playback", &spec, nullptr, &attr, &code);
    if (!state->connection.simple) {
        if (error) *error = pa_strerror(code);
        return nullptr;
    }
    state->onPlayed = std::move(onPlayed);
    return std::make_unique<PulsePlaybackStream>(std::move(state));
}

}  // namespace mc

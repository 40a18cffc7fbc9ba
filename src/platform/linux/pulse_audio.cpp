#include "platform/linux/pulse_audio.h"

#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace mc {

namespace {

// Playback is paced by the server: it asks for more only while it holds less than this, so a
// buffer is handed back about when it is heard.
constexpr int kPlaybackLatencyMs = 100;
// How long opening a stream may keep its caller when the server does not answer.
constexpr auto kOpenTimeout = std::chrono::seconds(2);

pa_sample_spec sampleSpec(const AudioFormat& format) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channels);
    return spec;
}

// Every buffering value left to the server.
pa_buffer_attr serverChosenBuffering() {
    const auto chosen = static_cast<uint32_t>(-1);
    return pa_buffer_attr{chosen, chosen, chosen, chosen, chosen};
}

bool validFormat(const AudioFormat& format, std::string* error) {
    if (format.sampleRate > 0 && format.channels > 0 && format.channels <= static_cast<int32_t>(PA_CHANNELS_MAX)) {
        const pa_sample_spec spec = sampleSpec(format);
        if (pa_sample_spec_valid(&spec)) return true;
    }
    if (error) *error = "unsupported audio format";
    return false;
}

// One connection to the server carrying one stream, with an event-loop thread of its own: the
// stream's thread. PulseAudio calls back on that thread with the loop's lock held, and the
// owner's handlers run there too. The owner's calls never take that lock (the stream's thread may
// be running a handler that waits for the caller): they set flags and wake the thread, which then
// acts on them (`onWake`).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `device` names the stream's end in log lines ("the microphone").
    Connection(const AudioFormat& format, const char* device)
        : spec_(sampleSpec(format)), frameBytes_(format.bytesPerFrame()), device_(device) {}
    // Closed by its owner (or by a failed open) before it goes.
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the default server and opens the stream. Waits for the server's answer, at most
    // kOpenTimeout.
    bool open(const std::string& applicationName, const char* threadName, std::string* error) {
        loop_ = pa_threaded_mainloop_new();
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (!loop_ || wakeFd_ < 0) return fail(error, "cannot make the audio thread");
        pa_threaded_mainloop_set_name(loop_, threadName);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, &Connection::wakeCallback, this);
        context_ = pa_context_new(api, applicationName.c_str());
        if (!context_) return fail(error, "cannot make the audio context");
        pa_context_set_state_callback(context_, &Connection::contextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return fail(error, pa_strerror(pa_context_errno(context_)));
        if (pa_threaded_mainloop_start(loop_) < 0) return fail(error, "cannot start the audio thread");
        std::unique_lock lock(openMutex_);
        openChanged_.wait_for(lock, kOpenTimeout, [&] { return openState_ != OpenState::opening; });
        if (openState_ == OpenState::ready) return true;
        const std::string reason = openState_ == OpenState::failed ? openError_ : "the sound server did not answer";
        lock.unlock();
        return fail(error, reason.c_str());
    }

    // Ends the connection and its thread; waits for a handler in progress. From inside one of the
    // stream's own handlers, a helper thread does it once that handler has returned.
    void close() {
        if (loop_ && pa_threaded_mainloop_in_thread(loop_)) {
            std::thread([self = shared_from_this()] { self->close(); }).detach();
            return;
        }
        if (loop_) {
            pa_threaded_mainloop_lock(loop_);
            release();
            if (stream_) pa_stream_unref(stream_);
            stream_ = nullptr;
            if (wakeEvent_) pa_threaded_mainloop_get_api(loop_)->io_free(wakeEvent_);
            wakeEvent_ = nullptr;
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
        if (wakeFd_ >= 0) ::close(wakeFd_);
        wakeFd_ = -1;
    }

protected:
    // On the stream's thread, once the context is ready: makes and connects the stream (null on
    // failure).
    virtual pa_stream* connectStream(pa_context* context) = 0;
    // On the stream's thread after wake(), and when the stream has failed.
    virtual void onWake() = 0;

    // Any thread: the stream's thread runs onWake() soon.
    void wake() {
        const uint64_t one = 1;
        if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
            // Only when the counter is full, and then the thread is woken already.
        }
    }

    bool streamReady() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }

    // With the loop's lock held, outside PulseAudio's own callbacks: lets go of the stream and the
    // connection on the server at once. The loop thread stays until close().
    void release() {
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            if (streamReady()) pa_stream_disconnect(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }

    static void streamState(pa_stream* stream, void* self) {
        auto* c = static_cast<Connection*>(self);
        switch (pa_stream_get_state(stream)) {
            case PA_STREAM_READY: c->opened(OpenState::ready, {}); break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED: c->lost(); break;
            default: break;
        }
    }

    const pa_sample_spec spec_;
    const size_t frameBytes_;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> failed_{false};  // the server or the stream has gone

private:
    enum class OpenState { opening, ready, failed };

    bool fail(std::string* error, const char* reason) {
        if (error) *error = reason;
        close();
        return false;
    }

    void opened(OpenState state, std::string reason) {
        {
            std::lock_guard lock(openMutex_);
            if (openState_ != OpenState::opening) return;
            openState_ = state;
            openError_ = std::move(reason);
        }
        openChanged_.notify_all();
    }

    // The server or the stream has failed (the context and the stream may both report it). A
    // failure while opening is the opener's to report (open() hands its reason back); one after
    // the stream was open is noticed by nobody else, so it leaves a warning, once.
    void lost() {
        const std::string reason = pa_strerror(pa_context_errno(context_));
        bool wasOpen;
        {
            std::lock_guard lock(openMutex_);
            wasOpen = openState_ == OpenState::ready;
        }
        opened(OpenState::failed, reason);
        if (!failed_.exchange(true) && wasOpen) log::warning("%s stopped: %s", device_, reason.c_str());
        wake();
    }

    static void contextState(pa_context* context, void* self) {
        auto* c = static_cast<Connection*>(self);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                c->stream_ = c->connectStream(context);
                if (!c->stream_) c->lost();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: c->lost(); break;
            default: break;
        }
    }

    static void wakeCallback(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
        uint64_t count = 0;
        if (::read(fd, &count, sizeof count) < 0) {
            // Nothing to read: woken already.
        }
        static_cast<Connection*>(self)->onWake();
    }

    const char* const device_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    int wakeFd_ = -1;
    pa_io_event* wakeEvent_ = nullptr;
    std::mutex openMutex_;
    std::condition_variable openChanged_;
    OpenState openState_ = OpenState::opening;
    std::string openError_;
};

// ---------------------------------------------------------------------------------------------
// Capture

class Capture final : public Connection {
public:
    Capture(const AudioFormat& format, size_t bufferBytes, AudioSystem::CaptureHandler onBuffer)
        : Connection(format, "the microphone"), buffer_(bufferBytes), onBuffer_(std::move(onBuffer)) {}

    bool start() {
        if (stopped_ || started_.exchange(true)) return false;
        wake();
        return true;
    }
    void stop() {
        stopped_.store(true, std::memory_order_release);
        wake();
    }

private:
    pa_stream* connectStream(pa_context* context) override {
        pa_stream* stream = pa_stream_new(context, "Microphone", &spec_, nullptr);
        if (!stream) return nullptr;
        pa_stream_set_state_callback(stream, &Connection::streamState, this);
        pa_stream_set_read_callback(stream, &Capture::readable, this);
        pa_buffer_attr attr = serverChosenBuffering();
        attr.fragsize = static_cast<uint32_t>(buffer_.size());  // one buffer's worth of latency
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream, nullptr, &attr, flags) < 0) {
            pa_stream_unref(stream);
            return nullptr;
        }
        return stream;
    }

    void onWake() override {
        // The record stream goes as soon as the recording ends, whether or not the input delivers,
        // not with the stream object: the server's source output, and with it the desktop's
        // microphone-in-use indicator, is gone without stop() waiting for it.
        if (stopped_.load(std::memory_order_acquire)) {
            release();
            return;
        }
        if (corked_ && started_ && streamReady()) {
            corked_ = false;
            if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
        }
    }

    static void readable(pa_stream* stream, size_t, void* self) {
        auto* c = static_cast<Capture*>(self);
        while (!c->stopped_.load(std::memory_order_acquire)) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) break;
            if (data) c->collect(static_cast<const uint8_t*>(data), length);  // (a hole is skipped)
            pa_stream_drop(stream);
        }
    }

    // Hands the input on in whole buffers.
    void collect(const uint8_t* bytes, size_t length) {
        while (length > 0) {
            const size_t take = std::min(length, buffer_.size() - filled_);
            std::memcpy(buffer_.data() + filled_, bytes, take);
            filled_ += take;
            bytes += take;
            length -= take;
            if (filled_ < buffer_.size()) break;
            filled_ = 0;
            if (stopped_.load(std::memory_order_acquire)) return;
            onBuffer_(buffer_.data(), buffer_.size());
        }
    }

    std::vector<uint8_t> buffer_;  // on the stream's thread
    size_t filled_ = 0;
    bool corked_ = true;
    AudioSystem::CaptureHandler onBuffer_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
};

class PulseCaptureStream final : public AudioCaptureStream {
public:
    explicit PulseCaptureStream(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
    ~PulseCaptureStream() override {
        capture_->stop();
        capture_->close();
    }
    bool start() override { return capture_->start(); }
    void stop() override { capture_->stop(); }

private:
    std::shared_ptr<Capture> capture_;
};

// ---------------------------------------------------------------------------------------------
// Playback

class Playback final : public Connection {
public:
    Playback(const AudioFormat& format, AudioSystem::PlayedHandler onPlayed)
        : Connection(format, "the sound output"), onPlayed_(std::move(onPlayed)) {}

    void enqueue(int tag, std::vector<uint8_t> pcm) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            queue_.push_back({tag, std::move(pcm)});
        }
        wake();
    }
    bool start() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return false;
            started_ = true;
        }
        wake();
        return true;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        wake();
    }
    void drain() {
        std::unique_lock lock(mutex_);
        const uint64_t ticket = ++drainsAsked_;
        lock.unlock();
        wake();
        lock.lock();
        changed_.wait(lock, [&] { return stopped_ || drainsDone_ >= ticket; });
    }

private:
    struct Buffer {
        int tag;
        std::vector<uint8_t> pcm;
        size_t written = 0;
    };

    pa_stream* connectStream(pa_context* context) override {
        pa_stream* stream = pa_stream_new(context, "Playback", &spec_, nullptr);
        if (!stream) return nullptr;
        pa_stream_set_state_callback(stream, &Connection::streamState, this);
        pa_stream_set_write_callback(stream, &Playback::writable, this);
        pa_buffer_attr attr = serverChosenBuffering();
        attr.tlength =
            static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kPlaybackLatencyMs) * 1000, &spec_));
        if (pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
            pa_stream_unref(stream);
            return nullptr;
        }
        return stream;
    }

    void onWake() override {
        bool stopped;
        {
            std::lock_guard lock(mutex_);
            stopped = stopped_;
        }
        if (stopped) {
            // What is queued is dropped and the server's stream goes with the connection.
            current_.reset();
            release();
            return;
        }
        pump();
    }

    static void writable(pa_stream*, size_t, void* self) { static_cast<Playback*>(self)->pump(); }
    static void drained(pa_stream*, int, void* self) {
        auto* p = static_cast<Playback*>(self);
        {
            std::lock_guard lock(p->mutex_);
            p->drainsDone_ = std::max(p->drainsDone_, p->drainInFlight_);
            p->drainInFlight_ = 0;
        }
        p->changed_.notify_all();
        p->pump();
    }

    // On the stream's thread: writes what the server has room for, in order, and hands back each
    // buffer once all of it has been written. A buffer that cannot be written (a partial frame at
    // its end, an empty one, a write that fails, a stream that has gone) is handed back in its
    // turn, so that it loses at most itself and nobody waits for it.
    void pump() {
        for (;;) {
            if (!current_) {
                std::lock_guard lock(mutex_);
                if (stopped_ || !started_ || queue_.empty()) break;
                current_ = std::move(queue_.front());
                queue_.pop_front();
            }
            const size_t whole = current_->pcm.size() / frameBytes_ * frameBytes_;
            bool done = failed_ || current_->written >= whole;
            if (!done) {
                if (!streamReady()) break;
                const size_t room = pa_stream_writable_size(stream_);
                if (room == static_cast<size_t>(-1)) break;
                const size_t n = std::min(room, whole - current_->written) / frameBytes_ * frameBytes_;
                if (n == 0) break;  // the server asks for more when it has room
                if (pa_stream_write(stream_, current_->pcm.data() + current_->written, n, nullptr, 0,
                                    PA_SEEK_RELATIVE) < 0) {
                    if (writeFailed_.first())
                        log::warning("the sound output dropped a buffer: %s",
                                     pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
                    done = true;
                } else {
                    current_->written += n;
                    done = current_->written >= whole;
                }
            }
            if (!done) break;
            const int tag = current_->tag;
            current_.reset();
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
            }
            onPlayed_(tag);
        }
        pumpDrain();
    }

    // A drain asked for once every queued buffer has been written: the server reports when it has
    // played them out. Nothing is to be heard from a stream never started or gone.
    void pumpDrain() {
        bool wakeWaiters = false;
        {
            std::lock_guard lock(mutex_);
            if (drainsAsked_ <= drainsDone_ || drainInFlight_ != 0) return;
            if (!started_ || failed_ || !streamReady()) {
                drainsDone_ = drainsAsked_;
                wakeWaiters = true;
            } else if (!current_ && queue_.empty()) {
                drainInFlight_ = drainsAsked_;
            } else {
                return;
            }
        }
        if (wakeWaiters) {
            changed_.notify_all();
            return;
        }
        if (pa_operation* op = pa_stream_drain(stream_, &Playback::drained, this)) {
            pa_operation_unref(op);
        } else {
            std::lock_guard lock(mutex_);
            drainsDone_ = drainInFlight_;
            drainInFlight_ = 0;
            wakeWaiters = true;
        }
        if (wakeWaiters) changed_.notify_all();
    }

    AudioSystem::PlayedHandler onPlayed_;
    std::optional<Buffer> current_;  // on the stream's thread: the buffer being written
    log::Once writeFailed_;          // one line for the writes of a stream that fail
    std::mutex mutex_;               // guards the fields below
    std::condition_variable changed_;
    std::deque<Buffer> queue_;
    bool started_ = false;
    bool stopped_ = false;
    uint64_t drainsAsked_ = 0;
    uint64_t drainsDone_ = 0;
    uint64_t drainInFlight_ = 0;
};

class PulsePlaybackStream final : public AudioPlaybackStream {
public:
    explicit PulsePlaybackStream(std::shared_ptr<Playback> playback) : playback_(std::move(playback)) {}
    ~PulsePlaybackStream() override {
        playback_->stop();
        playback_->close();
    }
    void enqueue(int tag, std::vector<uint8_t> pcm) override { playback_->enqueue(tag, std::move(pcm)); }
    bool start() override { return playback_->start(); }
    void stop() override { playback_->stop(); }
    void drain() override { playback_->drain(); }

private:
    std::shared_ptr<Playback> playback_;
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
    auto capture = std::make_shared<Capture>(format, bufferBytes, std::move(onBuffer));
    if (!capture->open(applicationName_, "audio capture", error)) return nullptr;
    return std::make_unique<PulseCaptureStream>(std::move(capture));
}

std::unique_ptr<AudioPlaybackStream> PulseAudioSystem::openPlayback(const AudioFormat& format, PlayedHandler onPlayed,
                                                                    std::string* error) {
    if (!validFormat(format, error)) return nullptr;
    auto playback = std::make_shared<Playback>(format, std::move(onPlayed));
    if (!playback->open(applicationName_, "audio playback", error)) return nullptr;
    return std::make_unique<PulsePlaybackStream>(std::move(playback));
}

}  // namespace mc

#pragma once
// The audio seam: microphone capture from the default input and playback to the default output,
// as interleaved signed 16-bit little-endian PCM. The real one is PulseAudio (which PipeWire
// desktops also serve); tests use tests/fakes/fake_audio.h.
//
// Threads: each stream has a thread of its own. A capture stream delivers its buffers there; a
// playback stream hands its buffers back there. That thread never waits for the device: a
// source that delivers nothing or an output that takes nothing keeps no call waiting.
//
// Stopping never waits: stop() only marks the stream stopped, so it may be called from inside
// one of the stream's own callbacks, and from a thread that the callback in progress might be
// waiting for. A stopped stream lets go of its device by itself, on its own thread, at once,
// whether or not the device delivers. A callback already running when stop() is called
// finishes; none starts after stop() has returned, except one that had already started.
// Destroying a stream (its last owner releasing it) waits for a callback in progress, unless
// that happens on the stream's own thread, in which case the thread finishes by itself after
// the callback returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mc {

struct AudioFormat {
    int32_t sampleRate = 16000;  // Hz
    int32_t channels = 1;        // interleaved, signed 16-bit little-endian samples
    size_t bytesPerFrame() const { return static_cast<size_t>(channels) * 2; }
};

class AudioCaptureStream {
public:
    virtual ~AudioCaptureStream() = default;
    // Starts delivering buffers. Returns false when the stream cannot start.
    virtual bool start() = 0;
    // Ends delivery at once (see above); safe more than once and before start().
    virtual void stop() = 0;
};

class AudioPlaybackStream {
public:
    virtual ~AudioPlaybackStream() = default;
    // Queues one buffer; it is played after the buffers queued before it. Any thread; returns at
    // once. Buffers queued before start() wait for it. Ignored after stop().
    virtual void enqueue(int tag, std::vector<uint8_t> pcm) = 0;
    virtual bool start() = 0;
    // Ends playback at once: what is queued and not yet played is dropped (see above).
    virtual void stop() = 0;
    // Blocks until every queued buffer has been played out and heard; returns at once when the
    // stream was never started, has been stopped or its output has failed. Never on the stream's
    // own thread.
    virtual void drain() = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // Called with each captured buffer (exactly `bufferBytes` bytes, valid only during the call).
    using CaptureHandler = std::function<void(const uint8_t* bytes, size_t length)>;
    // Called when the buffer queued with `tag` has been taken by the output (it is heard within
    // the output's short latency, about 0.1 s) and may be refilled. Every buffer comes back, in
    // the order queued: a buffer without a whole frame (empty, or shorter than a frame) unplayed
    // as soon as its turn comes; a partial frame at the end of a buffer is not played; once the
    // output has failed (the server has gone) every buffer comes back unplayed. After stop()
    // none comes back.
    using PlayedHandler = std::function<void(int tag)>;

    // Opens the default input in `format`, in buffers of `bufferBytes`. Returns null when no
    // input can be opened (no server, no device, a server that has not answered within 2 s);
    // `error` then holds the reason.
    virtual std::unique_ptr<AudioCaptureStream> openCapture(const AudioFormat& format, size_t bufferBytes,
                                                            CaptureHandler onBuffer, std::string* error) = 0;
    // Opens the default output in `format`. Returns null when it cannot be opened (as above).
    virtual std::unique_ptr<AudioPlaybackStream> openPlayback(const AudioFormat& format, PlayedHandler onPlayed,
                                                              std::string* error) = 0;
};

}  // namespace mc

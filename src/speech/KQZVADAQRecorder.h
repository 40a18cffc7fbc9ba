#pragma once
// Records the default audio input as 16 kHz mono signed 16-bit PCM in buffers of 1024 bytes
// (512 samples, 32 ms) and hands each buffer to the delegate's audio sink with status 1, on the
// capture stream's own thread, until stopped. There is no voice-activity detection.
//
// start() replaces any earlier capture stream, so at most one runs. A start that cannot open
// the input reports startError() through kqzAQRecorderFinish, leaves a warning with the reason
// and delivers nothing. An input that fails later (its server or its device gone) is not
// reported to the delegate; the audio system leaves a warning with the reason.
// stop() ends the recording at once and reports kqzAQRecorderFinish with no error, also when no
// recording runs. stop() may be called from any thread, including from inside a buffer delivery
// on the capture thread; it never waits for a delivery in progress. A delivery that was already
// under way when stop() was called may still complete.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/audio.h"
#include "speech/IKQZVADAQRecorder.h"
#include "speech/KQZAQRecorderDelegate.h"

namespace mc {

class Services;

// The recorder's capture state.
struct KQZAQCallbackStruct {
    AudioFormat mDataFormat;  // the recording format
    bool queue = false;       // a capture stream exists (running or stopped)
    int32_t bufferCount = 0;  // buffers of mBufferBytes
    int32_t mBufferBytes = 0;
    uint64_t frameSize = 0;
    int64_t recPtr = 0;  // reset at every start
    int32_t run = 0;     // 1 while recording
};

class KQZVADAQRecorder final : public IKQZVADAQRecorder, public std::enable_shared_from_this<KQZVADAQRecorder> {
public:
    static constexpr int32_t kSampleRate = 16000;
    static constexpr int32_t kChannels = 1;
    static constexpr int32_t kBufferBytes = 1024;
    static constexpr int32_t kBufferCount = 3;
    static constexpr int32_t kBufferStatus = 1;  // the status of every recorded buffer
    // The start error: domain, code and description.
    static constexpr const char* kStartErrorDomain = "KQZ AQ Recorder";
    static constexpr int32_t kStartErrorCode = -1;
    static constexpr const char* kStartErrorDescription = "录音初始化错误";
    static RecorderError startError() { return {kStartErrorDomain, kStartErrorCode, kStartErrorDescription}; }

    // `audio` null: every start fails with the start error.
    explicit KQZVADAQRecorder(AudioSystem* audio);
    ~KQZVADAQRecorder() override;
    KQZVADAQRecorder(const KQZVADAQRecorder&) = delete;
    KQZVADAQRecorder& operator=(const KQZVADAQRecorder&) = delete;

    // The shared recorder of the installed Services (on its audio system), made once.
    static KQZVADAQRecorder& shared();
    // The shared recorder of `services`, on its audio system.
    static KQZVADAQRecorder& shared(Services& services);

    // The delegate is not owned. Held weakly: a delegate that has gone is skipped, and one that is
    // being called stays alive for the call.
    void setDelegate(std::weak_ptr<KQZAQRecorderDelegate> delegate);
    // A plain pointer; its owner clears it (setDelegate(nullptr)) before the delegate goes.
    void setDelegate(KQZAQRecorderDelegate* delegate) override;
    KQZAQRecorderDelegate* delegate() const;

    void start() override;
    void stop() override;
    // Stops delivering and lets go of the capture stream, and returns only once a delivery that
    // was under way on the capture thread has returned: after it the delegate may go. Never from
    // inside a delivery. The next start() opens a new stream.
    void releaseStream();

    // Hands one captured buffer to the delegate (status 1). Called by the capture stream.
    void processAudioBuffer(const uint8_t* bytes, size_t length);

    KQZAQCallbackStruct aqc() const;
    // Sets the queue state's run flag (0 stops handing buffers on, non-zero hands them on again
    // while a stream runs) and recPtr. The format, the stream and its buffers belong to the
    // stream that start() made and are not replaced.
    void setAqc(const KQZAQCallbackStruct& aqc);

private:
    struct DelegateRef {
        std::shared_ptr<KQZAQRecorderDelegate> strong;  // keeps a weak delegate alive for one call
        KQZAQRecorderDelegate* raw = nullptr;
        KQZAQRecorderDelegate* get() const { return strong ? strong.get() : raw; }
    };
    DelegateRef currentDelegate() const;
    void finish(const std::optional<RecorderError>& error);

    AudioSystem* audio_;
    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    std::unique_ptr<AudioCaptureStream> queue_;
    std::weak_ptr<KQZAQRecorderDelegate> weakDelegate_;
    KQZAQRecorderDelegate* rawDelegate_ = nullptr;
    bool weak_ = false;
    int64_t recPtr_ = 0;
    std::atomic<int32_t> run_{0};
};

}  // namespace mc

#include "speech/KQZVADAQRecorder.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/services.h"

namespace mc {

KQZVADAQRecorder::KQZVADAQRecorder(AudioSystem* audio) : audio_(audio) {}

KQZVADAQRecorder::~KQZVADAQRecorder() {
    std::unique_ptr<AudioCaptureStream> stream;
    {
        std::lock_guard lock(mutex_);
        run_ = 0;
        stream = std::move(queue_);
    }
    if (stream) stream->stop();
    // Released here: waits for a delivery in progress on another thread.
}

KQZVADAQRecorder& KQZVADAQRecorder::shared() { return shared(Services::installed()); }

KQZVADAQRecorder& KQZVADAQRecorder::shared(Services& services) {
    return services.get<KQZVADAQRecorder>(
        [](Services& s) { return std::make_shared<KQZVADAQRecorder>(s.platform().audio); });
}

void KQZVADAQRecorder::setDelegate(std::weak_ptr<KQZAQRecorderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    weakDelegate_ = std::move(delegate);
    rawDelegate_ = nullptr;
    weak_ = true;
}

void KQZVADAQRecorder::setDelegate(KQZAQRecorderDelegate* delegate) {
    std::lock_guard lock(mutex_);
    weakDelegate_.reset();
    rawDelegate_ = delegate;
    weak_ = false;
}

KQZAQRecorderDelegate* KQZVADAQRecorder::delegate() const { return currentDelegate().get(); }

KQZVADAQRecorder::DelegateRef KQZVADAQRecorder::currentDelegate() const {
    std::lock_guard lock(mutex_);
    DelegateRef ref;
    if (weak_)
        ref.strong = weakDelegate_.lock();
    else
        ref.raw = rawDelegate_;
    return ref;
}

void KQZVADAQRecorder::finish(const std::optional<RecorderError>& error) {
    const DelegateRef d = currentDelegate();
    if (d.get()) d.get()->kqzAQRecorderFinish(this, error);
}

void KQZVADAQRecorder::start() {
    // Only one capture stream ever runs: the one left from an earlier start goes first. It is
    // released outside the lock, since its delivery in progress may be calling stop().
    std::unique_ptr<AudioCaptureStream> old;
    {
        std::lock_guard lock(mutex_);
        run_ = 0;
        old = std::move(queue_);
    }
    if (old) old->stop();
    old.reset();

    const AudioFormat format{kSampleRate, kChannels};
    std::unique_ptr<AudioCaptureStream> stream;
    std::string error;
    if (audio_) {
        stream = audio_->openCapture(
            format, kBufferBytes, [this](const uint8_t* bytes, size_t length) { processAudioBuffer(bytes, length); },
            &error);
    }
    if (!stream) {
        if (error.empty()) error = audio_ ? "no reason given" : "no audio system";
        log::warning("the microphone cannot be opened: %s", error.c_str());
        finish(startError());
        return;
    }
    std::lock_guard lock(mutex_);
    queue_ = std::move(stream);
    recPtr_ = 0;
    run_ = 1;
    // A stream that fails to start delivers nothing and is not reported to the delegate. (Starting
    // only launches the stream's thread; it calls nothing back, so the lock may be held.)
    if (!queue_->start()) log::warning("the microphone cannot be started");
}

void KQZVADAQRecorder::stop() {
    {
        std::lock_guard lock(mutex_);
        run_ = 0;
        // Marks the stream stopped without waiting; it stays until the next start.
        if (queue_) queue_->stop();
    }
    finish(std::nullopt);
}

void KQZVADAQRecorder::releaseStream() {
    std::unique_ptr<AudioCaptureStream> stream;
    {
        std::lock_guard lock(mutex_);
        run_ = 0;
        stream = std::move(queue_);
    }
    stream.reset();  // waits for a delivery in progress on the capture thread
}

void KQZVADAQRecorder::processAudioBuffer(const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0 || run_.load() == 0) return;
    const DelegateRef d = currentDelegate();
    if (d.get()) d.get()->kqzAQRecorder(this, bytes, static_cast<int64_t>(length), kBufferStatus);
}

KQZAQCallbackStruct KQZVADAQRecorder::aqc() const {
    std::lock_guard lock(mutex_);
    KQZAQCallbackStruct s;
    s.mDataFormat = AudioFormat{kSampleRate, kChannels};
    s.queue = queue_ != nullptr;
    s.bufferCount = kBufferCount;
    s.mBufferBytes = kBufferBytes;
    s.recPtr = recPtr_;
    s.run = run_.load();
    return s;
}

void KQZVADAQRecorder::setAqc(const KQZAQCallbackStruct& aqc) {
    std::lock_guard lock(mutex_);
    recPtr_ = aqc.recPtr;
    run_ = aqc.run;
}

}  // namespace mc

#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace mc {

class KQZVADAQRecorder;

// An error as the recorder reports it: its domain, its code and its localised description.
struct RecorderError {
    std::string domain;
    int32_t code = 0;
    std::string localizedDescription;
    bool operator==(const RecorderError&) const = default;
};

// The audio sink: 16 kHz mono signed 16-bit little-endian PCM from every audio source.
// Called on whatever thread delivers the audio (the recorder's capture thread for recorded
// audio). The bytes are valid only during the call; a receiver that keeps them copies them.
class KQZAQRecorderDelegate {
public:
    virtual ~KQZAQRecorderDelegate() = default;
    // `recorder` is null for decoded device audio.
    virtual void kqzAQRecorder(KQZVADAQRecorder* recorder, const uint8_t* didRecivedBuffer, int64_t length,
                               int32_t withStatus) = 0;
    // The end of a recording: no error after every stop; when a start fails, the start error
    // (KQZVADAQRecorder::startError()). On the thread that called start or stop, which may be the
    // capture thread inside a buffer delivery.
    virtual void kqzAQRecorderFinish(KQZVADAQRecorder* recorder, const std::optional<RecorderError>& finishWithError) = 0;
};

}  // namespace mc

#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace mc {

class KQZVADAQRecorder;

// The audio sink: 16 kHz mono signed 16-bit little-endian PCM from every audio source.
// Called on whatever thread delivers the audio.
class KQZAQRecorderDelegate {
public:
    virtual ~KQZAQRecorderDelegate() = default;
    // `recorder` is null for decoded device audio.
    virtual void kqzAQRecorder(KQZVADAQRecorder* recorder, const uint8_t* didRecivedBuffer, int64_t length,
                               int32_t withStatus) = 0;
    // The recorder failed to start (or stopped with an error); `error` is its description.
    virtual void kqzAQRecorderFinish(KQZVADAQRecorder* recorder, const std::optional<std::string>& finishWithError) = 0;
};

}  // namespace mc

#pragma once
// The audio seam on PulseAudio's simple API: every stream is one pa_simple connection driven by a
// thread of its own (blocking reads or writes), so nothing waits on the main loop.

#include <string>

#include "platform/audio.h"

namespace mc {

class PulseAudioSystem final : public AudioSystem {
public:
    // `applicationName` is what the sound server shows for our streams. The server is the
    // default one (PULSE_SERVER and the usual client configuration apply).
    explicit PulseAudioSystem(std::string applicationName);

    std::unique_ptr<AudioCaptureStream> openCapture(const AudioFormat& format, size_t bufferBytes,
                                                    CaptureHandler onBuffer, std::string* error) override;
    std::unique_ptr<AudioPlaybackStream> openPlayback(const AudioFormat& format, PlayedHandler onPlayed,
                                                      std::string* error) override;

private:
    std::string applicationName_;
};

}  // namespace mc

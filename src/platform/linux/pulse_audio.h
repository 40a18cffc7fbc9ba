#pragma once
// The audio seam on PulseAudio's asynchronous API: every stream is one server connection with an
// event-loop thread of its own (pa_threaded_mainloop with pa_stream). Nothing blocks in a read or
// a write, so stopping and releasing a stream never waits for the input or the output, and nothing
// waits on the main loop.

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

#pragma once
// What the session controller asks of the microphone recorder.

namespace mc {

class KQZAQRecorderDelegate;

class IKQZVADAQRecorder {
public:
    virtual ~IKQZVADAQRecorder() = default;
    // The receiver of captured buffers, held weakly.
    virtual void setDelegate(KQZAQRecorderDelegate* delegate) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace mc

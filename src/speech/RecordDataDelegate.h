#pragma once
#include <memory>
#include <string>

namespace mc {

class iflyResponseData;

// Delegate of the speech-recognition client. Called on the main thread.
class RecordDataDelegate {
public:
    virtual ~RecordDataDelegate() = default;
    // One dictation reply.
    virtual void recordData(const std::shared_ptr<iflyResponseData>& data) = 0;
    // One real-time (meeting) result text, unchanged.
    virtual void recordLongData(const std::string& text) = 0;
    // A second-service result text.
    virtual void recordTlData(const std::string& text) = 0;
    virtual void connectNQSocket(bool connected) = 0;
};

}  // namespace mc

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
    // One reply of a dictation connection that a newer connection replaced after its end frame
    // went out: the previous dictation's, kept apart from the current one's. Does nothing unless
    // the delegate follows a previous dictation.
    virtual void recordEndedData(const std::shared_ptr<iflyResponseData>&) {}
    // One real-time (meeting) result text, unchanged.
    virtual void recordLongData(const std::string& text) = 0;
    // A second-service result text.
    virtual void recordTlData(const std::string& text) = 0;
    virtual void connectNQSocket(bool connected) = 0;
};

}  // namespace mc

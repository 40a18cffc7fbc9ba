#pragma once
#include <cstdint>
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
    // One dictation reply of the connection that served dictation `dictation` (the number given
    // to the client's connect; 0 for none): each reply names the dictation whose connection it
    // came on, so that the replies of a connection kept open after the next dictation started
    // are never taken for the next one's. By default the same as recordData(data).
    virtual void recordData(uint64_t /*dictation*/, const std::shared_ptr<iflyResponseData>& data) { recordData(data); }
    // Nothing more comes for dictation `dictation`: its audio has ended and its connection
    // closed, failed or passed its deadline without a final result, or it never had an open
    // connection. The client has written the one warning that says why.
    virtual void dictationGaveUp(uint64_t /*dictation*/) {}
    // One real-time (meeting) result text, unchanged.
    virtual void recordLongData(const std::string& text) = 0;
    // A second-service result text.
    virtual void recordTlData(const std::string& text) = 0;
    virtual void connectNQSocket(bool connected) = 0;
};

}  // namespace mc

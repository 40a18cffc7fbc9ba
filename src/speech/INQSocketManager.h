#pragma once
// What the session controller asks of the speech-recognition client.

#include <cstdint>
#include <vector>

namespace mc {

class RecordDataDelegate;

class INQSocketManager {
public:
    virtual ~INQSocketManager() = default;
    // Asks for credentials and opens a new connection for dictation `dictation` (a number the
    // controller gives each dictation; 0 for a meeting); its replies and its give-up name that
    // number. Returns at once. Main thread.
    virtual void connect(uint64_t dictation) = 0;
    // Closes and forgets the current connection and any pending reconnect. Main thread.
    virtual void close() = 0;
    // The session can send no more audio (its end frame has been handed over): no reconnect
    // from now until the next connect(); a connection not open yet is closed, an open one stays
    // for the result still to come. Main thread.
    virtual void finishSending() = 0;
    // A new session starts: a dictation connection whose audio has ended and whose final result
    // has not come stops being current and stays open only for that result (its replies name
    // its dictation), until it comes or the connection's deadline passes. Main thread.
    virtual void setAsideEndedConnection() = 0;
    // Sends one PCM chunk (or end marker) with a frame status while a connection is open;
    // otherwise the chunk is dropped. Callable from any thread at once.
    virtual void sendDataMessage(const std::vector<uint8_t>& data, int32_t withStatus) = 0;
    // The receiver of results, not owned.
    virtual void setDelegete(RecordDataDelegate* delegete) = 0;
};

}  // namespace mc

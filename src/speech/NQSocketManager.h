#pragma once
// The client of the cloud speech-recognition service.
//
// It keeps at most one WebSocket connection and speaks one of the service's two interfaces on
// it, chosen by DeviceInfo's stream kind when the connection is requested: dictation (kind 0:
// JSON text frames with Base64 audio, JSON replies handed on as models) or real-time
// transcription (kind 1: binary audio frames, replies handed on as text). Every connect first
// fetches the service credentials from the back end, stores them in DeviceInfo and signs the
// interface's URL. A failed or abnormally closed connection is followed by a new connect
// 3.0 s later, without limit, for as long as the session it serves can still send audio: from
// connect() until finishSending() or close(). After that a failure or an abnormal close ends the
// connection with a warning and no reconnect.
//
// Every connection serves one dictation, the number given to connect(dictation) (a reconnect
// serves the same one), and every reply is handed on with that number (recordData(dictation,
// reply)), so that the controller puts it with its own dictation. A dictation connection whose
// audio has ended (finishSending) waits for its final result for at most kResultDeadline; then
// it is closed. When the next session starts meanwhile (setAsideEndedConnection, connect), that
// connection stops being current but stays open, sending nothing more, for its replies, until
// its final result or its deadline; any number of them may wait at once.
//
// A dictation whose audio has ended and that gets no final result is given up with exactly one
// warning that says why (the credentials had not come, its connection was not open, it failed,
// the service closed it with code C, no result within the deadline), and the delegate hears
// dictationGaveUp(dictation). A connection whose opening handshake has not completed within
// kOpenDeadline is given up as a failed one (and dialled again while its session can send).
// What fails while a dictation can still send (credentials, a refused connection, the open
// deadline) is a debug line, and the last such reason goes into that one warning; an open
// connection lost while it can send warns at once, as that dictation's one warning, and its
// give-up is then a debug line. A dictation whose final result has come gets no such warning:
// at finishSending the connection that gave it is closed. A session without a dictation (a
// meeting) warns at the first failure of a run.
//
// Threads: everything runs on the main thread except sendDataMessage, which may be called from
// any thread at once; the status, the current connection, its stream kind and whether its audio
// has ended are guarded by one lock. A frame is built outside the lock and handed to the
// connection under it (the connection only queues it), so frames leave in hand-over order and
// no sender waits for the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vector>

#include "common/DataOperateTools.h"
#include "platform/log.h"
#include "speech/INQSocketManager.h"

namespace mc {

class DataApplication;
class DeviceInfo;
class HttpCancellation;
class RecordDataDelegate;
class Services;
class Settings;
class Timer;
class WebSocket;
struct SpeechCredentials;

// Where a connection of one stream kind goes.
struct SpeechEndpoint {
    std::string serviceName;  // the credential request's "name"
    std::string host;
    std::string url;          // wss://host/path
};

class NQSocketManager final : public INQSocketManager, public std::enable_shared_from_this<NQSocketManager> {
public:
    // The frame status of the last audio of a stream (the session controller's ending status).
    static constexpr int32_t kLastFrameStatus = 2;
    // The stream kind of no connection.
    static constexpr int32_t kNoStream = -1;
    // The close code of a normal closure.
    static constexpr int kNormalClosure = 1000;
    // Connection status.
    enum : uint64_t { StatusOpening = 0, StatusOpen = 1, StatusFailed = 2, StatusClosedAbnormally = 3, StatusClosed = 4 };

    // Creation: overtime 3.0, reconnectCount at its largest, urlString the signed dictation URL
    // of what DeviceInfo holds now. The client sends no pings of its own and keeps no timer
    // while no connection is asked for. Main thread; make it with std::make_shared.
    explicit NQSocketManager(Services& services);
    ~NQSocketManager();
    NQSocketManager(const NQSocketManager&) = delete;
    NQSocketManager& operator=(const NQSocketManager&) = delete;

    // The one instance of the installed Services, made on first use.
    static NQSocketManager& sharedInstance();
    // The one instance of `services`, made there on first use.
    static NQSocketManager& sharedInstance(Services& services);

    // How long a dictation connection waits for its final result once its audio has ended.
    static constexpr double kResultDeadline = 10.0;

    // How long a connection may take to open (TLS and the WebSocket handshake).
    static constexpr double kOpenDeadline = 5.0;

    // Requests credentials and opens a new connection when they come (after setting aside an
    // ended dictation connection), for dictation `dictation` (0: none, e.g. a meeting).
    // Returns at once. Main thread.
    void connect(uint64_t dictation) override;
    // The same for the dictation of the last connect(dictation) (the reconnect timer's action).
    void connect();
    // A new session starts: a dictation connection whose audio has ended and whose final result
    // has not come stops being current; it stays open for its replies (which name its dictation) until
    // its final result or its deadline. Main thread.
    void setAsideEndedConnection() override;
    // Closes and forgets the current connection; cancels a pending reconnect. Main thread.
    void close() override;
    // The session this client serves can send no more audio (its end frame has been handed
    // over): until the next connect(), a failure or an abnormal close is followed by no
    // reconnect, a pending reconnect is cancelled and a credential reply still on its way opens
    // nothing. An open connection stays current, for the result still to come; one that is not
    // open could carry neither the end frame nor a result and is closed and forgotten now.
    // Main thread.
    void finishSending() override;
    // Sends one audio chunk on the current connection while it is open; drops it otherwise.
    // A null chunk is no chunk; an empty one is. Any thread. The frames of a connection leave in
    // the order the calls handed them over, and the end of the audio is final: after the
    // dictation's end frame (status 2) nothing more goes out on that connection, after a
    // meeting's end marker nothing but the end marker again.
    void sendDataMessage(const Bytes* data, int32_t withStatus);
    void sendDataMessage(const Bytes& data, int32_t withStatus) override { sendDataMessage(&data, withStatus); }
    // Schedules the next connect `overtime` seconds from now, while the session can still send
    // audio. Main thread.
    void reconnect();
    // The signed dictation / real-time URL of what DeviceInfo holds now.
    std::string getIFShortVoiceAuthUrl();
    std::string getIFLongVoiceAuthUrl();
    // The second recognition service's address.
    std::string getTlUrl();
    // Sends the text as one text frame on the current connection, whatever the status.
    void sendMessage(const std::optional<std::string>& text);

    RecordDataDelegate* delegete() const { return delegete_.load(); }
    void setDelegete(RecordDataDelegate* delegate) override { delegete_.store(delegate); }
    double overtime() const { return overtime_; }
    void setOvertime(double value) { overtime_ = value; }
    double resultDeadline() const { return resultDeadline_; }
    void setResultDeadline(double seconds) { resultDeadline_ = seconds; }
    double openDeadline() const { return openDeadline_; }
    void setOpenDeadline(double seconds) { openDeadline_ = seconds; }
    // Connections whose audio has ended and whose final result has not come, current or set aside.
    size_t awaitingResults() const { return awaiting_.size(); }
    uint64_t reconnectCount() const { return reconnectCount_; }
    void setReconnectCount(uint64_t value) { reconnectCount_ = value; }
    uint64_t status() const;
    void setStatus(uint64_t value);
    std::shared_ptr<WebSocket> webSocket() const;
    void setWebSocket(std::shared_ptr<WebSocket> socket);
    // The pending reconnect timer, or null once it fired or was cancelled.
    std::shared_ptr<Timer> timer() const;
    void setTimer(std::shared_ptr<Timer> timer) { timer_ = std::move(timer); }
    std::string urlString() const;
    void setUrlString(std::string value);
    uint64_t currentCount() const { return currentCount_; }
    void setCurrentCount(uint64_t value) { currentCount_ = value; }
    uint64_t curStatus() const { return curStatus_.load(); }
    void setCurStatus(uint64_t value) { curStatus_.store(value); }

    // The stream kind kept with the current connection (-1 when there is none).
    int32_t webSocketStreamType() const;

    // Builders, exposed for tests.
    static SpeechEndpoint endpointFor(int32_t streamType, const std::optional<std::string>& inputLanguage,
                                      const Settings& settings);
    static std::string shortVoiceAuthUrl(const DeviceInfo& info, const std::string& date);
    static std::string longVoiceAuthUrl(const DeviceInfo& info, const std::string& timeStamp);
    static std::string dictationFrame(const std::string& appId, const std::string& language, int32_t ptt,
                                      const std::string& accent, int32_t status, const uint8_t* audio, size_t size);

private:
    // Ends reconnecting (and what a credential reply still on its way would open), and closes
    // and forgets the current connection, or only one that is not open when `keepOpenConnection`.
    void stopSending(bool keepOpenConnection);
    class Link;
    friend class Link;

    std::shared_ptr<DeviceInfo> deviceInfo() const;
    // `unreadable`: without credentials, which part of the reply could not be read.
    void credentialsArrived(uint64_t generation, int32_t streamType, uint64_t dictation,
                            const std::optional<SpeechCredentials>& credentials, const std::string& unreadable);
    void credentialsFailed(uint64_t generation, const std::string& why);
    // Gives up dictation `dictation` with one warning saying why; a debug line when its one
    // warning was written already (`warned`) or its text has come (`textCame`).
    void giveUp(uint64_t dictation, const std::string& why, bool warned, bool textCame);
    // A failure of the current session's connection while it can send (it is dialled again):
    // one line, `againLine` when it repeats; a warning only as sessionFailed's comment says.
    void sessionFailed(uint64_t dictation, bool wasOpen, const std::string& line, const std::string& againLine);
    void openDeadlinePassed(const std::shared_ptr<WebSocket>& socket);
    // Whether a report of `socket` is heard: it is the current connection, or there is none
    // (a connection closed by close() still reports its close).
    bool hears(const WebSocket& socket) const;
    void didOpen(WebSocket& socket);
    void didReceiveText(WebSocket& socket, int32_t streamType, uint64_t dictation, const std::string& text);
    void didFail(WebSocket& socket, uint64_t dictation, const std::string& reason);
    void didClose(WebSocket& socket, uint64_t dictation, int code, const std::string& reason);
    // Connections waiting for their final result (main thread).
    struct Awaiting {
        std::shared_ptr<WebSocket> socket;
        std::shared_ptr<Timer> deadline;
        uint64_t dictation = 0;
        bool warned = false;    // its dictation's one warning was written while its key was held
        bool textCame = false;  // a final result of its dictation came (and went out) before
    };
    // Forgets the wait of `socket` (its deadline cancelled) and returns it; nullopt when none.
    std::optional<Awaiting> takeAwaiting(const WebSocket& socket);
    void giveUp(const Awaiting& waited, const std::string& why);
    void awaitResult(const std::shared_ptr<WebSocket>& socket, uint64_t dictation);
    // Forgets the wait of `socket` (its deadline cancelled); false when it had none.
    bool stopAwaiting(const WebSocket& socket);
    // The seconds since `since` on the main loop's clock.
    double secondsSince(double since) const;
    bool isCurrent(const WebSocket& socket) const;
    void resultDeadlinePassed(const std::shared_ptr<WebSocket>& socket);
    // A connection that is no longer current ends: closed, and it reports nothing more.
    static void letGo(const std::shared_ptr<WebSocket>& socket);
    // Under the lock: when `socket` is still the current open connection and its audio has not
    // ended (or `mayFollowEnd`), calls `send` and records whether the frame `ends` the audio.
    // False when the frame was dropped.
    template <class Send>
    bool handOver(const std::shared_ptr<WebSocket>& socket, bool ends, bool mayFollowEnd, Send send);

    Services& services_;
    // The device record's holder of services_, taken once: a send reads the record without a
    // look-up in the Services.
    std::shared_ptr<DataApplication> application_;
    std::atomic<RecordDataDelegate*> delegete_{nullptr};
    double overtime_ = 3.0;
    double resultDeadline_ = kResultDeadline;
    double openDeadline_ = kOpenDeadline;
    // The dictation the connections asked for from now on serve (see connect(dictation)).
    uint64_t dictation_ = 0;
    int32_t sessionStreamType_ = kNoStream;  // the stream kind of the last connect()
    // The credential request under way (its number; 0 when none) and when it was made.
    uint64_t asking_ = 0;
    double askedAt_ = 0;
    // When the current connection was opened; its open deadline.
    double openedAt_ = 0;
    std::shared_ptr<Timer> openTimer_;
    // What went wrong last in the session (for the warning of a dictation that ends without a
    // connection).
    std::string lastProblem_;
    // The session's dictation whose one warning was written while its key was held (a connection
    // lost after it had opened), and the dictation whose final result came last (0: none).
    uint64_t warnedDictation_ = 0;
    uint64_t resultedDictation_ = 0;
    std::vector<Awaiting> awaiting_;
    // A connection that fails again and again while the key is held says so once per session.
    log::Once failureLog_;
    // Replies of the service that cannot be read are said once per session.
    log::Once unreadableReplyLog_;
    uint64_t reconnectCount_ = ~uint64_t{0};
    std::shared_ptr<Timer> timer_;
    uint64_t currentCount_ = 0;
    std::atomic<uint64_t> curStatus_{0};
    uint64_t requests_ = 0;  // credential requests made so far; each is numbered by this count
    // The last credential request made; cancelled when the session ends (stopSending).
    std::shared_ptr<HttpCancellation> credentialRequest_;
    // The session served can still send audio: a failed or abnormally closed connection is
    // followed by a reconnect. Set by connect(), cleared by finishSending() and close().
    bool sending_ = false;
    // The request whose reply opened the current connection, or the last one made before a
    // close: replies to it and to older requests open nothing.
    uint64_t heard_ = 0;

    mutable std::mutex mutex_;  // guards the four below and urlString_
    uint64_t status_ = StatusOpening;
    std::shared_ptr<WebSocket> socket_;
    int32_t socketStreamType_ = kNoStream;
    uint64_t socketDictation_ = 0;  // the dictation socket_ serves
    bool socketEnded_ = false;  // the end of the audio was handed over on socket_
    bool socketFinal_ = false;  // a final result came on socket_
    std::string urlString_;
};

}  // namespace mc

/*
 * Streams recorded audio to a speech service over a WebSocket and hands the replies to a delegate.
 * connect() asks the back end for credentials, their arrival signs an address and opens a
 * connection, sendDataMessage() then feeds it, and finishSending() or close() ends the session. A
 * dictation's connection whose audio has ended waits in awaiting_ for its final reply, while the
 * next session may already be opening another. Sessions, timers and the waiting list are handled
 * on the main loop without a lock; mutex_ guards the current connection, its flags and status_,
 * which audio senders on other threads also read.
 */
#include "speech/NQSocketManager.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/DataApplication.h"
#include "common/DeviceInfo.h"
#include "platform/json_text.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/websocket.h"
#include "services/HttpManager.h"
#include "services/TimeOperateTools.h"
#include "speech/Data.h"
#include "speech/RecordDataDelegate.h"
#include "speech/iflyResponseData.h"

namespace mc {

namespace {

const char kCredentialPath[] = "appapi/system/getAppConfig";
// The binary frame that ends a meeting's audio on a real-time connection.
const char kMeetingEndMarker[] = "{\"end\": true}";

// The contents of a JSON string for the text (quotes, backslashes and controls escaped).
void appendJsonString(std::string& out, const std::string& text) {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw.
    std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // dump() wraps the text in quotes, so the result has at least two characters and the outer
    // pair is cut off: a"b is dumped as "a\"b" and a\"b is appended. The caller writes the
    // surrounding quotes itself.
    out.append(quoted, 1, quoted.size() - 2);
}

// Precondition: what is not empty, since an empty string is found at whatever position the search
// has reached and the loop would not end.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
        text.replace(pos, what.size(), with);
    return text;
}

// An absent text contains nothing, so callers need no check of their own.
bool contains(const std::optional<std::string>& text, const char* part) {
    return text && text->find(part) != std::string::npos;
}

}  // namespace

// The delegate of one connection: it keeps the stream kind the connection was requested with
// and forwards the reports to the client while the client lives.
class NQSocketManager::Link final : public WebSocketDelegate {
public:
    // The owner is held weakly because the socket holds this delegate and the manager holds the
    // socket; a strong pointer would close a cycle. The stream kind and dictation are copies from
    // the time of the request, as the manager's own may belong to a later session when a reply
    // comes.
    Link(std::weak_ptr<NQSocketManager> owner, int32_t streamType, uint64_t dictation)
        : owner_(std::move(owner)), streamType_(streamType), dictation_(dictation) {}

    void webSocketDidOpen(WebSocket& socket) override {
        // The locked pointer keeps the manager alive until the call returns, even if its last
        // other owner lets go meanwhile.
        if (auto owner = owner_.lock()) owner->didOpen(socket);
    }
    void webSocketDidReceiveText(WebSocket& socket, const std::string& text) override {
        if (auto owner = owner_.lock()) owner->didReceiveText(socket, streamType_, dictation_, text);
    }
    void webSocketDidReceiveData(WebSocket&, const std::vector<uint8_t>&) override {}  // carries nothing we use
    void webSocketDidFail(WebSocket& socket, const std::string& error) override {
        if (auto owner = owner_.lock()) owner->didFail(socket, dictation_, error);
    }
    void webSocketDidClose(WebSocket& socket, int code, const std::string& reason, bool) override {
        if (auto owner = owner_.lock()) owner->didClose(socket, dictation_, code, reason);
    }

private:
    std::weak_ptr<NQSocketManager> owner_;
    int32_t streamType_;
    uint64_t dictation_;
};

// application_ must be set before the address is built, because deviceInfo() dereferences it
// unchecked. The largest uint64_t as reconnectCount_ means reconnecting has no practical limit.
// The address signed here is a starting value: credentialsArrived() signs a new one for the
// connection it opens.
NQSocketManager::NQSocketManager(Services& services) : services_(services) {
    DataApplication::shareInfo(services);
    application_ = services.find<DataApplication>();
    overtime_ = 3.0;
    reconnectCount_ = ~uint64_t{0};
    urlString_ = getIFShortVoiceAuthUrl();
}

NQSocketManager::~NQSocketManager() {
    if (credentialRequest_) credentialRequest_->cancel();
    if (openTimer_) openTimer_->cancel();
    if (timer_) timer_->cancel();
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard lock(mutex_);
        socket = std::move(socket_);
    }
    // The delegate is removed before closing, so the close is not reported to a manager that is
    // being destroyed.
    if (socket) {
        socket->setDelegate(nullptr);
        socket->close();
    }
    for (auto& waiting : awaiting_) {
        if (waiting.deadline) waiting.deadline->cancel();
        // The current connection can also be in the waiting list, when its audio has ended and no
        // new session has begun. It was closed above and is skipped here.
        if (waiting.socket != socket) letGo(waiting.socket);
    }
}

NQSocketManager& NQSocketManager::sharedInstance() { return sharedInstance(Services::installed()); }

NQSocketManager& NQSocketManager::sharedInstance(Services& services) {
    // The instance has to be owned by a shared_ptr: the timers, requests and delegates created
    // here use weak_from_this().
    return services.get<NQSocketManager>([](Services& s) { return std::make_shared<NQSocketManager>(s); });
}

std::shared_ptr<DeviceInfo> NQSocketManager::deviceInfo() const { return application_->deviceInfo(); }

// Chooses the service by stream kind and, for dictation, the host by a substring of the language:
// "zh_cn" and "en_us" go to the dictation host, "ja_jp" to the minority host. The paths matter
// beyond the address, as shortVoiceAuthUrl() signs "/v2/iat" literally; changing it here means
// changing it there.
SpeechEndpoint NQSocketManager::endpointFor(int32_t streamType, const std::optional<std::string>& inputLanguage,
                                            const Settings& settings) {
    SpeechEndpoint endpoint;
    if (streamType == kStreamMeeting) {
        endpoint.serviceName = "longRecognition";
        endpoint.host = settings.string("speech_realtime_host");
        endpoint.url = "wss://" + endpoint.host + "/v1/ws";
        return endpoint;
    }
    endpoint.serviceName = "voiceDictation";
    if (contains(inputLanguage, "cn") || contains(inputLanguage, "en"))
        endpoint.host = settings.string("speech_dictation_host");
    else
        endpoint.host = settings.string("speech_minority_host");
    endpoint.url = "wss://" + endpoint.host + "/v2/iat";
    return endpoint;
}

// The number is stored because a reconnect calls connect() without an argument and must carry on
// the same dictation. Zero stands for a session without one.
void NQSocketManager::connect(uint64_t dictation) {
    dictation_ = dictation;
    connect();
}

double NQSocketManager::secondsSince(double since) const { return services_.mainLoop().now() - since; }

// Starts a session, or dials again within a running one, by requesting credentials; the socket
// itself is made in credentialsArrived(). Must run on the main thread. Host and address are stored
// in the device info first, because the signing functions read them from there when the reply
// comes.
void NQSocketManager::connect() {
    assert(services_.mainLoop().isMainThread());
    auto info = deviceInfo();
    const int32_t streamType = info->streamType();
    SpeechEndpoint endpoint = endpointFor(streamType, info->inputLanguage(), services_.settings());
    info->setHost(endpoint.host);
    info->setHostUrl(endpoint.url);

    // Without this step, a final reply to the previous dictation would mark the current connection
    // as finished, and a finishSending() of the new session could take that result for its own.
    setAsideEndedConnection();
    // A reconnect arrives here with sending_ still true, so the last problem and the record of
    // warnings given survive it. That keeps a dictation to one warning across several attempts.
    if (!sending_) {  // a new session
        lastProblem_.clear();
        unreadableReplyLog_.reset();
        warnedDictation_ = 0;
        resultedDictation_ = 0;
    }
    sending_ = true;
    sessionStreamType_ = streamType;
    // Numbers the requests so that late replies can be told apart. With requests 4 and 5 under
    // way, a reply to 5 sets heard_ to 5 and a later reply to 4 is dropped; if 4 answers first, 5
    // still replaces its connection.
    const uint64_t generation = ++requests_;
    const uint64_t dictation = dictation_;
    asking_ = generation;
    askedAt_ = services_.mainLoop().now();
    // Held weakly, so a request under way does not prolong the manager's life; a reply after its
    // end does nothing.
    std::weak_ptr<NQSocketManager> weak = weak_from_this();
    credentialRequest_ = HttpManager::postSignUrl(
        kCredentialPath, nlohmann::json{{"name", endpoint.serviceName}},
        [weak, generation, streamType, dictation](const HttpOperation&, const std::optional<nlohmann::json>& reply) {
            auto self = weak.lock();
            if (!self) return;
            std::string unreadable;
            auto credentials = HttpManager::credentialsFromReply(reply, &unreadable);
            self->credentialsArrived(generation, streamType, dictation, credentials, unreadable);
        },
        [weak, generation](const HttpOperation&, const HttpError& error) {
            if (auto self = weak.lock()) self->credentialsFailed(generation, error.message);
        },
        // A dictation says why in its one warning when it ends without text; a session without
        // one (a meeting) has only this line.
        dictation != 0 ? log::Level::Debug : log::Level::Warning);
}

// Records the reason for finishSending() to report and schedules no new attempt. Failures of an
// older request, or of one ended by stopSending(), do not match asking_ and are ignored.
void NQSocketManager::credentialsFailed(uint64_t generation, const std::string& why) {
    if (generation != asking_) return;
    asking_ = 0;
    lastProblem_ = "the credential request failed: " + why;
}

// Turns a credential reply into a connection: stores the credentials, signs the address, retires
// the old socket and opens the new one. Stream kind and dictation are those of the request, which
// may differ from the manager's current ones.
void NQSocketManager::credentialsArrived(uint64_t generation, int32_t streamType, uint64_t dictation,
                                         const std::optional<SpeechCredentials>& credentials,
                                         const std::string& unreadable) {
    // An older request's reply leaves asking_ alone, as the newest request is still unanswered.
    if (generation == asking_) asking_ = 0;
    if (!credentials) {
        // Which part could not be read, never what the reply holds. A dictation says it again in
        // its one warning when it ends without text; a meeting has only this line.
        lastProblem_ = "the back end's reply held no credentials: " + unreadable;
        log::write(dictation != 0 ? log::Level::Debug : log::Level::Warning, "speech: " + lastProblem_);
        return;
    }
    // Requests do not wait for each other: any that succeeds replaces the connection, unless it
    // is older than the one whose reply opened the current connection, or than a close.
    if (generation <= heard_) return;
    heard_ = generation;
    auto info = deviceInfo();
    // The credentials go into the device info before signing, since both address functions read
    // them from there.
    info->setAppid(credentials->appId);
    info->setApiSecret(credentials->apiSecret);
    info->setApiKey(credentials->apiKey);
    std::string url = streamType == kStreamMeeting ? getIFLongVoiceAuthUrl() : getIFShortVoiceAuthUrl();
    setUrlString(url);

    // The old connection is taken out under the lock but closed after it is released, because the
    // methods that handle a connection's reports take the same lock. Until the new one is stored,
    // socket_ is null and audio chunks are dropped.
    std::shared_ptr<WebSocket> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(socket_);
        socketStreamType_ = kNoStream;
    }
    // A connection still waiting for its final result stays open for it (set aside).
    if (old && !std::any_of(awaiting_.begin(), awaiting_.end(), [&](const Awaiting& w) { return w.socket == old; }))
        letGo(old);
    WebSocketConnector* connector = services_.platform().webSockets;
    std::shared_ptr<WebSocket> socket = connector ? connector->makeWebSocket(url) : nullptr;
    if (!socket) {  // a URL the client cannot parse opens nothing
        // The host, from the settings; the signed address is never written.
        lastProblem_ = connector ? "its connection could not be made: the address for host \"" +
                                       info->host().value_or("") + "\" does not parse"
                                 : std::string("its connection could not be made: there is no WebSocket client");
        log::write(dictation != 0 ? log::Level::Debug : log::Level::Warning, "speech: " + lastProblem_);
        return;
    }
    // The delegate, the connection's state and the deadline are all set before open(), so a report
    // that comes at once finds them in place.
    socket->setDelegate(std::make_shared<Link>(weak_from_this(), streamType, dictation));
    {
        // These fields change together under one lock, so a sender on another thread cannot pair
        // the new socket with the old one's stream kind or end flags.
        std::lock_guard lock(mutex_);
        socket_ = socket;
        socketStreamType_ = streamType;
        socketDictation_ = dictation;
        socketEnded_ = false;
        socketFinal_ = false;
        status_ = StatusOpening;
    }
    // The opening handshake has its deadline, as the credential request has.
    openedAt_ = services_.mainLoop().now();
    if (openTimer_) openTimer_->cancel();
    std::weak_ptr<NQSocketManager> weakSelf = weak_from_this();
    // The timer holds the socket weakly, so a connection replaced before the deadline is not kept
    // alive by it.
    std::weak_ptr<WebSocket> weakSocket = socket;
    openTimer_ = services_.mainLoop().schedule(openDeadline_, false, [weakSelf, weakSocket] {
        auto self = weakSelf.lock();
        auto opening = weakSocket.lock();
        if (self && opening) self->openDeadlinePassed(opening);
    });
    socket->open();
}

// Ends a handshake that took too long and dials again while the session runs. A connection that
// was replaced, or that has opened or failed meanwhile, is left alone.
void NQSocketManager::openDeadlinePassed(const std::shared_ptr<WebSocket>& socket) {
    openTimer_.reset();
    {
        std::lock_guard lock(mutex_);
        if (socket_ != socket || status_ != StatusOpening) return;
        socket_.reset();
        socketStreamType_ = kNoStream;
        status_ = StatusFailed;
    }
    // letGo() also removes the delegate, so this connection cannot report a failure of its own and
    // cause a second reconnect.
    letGo(socket);
    char why[96];
    std::snprintf(why, sizeof why, "its connection was not open %.1f s after it was asked for", openDeadline_);
    lastProblem_ = why;
    if (!sending_) return;
    std::snprintf(why, sizeof why, "%.1f s", openDeadline_);
    sessionFailed(dictation_, /*wasOpen=*/false, std::string("the connection was not open within ") + why,
                  std::string("the connection was not open within ") + why + " again");
    reconnect();
}

// Writes one log line for a lost or unopened connection, with line for the first failure of a run
// and againLine for the rest. didOpen() and stopSending() end a run. A meeting that fails three
// times in a row gives one warning and two debug lines; a dictation that loses an open connection
// warns once, and warnedDictation_ then keeps its later failures at debug level.
void NQSocketManager::sessionFailed(uint64_t dictation, bool wasOpen, const std::string& line,
                                    const std::string& againLine) {
    const bool first = failureLog_.first();
    // A session without a dictation (a meeting) warns at the first failure of a run. A dictation
    // warns at once only when a connection that had opened is lost (with the audio sent on it),
    // once; other failures are said in its one warning if it ends without text.
    bool warn = first;
    if (dictation != 0) {
        warn = wasOpen && warnedDictation_ != dictation;
        if (warn) warnedDictation_ = dictation;
    }
    log::write(warn ? log::Level::Warning : log::Level::Debug, "speech: " + (first ? line : againLine));
}

// textCame is tested before warned, so a dictation whose text has arrived is not logged as one
// without a result. The choice concerns the log alone: the delegate is told in all three cases,
// unless the number is zero.
void NQSocketManager::giveUp(uint64_t dictation, const std::string& why, bool warned, bool textCame) {
    if (textCame)  // its text went out: this connection only ends
        log::debug("speech: the dictation's connection ended after its text had come: %s", why.c_str());
    else if (warned)  // its one warning has been written
        log::debug("speech: the dictation got no result: %s", why.c_str());
    else
        log::warning("speech: the dictation got no result: %s", why.c_str());
    if (dictation == 0) return;
    if (RecordDataDelegate* delegate = delegete()) delegate->dictationGaveUp(dictation);
}

// Ends the session without waiting for a result, unlike finishSending(); a dictation still awaited
// on the current connection is given up at once.
void NQSocketManager::close() { stopSending(/*keepOpenConnection=*/false); }

// Ends the audio of the session but leaves time for its result. An open dictation connection goes
// to awaitResult(), one that already gave its final result is closed, and a dictation with no open
// connection is given up with the reason found below. sending_ is read first because stopSending()
// clears it; with no session running, no dictation is given up here.
void NQSocketManager::finishSending() {
    const bool live = sending_;
    const uint64_t dictation = dictation_;
    // Why a dictation whose audio ends now can get no result, when it can get none.
    std::string why;
    std::shared_ptr<WebSocket> socket;
    bool resultCame = false;  // the open connection gave its final result already
    {
        std::lock_guard lock(mutex_);
        if (socket_ && status_ == StatusOpen) {
            if (socketFinal_) resultCame = true;
            else if (socketStreamType_ == 0) socket = socket_;
        } else if (asking_ != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "the credentials had not come %.1f s after they were asked for",
                          secondsSince(askedAt_));
            why = text;
        } else if (socket_ && status_ == StatusOpening) {
            char text[96];
            std::snprintf(text, sizeof text, "its connection was not open %.1f s after it was asked for",
                          secondsSince(openedAt_));
            why = text;
        } else {
            why = lastProblem_.empty() ? "it had no connection" : lastProblem_;
        }
    }
    // An open connection stays for the result still to come; one not open yet dropped the end
    // frame, so no result can come on it. One whose final result came has nothing more to give.
    stopSending(/*keepOpenConnection=*/!resultCame);
    if (resultCame) {
        log::debug("speech: the dictation's result came before its end; its connection is closed");
        return;
    }
    if (socket) awaitResult(socket, dictation);
    else if (live && sessionStreamType_ != kStreamMeeting)
        giveUp(dictation, why, dictation != 0 && dictation == warnedDictation_,
               dictation != 0 && dictation == resultedDictation_);
}

// Takes the current connection out of socket_ when it waits in awaiting_ for its result. The list
// entry still owns it, so it stays open and didReceiveText() treats its replies as those of an
// earlier dictation.
void NQSocketManager::setAsideEndedConnection() {
    assert(services_.mainLoop().isMainThread());
    std::lock_guard lock(mutex_);
    if (!socket_ || !std::any_of(awaiting_.begin(), awaiting_.end(), [&](const Awaiting& w) { return w.socket == socket_; }))
        return;
    // It keeps its delegate and its deadline; nothing is sent on it any more.
    socket_.reset();
    socketStreamType_ = -1;
}

// Closes a connection nobody follows any more. Without its delegate, nothing it reports later
// reaches this object; stopSending() closes differently because it wants the close report.
void NQSocketManager::letGo(const std::shared_ptr<WebSocket>& socket) {
    socket->close();
    socket->setDelegate(nullptr);
}

bool NQSocketManager::isCurrent(const WebSocket& socket) const {
    std::lock_guard lock(mutex_);
    return socket_.get() == &socket;
}

// Puts a connection on the waiting list with a deadline for its final result. Calling it twice for
// one connection changes nothing, so the first deadline stands. The entry owns the socket, while
// the timer refers to it weakly.
void NQSocketManager::awaitResult(const std::shared_ptr<WebSocket>& socket, uint64_t dictation) {
    if (std::any_of(awaiting_.begin(), awaiting_.end(), [&](const Awaiting& w) { return w.socket == socket; })) return;
    std::weak_ptr<NQSocketManager> weak = weak_from_this();
    std::weak_ptr<WebSocket> weakSocket = socket;
    auto deadline = services_.mainLoop().schedule(resultDeadline_, false, [weak, weakSocket] {
        auto self = weak.lock();
        auto socket = weakSocket.lock();
        if (self && socket) self->resultDeadlinePassed(socket);
    });
    // Both facts are copied now because connect() resets the members when the next session begins,
    // possibly before this result comes. The test for zero is needed as zero is also the members'
    // reset value, and a session without a dictation would otherwise match.
    const bool warned = dictation != 0 && dictation == warnedDictation_;
    const bool textCame = dictation != 0 && dictation == resultedDictation_;
    awaiting_.push_back({socket, std::move(deadline), dictation, warned, textCame});
}

bool NQSocketManager::stopAwaiting(const WebSocket& socket) { return takeAwaiting(socket).has_value(); }

// Removes the connection's entry and cancels its deadline. A final reply, a failure, a close and
// the deadline all come through here, so the first one settles the dictation and the later ones
// get nothing and cannot give it up again.
std::optional<NQSocketManager::Awaiting> NQSocketManager::takeAwaiting(const WebSocket& socket) {
    auto it = std::find_if(awaiting_.begin(), awaiting_.end(), [&](const Awaiting& w) { return w.socket.get() == &socket; });
    if (it == awaiting_.end()) return std::nullopt;
    if (it->deadline) it->deadline->cancel();
    // Moved out before the erase, which invalidates the iterator.
    Awaiting taken = std::move(*it);
    awaiting_.erase(it);
    return taken;
}

void NQSocketManager::giveUp(const Awaiting& waited, const std::string& why) {
    giveUp(waited.dictation, why, waited.warned, waited.textCame);
}

// Gives up a dictation whose final reply did not come in time. The current connection is cleared
// if it is this one; a set-aside connection leaves the newer session's socket and status
// untouched.
void NQSocketManager::resultDeadlinePassed(const std::shared_ptr<WebSocket>& socket) {
    const auto waited = takeAwaiting(*socket);
    if (!waited) return;
    {
        std::lock_guard lock(mutex_);
        if (socket_ == socket) {
            socket_.reset();
            socketStreamType_ = -1;
            status_ = StatusClosed;
        }
    }
    letGo(socket);
    char why[96];
    std::snprintf(why, sizeof why, "no result within %.0f s of its end; its connection is closed", resultDeadline_);
    giveUp(*waited, why);
}

// Common end of close() and finishSending(). With keepOpenConnection an open connection stays
// current, so its result can still come; one in another state is closed in either case.
void NQSocketManager::stopSending(bool keepOpenConnection) {
    assert(services_.mainLoop().isMainThread());
    sending_ = false;
    // Example: after five requests heard_ becomes 5, so a late reply to request 5 fails the
    // generation check in credentialsArrived(), while the next connect() gets number 6 and passes.
    heard_ = requests_;  // a credential reply still on its way opens nothing
    if (auto request = std::move(credentialRequest_)) request->cancel();  // nor holds a connection
    asking_ = 0;
    if (timer_) timer_->cancel();
    timer_.reset();
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard lock(mutex_);
        if (!keepOpenConnection || status_ != StatusOpen) {
            socket = std::move(socket_);
            socketStreamType_ = kNoStream;
        }
    }
    if (socket) {
        // A connection kept open needs no cancelling here, as didOpen() has already dropped its
        // timer.
        if (openTimer_) openTimer_->cancel();
        openTimer_.reset();
        // A dictation whose result was still awaited gets none now.
        if (auto waited = takeAwaiting(*socket)) giveUp(*waited, "its connection was closed before its result came");
        socket->close();  // it keeps its delegate: its close report still comes
    }
    failureLog_.reset();
}

// Sends one chunk of audio, raw for a meeting or as a JSON frame for a dictation. It may run off
// the main thread, so it copies the connection and stream kind under the lock, builds the frame
// unlocked, and leaves the final check to handOver().
void NQSocketManager::sendDataMessage(const Bytes* data, int32_t withStatus) {
    if (!data) return;
    std::shared_ptr<WebSocket> socket;
    int32_t streamType;
    {
        std::lock_guard lock(mutex_);
        if (status_ != StatusOpen || !socket_) return;  // not open: the chunk is dropped
        socket = socket_;
        streamType = socketStreamType_;
    }
    if (streamType == kStreamMeeting) {
        // The end marker is recognised by its bytes. sizeof counts the terminating zero, so 14 - 1
        // = 13 bytes are compared, and the size test comes first so that std::equal cannot read
        // past the array.
        const bool marker = data->size() == sizeof kMeetingEndMarker - 1 &&
                            std::equal(data->begin(), data->end(), kMeetingEndMarker);
        // The marker ends the meeting's audio and may itself follow an end: a repeated marker is
        // still sent, while audio after the first one is dropped.
        handOver(socket, marker, marker, [&] { socket->sendBinary(*data); });
        return;
    }
    auto info = deviceInfo();
    std::optional<std::string> language = info->inputLanguage();
    std::optional<std::string> accent = info->accent();
    int32_t icCut = info->icCut();
    // Without a language, the frame uses these local defaults at once. The device info gets them
    // too, but on the main loop, so off the main thread the store may happen after this frame has
    // gone.
    if (!language) {
        language = "zh_cn";
        accent = "mandarin";
        icCut = 0;
        auto store = [info] {
            info->setInputLanguage("zh_cn");
            info->setAccent("mandarin");
            info->setIcCut(0);
        };
        if (services_.mainLoop().isMainThread())
            store();
        else
            services_.mainLoop().post(store);
    }
    // ptt is the reverse of icCut: 1 gives 0, and 0 or another value gives 1.
    std::string frame = dictationFrame(info->appid().value_or(""), *language, icCut != 1 ? 1 : 0,
                                       accent.value_or(""), withStatus, data->data(), data->size());
    if (!handOver(socket, withStatus == kLastFrameStatus, false, [&] { socket->sendText(std::move(frame)); })) return;
    uint64_t expected = 0;
    // Moves curStatus_ from 0 to 1 at the first frame handed over since didOpen() zeroed it;
    // another value stays as it is.
    curStatus_.compare_exchange_strong(expected, 1);
}

// Checks the connection again and sends under one lock, since it may have changed after the caller
// copied it. Returns false when the frame is dropped. send runs with mutex_ held, so it must not
// call methods here that take the lock.
template <class Send>
bool NQSocketManager::handOver(const std::shared_ptr<WebSocket>& socket, bool ends, bool mayFollowEnd, Send send) {
    std::lock_guard lock(mutex_);
    // Replaced, closed or failed meanwhile, or its audio has ended: dropped.
    if (socket_ != socket || status_ != StatusOpen) return false;
    if (socketEnded_ && !mayFollowEnd) return false;
    // Once set, the flag stays until another connection is opened, so a late audio chunk cannot
    // follow the last frame.
    socketEnded_ = socketEnded_ || ends;
    // The WebSocket only queues the frame (it never calls back from a send), so handing it over
    // under the lock is quick, and the frames leave in the order the lock was taken.
    send();
    return true;
}

std::string NQSocketManager::dictationFrame(const std::string& appId, const std::string& language, int32_t ptt,
                                            const std::string& accent, int32_t status, const uint8_t* audio,
                                            size_t size) {
    std::string frame;
    // Base64 makes 4 characters of every 3 bytes begun: 1280 bytes need (1280 + 2) / 3 * 4 = 1708.
    // The 240 leaves room for the fixed text, and a longer frame would still grow as needed.
    frame.reserve(240 + appId.size() + language.size() + accent.size() + (size + 2) / 3 * 4);
    frame += "{\"common\":{ \"app_id\":\"";
    appendJsonString(frame, appId);
    frame += "\" }, \"business\":{ \"language\":\"";
    appendJsonString(frame, language);
    frame += "\",\"ptt\":";
    frame += std::to_string(ptt);
    frame += ", \"domain\":\"iat\", \"accent\":\"";
    appendJsonString(frame, accent);
    frame += "\" ,\"dwa\":\"wpgs\"}, \"data\":{ \"status\":";
    frame += std::to_string(status);
    frame += ", \"format\":\"audio/L16;rate=16000\", \"encoding\":\"raw\", \"audio\":\"";
    // An empty chunk, such as a last frame without audio, leaves "audio" an empty string and does
    // not touch the pointer, which may be null for an empty vector. Base64 has no characters that
    // JSON must escape.
    if (size > 0) frame += DataOperateTools::base64encodeBytes(audio, size);
    frame += "\" } }";
    return frame;
}

// Schedules another connect() after overtime_ seconds while the session runs. currentCount_ counts
// the attempts since a connection last opened, as didOpen() zeroes it. With no session, or the
// limit reached, a pending attempt is cancelled instead.
void NQSocketManager::reconnect() {
    if (sending_ && currentCount_ < reconnectCount_) {
        ++currentCount_;
        // At most one reconnect is pending, so that close() can cancel it.
        if (timer_) timer_->cancel();
        std::weak_ptr<NQSocketManager> weak = weak_from_this();
        log::debug("speech: dialling again in %.1f s", overtime_);
        timer_ = services_.mainLoop().schedule(overtime_, false, [weak] {
            if (auto self = weak.lock()) self->connect();
        });
    } else {
        if (timer_) timer_->cancel();
        timer_.reset();
    }
}

// Signs host, date and request line with the API secret and puts the result in the query. The
// three signed lines must agree with the query's host and date and with the path being requested,
// or the signature does not match.
std::string NQSocketManager::shortVoiceAuthUrl(const DeviceInfo& info, const std::string& date) {
    const std::string host = info.host().value_or("");
    const std::string origin = "host: " + host + "\ndate: " + date + "\nGET /v2/iat HTTP/1.1";
    const std::string signature = DataOperateTools::sha256HashAndBase64For(info.apiSecret().value_or(""), origin);
    const std::string authorizationText = "api_key=\"" + info.apiKey().value_or("") +
                                          "\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", "
                                          "signature=\"" +
                                          signature + "\"";
    const std::string authorization = DataOperateTools::base64encode(authorizationText);
    // The date is signed as it stands and escaped just for the query, where ", " becomes "%2C%20".
    // The order of the three steps does not matter, since none of them searches for the percent
    // sign the others insert.
    std::string escapedDate = replaceAll(date, ",", "%2C");
    escapedDate = replaceAll(escapedDate, " ", "%20");
    escapedDate = replaceAll(escapedDate, ":", "%3A");
    return info.hostUrl().value_or("") + "?authorization=" + authorization + "&date=" + escapedDate + "&host=" + host;
}

// The signature is an HMAC, keyed with the API key, over the MD5 hex digest of app id and time
// stamp. The same time stamp has to appear as ts, so it is passed in once and used for both.
// Without a meeting configuration the language is empty and roleType is 0.
std::string NQSocketManager::longVoiceAuthUrl(const DeviceInfo& info, const std::string& timeStamp) {
    const std::string appid = info.appid().value_or("");
    const std::string digest = DataOperateTools::md5HexDigest(appid + timeStamp);
    const std::string signa = DataOperateTools::hmacSha1(info.apiKey().value_or(""), digest);
    auto meeting = info.meetingConfig();
    const int32_t roles = meeting ? meeting->meetingIsDistinguishRoles() : 0;
    // The value for distinguished roles is mapped to the service's own number; other values pass
    // through unchanged.
    const int32_t roleType = roles == MeetingConfig::kDistinguishRoles ? MeetingConfig::kRoleTypeDistinguished : roles;
    // The languages come from the web page: percent-encoded so they cannot add parameters.
    std::string url = info.hostUrl().value_or("") + "?appid=" + appid + "&ts=" + timeStamp + "&signa=" + signa +
                      "&lang=" + HttpManager::percentEncode(meeting ? meeting->meetingAudioLanquage().value_or("") : "") +
                      "&roleType=" + std::to_string(roleType);
    if (meeting && meeting->meetingIsTrans() == MeetingConfig::kTranslate)
        url += "&transType=normal&targetLang=" + HttpManager::percentEncode(meeting->meetingTransLanguage().value_or(""));
    return url;
}

// The current time is part of the signature, so the address is built anew for a connection rather
// than kept from an earlier one.
std::string NQSocketManager::getIFShortVoiceAuthUrl() {
    return shortVoiceAuthUrl(*deviceInfo(), TimeOperateTools::getcurTimeRFC1123());
}

std::string NQSocketManager::getIFLongVoiceAuthUrl() {
    return longVoiceAuthUrl(*deviceInfo(), TimeOperateTools::getCurrentTimeUnix());
}

std::string NQSocketManager::getTlUrl() {
    const auto& settings = services_.settings();
    const std::string base = "ws://" + settings.string("second_service_host") +
                             ":9355/vembwsasr?userid=" + settings.string("second_service_user_id") +
                             "&token=" + settings.string("second_service_token") +
                             "&sid=" + settings.string("second_service_session_id") + "&lanid=0";
    char lanid[32];
    std::snprintf(lanid, sizeof lanid, "&lanid=%s", "0");
    return base + lanid;
}

void NQSocketManager::sendMessage(const std::optional<std::string>& text) {
    if (!text) return;
    // webSocket() returns its own reference, so the connection outlives this call even if it is
    // replaced meanwhile.
    if (auto socket = webSocket()) socket->sendText(*text);
}

uint64_t NQSocketManager::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void NQSocketManager::setStatus(uint64_t value) {
    std::lock_guard lock(mutex_);
    status_ = value;
}

std::shared_ptr<WebSocket> NQSocketManager::webSocket() const {
    std::lock_guard lock(mutex_);
    return socket_;
}

// A connection set from outside has given no final result yet, so that flag is cleared; stream
// kind, dictation and status stay as they were.
void NQSocketManager::setWebSocket(std::shared_ptr<WebSocket> socket) {
    std::lock_guard lock(mutex_);
    socket_ = std::move(socket);
    socketFinal_ = false;
}

int32_t NQSocketManager::webSocketStreamType() const {
    std::lock_guard lock(mutex_);
    return socket_ ? socketStreamType_ : kNoStream;
}

// A timer that is no longer valid counts as none.
std::shared_ptr<Timer> NQSocketManager::timer() const { return timer_ && timer_->isValid() ? timer_ : nullptr; }

std::string NQSocketManager::urlString() const {
    std::lock_guard lock(mutex_);
    return urlString_;
}

void NQSocketManager::setUrlString(std::string value) {
    std::lock_guard lock(mutex_);
    urlString_ = std::move(value);
}

// Tells whether a report may change the shared status. With no current connection the answer is
// yes, so the close report of a socket that stopSending() let out of socket_ still updates
// status_. Once another connection is current, reports of the old one are ignored.
bool NQSocketManager::hears(const WebSocket& socket) const {
    std::lock_guard lock(mutex_);
    return !socket_ || socket_.get() == &socket;
}

// A successful opening ends the run of failures and restores the full number of reconnect
// attempts.
void NQSocketManager::didOpen(WebSocket& socket) {
    if (!hears(socket)) return;
    if (isCurrent(socket) && openTimer_) {
        openTimer_->cancel();
        openTimer_.reset();
    }
    failureLog_.reset();
    curStatus_.store(0);
    currentCount_ = 0;
    setStatus(StatusOpen);
}

// Passes a reply on by the connection it came from: the current one, or a set-aside one still
// awaited; replies of a replaced connection are dropped. Meeting text goes to the delegate
// unparsed, dictation replies as a model with their dictation number, so the receiver can tell
// overlapping dictations apart.
void NQSocketManager::didReceiveText(WebSocket& socket, int32_t streamType, uint64_t dictation, const std::string& text) {
    const auto waiting = std::find_if(awaiting_.begin(), awaiting_.end(),
                                      [&](const Awaiting& w) { return w.socket.get() == &socket; });
    const bool setAside = waiting != awaiting_.end() && !isCurrent(socket);
    if (!setAside && !hears(socket)) return;
    RecordDataDelegate* delegate = delegete();
    if (streamType == kStreamMeeting) {
        if (delegate) delegate->recordLongData(text);
        return;
    }
    nlohmann::json parsed = parseJson(text);
    auto reply = parsed.is_discarded() ? nullptr : iflyResponseData::modelWithJSON(parsed);
    if (!reply) {
        // Its length only: a reply carries dictated text.
        if (unreadableReplyLog_.first())
            log::warning("speech: a reply of the service %s (%zu bytes); it is dropped",
                         parsed.is_discarded() ? "is not JSON or is nested too deeply" : "is not a JSON object",
                         text.size());
        return;
    }
    // A reply without a data part is passed on like the others but does not count as final.
    const bool final = reply->data() && reply->data()->status() == Data::kStatusLast;
    if (!setAside) {
        // The session's dictation has its text (an earlier, set-aside one is never given up after it).
        if (final && dictation != 0 && dictation == dictation_) resultedDictation_ = dictation;
        if (final) {
            stopAwaiting(socket);  // the controller ends the connection
            // Recorded before the delegate hears of the reply, because it may end the session from
            // within that call and finishSending() then relies on socketFinal_. The lock is
            // released first, as that path takes it again.
            std::lock_guard lock(mutex_);
            if (socket_.get() == &socket) socketFinal_ = true;
        }
        if (delegate) delegate->recordData(dictation, reply);
        return;
    }
    // An earlier dictation's reply, on its connection that stays only for it.
    std::shared_ptr<WebSocket> kept = waiting->socket;
    if (final) stopAwaiting(socket);
    if (delegate) delegate->recordData(dictation, reply);
    if (final) letGo(kept);
}

// The waiting entry is taken before the other checks, so a set-aside connection's dictation is
// still given up while the newer session is left untouched. For the current connection the status
// changes and a reconnect may follow.
void NQSocketManager::didFail(WebSocket& socket, uint64_t dictation, const std::string& reason) {
    // A dictation whose audio has ended loses its result with its connection.
    const auto waited = takeAwaiting(socket);
    const bool awaited = waited.has_value();
    if (awaited) giveUp(*waited, "its connection failed: " + reason);
    if ((awaited && !isCurrent(socket)) || !hears(socket)) return;  // set aside, or not followed
    if (isCurrent(socket)) {
        lastProblem_ = "its connection failed: " + reason;
        if (openTimer_) openTimer_->cancel();
        openTimer_.reset();
    }
    // Read before the status is overwritten: sessionFailed() warns at once for a dictation only if
    // its connection had been open.
    const bool wasOpen = status() == StatusOpen;
    setStatus(StatusFailed);
    // A connection closed by close() is not current any more: it is not brought back.
    if (!webSocket()) return;
    // An awaited dictation was given up above with its own log line, so the failure is not logged
    // a second time.
    if (!awaited)
        sessionFailed(dictation, wasOpen, "the connection failed: " + reason, "the connection failed again: " + reason);
    reconnect();
}

// Works like didFail(), except that the closing code decides what follows. A normal closure is
// final and is not dialled again, even while the session runs; finishSending() can then report the
// reason kept in lastProblem_. Another code, such as 1006 for a connection lost without a close
// frame, leads to reconnect().
void NQSocketManager::didClose(WebSocket& socket, uint64_t dictation, int code, const std::string& reason) {
    const auto waited = takeAwaiting(socket);
    const bool awaited = waited.has_value();
    if (awaited) giveUp(*waited, "its connection closed (code " + std::to_string(code) + "): " + reason);
    if ((awaited && !isCurrent(socket)) || !hears(socket)) return;  // set aside, or not followed
    if (isCurrent(socket)) {
        lastProblem_ = "the service closed its connection with code " + std::to_string(code);
        if (openTimer_) openTimer_->cancel();
        openTimer_.reset();
    }
    const bool wasOpen = status() == StatusOpen;
    if (code == kNormalClosure) {
        setStatus(StatusClosed);
        return;
    }
    setStatus(StatusClosedAbnormally);
    if (!webSocket()) return;
    if (!awaited) {
        const std::string what = "(code " + std::to_string(code) + "): " + reason;
        sessionFailed(dictation, wasOpen, "the connection closed abnormally " + what,
                      "the connection closed abnormally again " + what);
    }
    reconnect();
}

}  // namespace mc

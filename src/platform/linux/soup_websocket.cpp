/*
 * Opens WebSocket connections over one libsoup session and reports what happens on them to a
 * delegate. The connector turns a ws or wss address into its http or https form and makes sockets
 * that share its session and context. open() starts the handshake, onConnected() ends it, and
 * onClosed() makes the last report of a connection that was established. Frames from any thread
 * join one queue that is sent on the main context; those taken from it while the connection is not
 * open are dropped. From open() to the last report a socket holds a reference to itself, which
 * keeps the raw pointers given to GLib valid.
 */
#include "platform/linux/soup_websocket.h"

#include <libsoup/soup.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/linux/soup_http_client.h"
#include "platform/log.h"

namespace mc {

// Held by the connector and by each socket it made, so the session outlives the connector while a
// socket is left; the last holder aborts and frees it.
struct SoupWebSocketConnector::Shared {
    SoupSession* session = nullptr;
    GMainContext* context = nullptr;
    std::thread::id owner;  // the thread that runs `context`
    std::optional<DeferredTlsDatabase> tls;  // set: every connection fails with its error
    unsigned handshakeTimeout = 60;

    ~Shared() {
        if (session) {
            soup_session_abort(session);
            g_object_unref(session);
        }
        if (context) g_main_context_unref(context);
    }
};

namespace {

// 16777216 bytes. A larger incoming message makes libsoup end the connection with an error.
constexpr guint64 kMaxIncomingPayload = 16 * 1024 * 1024;

// Only the send queue has a lock. The other members that change are used without one, so open(),
// close() and setDelegate() belong on the thread that runs the context, where the callbacks run
// too.
class SoupWebSocket final : public WebSocket, public std::enable_shared_from_this<SoupWebSocket> {
public:
    SoupWebSocket(std::shared_ptr<SoupWebSocketConnector::Shared> shared, std::string url, std::string httpUrl)
        : shared_(std::move(shared)), url_(std::move(url)), httpUrl_(std::move(httpUrl)) {}

    ~SoupWebSocket() override {
        if (conn_) {
            // The handlers carry a raw pointer to this object, so they go before the connection is
            // let go.
            g_signal_handlers_disconnect_by_data(conn_, this);
            if (soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_object_unref(conn_);
        }
        if (cancellable_) g_object_unref(cancellable_);
    }

    void setDelegate(std::shared_ptr<WebSocketDelegate> delegate) override { delegate_ = std::move(delegate); }

    void open() override {
        // A socket opens once: a second call does nothing, and neither does one after close() has
        // moved an unopened socket to Done.
        if (state_ != State::Idle) return;
        state_ = State::Connecting;
        self_ = shared_from_this();  // alive until the last report
        // The first connection loads the CA bundle here. Like the bad address below, a failure is
        // reported from an idle source, so the delegate is not called from inside open().
        if (const std::string& error = shared_->tls->applyTo(shared_->session); !error.empty()) {
            failLater(error);
            return;
        }
        SoupMessage* message = soup_message_new("GET", httpUrl_.c_str());
        if (!message) {
            failLater("invalid URL");
            return;
        }
        cancellable_ = g_cancellable_new();
        // Limits the whole opening, from connecting to the server's answer, as the session has no
        // timeout of its own. The reference is kept so that onConnected() can destroy the source
        // when the handshake ends first.
        timeout_ = g_timeout_source_new_seconds(shared_->handshakeTimeout);
        g_source_set_callback(timeout_, &SoupWebSocket::onHandshakeTimeout, this, nullptr);
        g_source_attach(timeout_, shared_->context);
        soup_session_websocket_connect_async(shared_->session, message, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                             cancellable_, &SoupWebSocket::onConnected, this);
        g_object_unref(message);
    }

    // What follows depends on the state. An unopened socket becomes Done without a report; one
    // that is connecting is cancelled and reported by onConnected(); an open one starts the
    // closing handshake and is reported by onClosed(). Further calls change nothing.
    void close() override {
        // What was handed over before the close goes out before it.
        drain();
        switch (state_) {
        case State::Idle:
            state_ = State::Done;
            break;
        case State::Connecting:
            closeRequested_ = true;
            // Null when open() failed before it began to connect; the failure already waiting in
            // an idle source is then the report.
            if (cancellable_) g_cancellable_cancel(cancellable_);
            break;
        case State::Open:
            state_ = State::Closing;
            soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            break;
        case State::Closing:
        case State::Done:
            break;
        }
    }

    void sendText(std::string text) override { enqueue(Frame{true, std::move(text), {}}); }

    void sendBinary(std::vector<uint8_t> data) override { enqueue(Frame{false, {}, std::move(data)}); }

    std::string url() const override { return url_; }

private:
    enum class State { Idle, Connecting, Open, Closing, Done };

    // `text` tells which of the two payloads is used; the other one is empty.
    struct Frame {
        bool text;
        std::string payload;
        std::vector<uint8_t> bytes;
    };

    // Every send, from whatever thread, joins one queue in the order of the calls, and the queue
    // is sent in that order on the main context: at once when the send is made there (the frames
    // other threads handed over before it go first), else from an idle source.
    void enqueue(Frame frame) {
        {
            std::lock_guard lock(queueMutex_);
            outgoing_.push_back(std::move(frame));
            if (std::this_thread::get_id() != shared_->owner) {
                // Looked at under the same lock as the push, so no frame is stranded: either the
                // waiting drain still finds it, or that drain has cleared the flag and a new
                // source is attached.
                if (!drainPending_) attachDrain();
                return;
            }
        }
        // Outside the block above, because drain() locks the same mutex and it is not recursive.
        drain();
    }

    // Under queueMutex_: a source that drains the queue on the main context; it holds the
    // connection until it has run.
    void attachDrain() {
        drainPending_ = true;
        GSource* source = g_idle_source_new();
        // Idle sources have a lower priority by default; raised, the frames do not wait until the
        // loop has nothing else to do.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<SoupWebSocket>*>(data))->drain();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<SoupWebSocket>(shared_from_this()),
            [](gpointer data) { delete static_cast<std::shared_ptr<SoupWebSocket>*>(data); });
        g_source_attach(source, shared_->context);
        g_source_unref(source);
    }

    // Sends the queued frames in order. Main context. Frames queued meanwhile are sent too.
    void drain() {
        // The lock is held to take one frame and released for the sending, so other threads can go
        // on queueing. The flag is cleared in the same locked step that finds the queue empty.
        for (;;) {
            Frame frame;
            {
                std::lock_guard lock(queueMutex_);
                if (outgoing_.empty()) {
                    drainPending_ = false;
                    return;
                }
                frame = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
            sendNow(frame);
        }
    }

    void sendNow(const Frame& frame) {
        // libsoup's own state is asked too: when the peer has begun to close, it has left OPEN
        // while `state_` still says Open until onClosed() runs.
        if (state_ != State::Open || !conn_ || soup_websocket_connection_get_state(conn_) != SOUP_WEBSOCKET_STATE_OPEN)
            return;  // not open: dropped
        if (frame.text)
            soup_websocket_connection_send_text(conn_, frame.payload.c_str());
        else
            soup_websocket_connection_send_binary(conn_, frame.bytes.data(), frame.bytes.size());
    }

    // The message waits in a member because the source's callback is a plain function that gets
    // only the object. `self_` keeps that object alive until then.
    void failLater(std::string message) {
        pendingError_ = std::move(message);
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<SoupWebSocket*>(data);
                // Ends the socket's hold on itself, but only when this function returns, so the
                // object outlasts the delegate's report even if nobody else holds it.
                auto keep = std::move(self->self_);
                self->state_ = State::Done;
                if (self->delegate_) self->delegate_->webSocketDidFail(*self, self->pendingError_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, shared_->context);
        g_source_unref(source);
    }

    // Does not report by itself: the cancel makes onConnected() run with an error, and `timedOut_`
    // tells it the reason. Clearing `timeout_` keeps onConnected() from destroying a source that
    // is already ending.
    static gboolean onHandshakeTimeout(gpointer data) {
        auto* self = static_cast<SoupWebSocket*>(data);
        self->timedOut_ = true;
        g_source_unref(self->timeout_);
        self->timeout_ = nullptr;
        g_cancellable_cancel(self->cancellable_);
        return G_SOURCE_REMOVE;
    }

    static void onConnected(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<SoupWebSocket*>(data);
        // A copy, since the failure path resets `self_` and the object is still used after that.
        auto keep = self->self_;
        if (self->timeout_) {
            g_source_destroy(self->timeout_);
            g_source_unref(self->timeout_);
            self->timeout_ = nullptr;
        }
        GError* error = nullptr;
        SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
        if (!conn) {
            // The timeout is asked first, because the GError of a handshake that ran out of time
            // only says that it was cancelled.
            std::string message = self->timedOut_ ? "opening handshake timed out" : error ? error->message : "failed";
            g_clear_error(&error);
            self->state_ = State::Done;
            self->self_.reset();
            // The reason goes to the delegate, which says what it means to it; a connection
            // closed while opening, or one nobody follows, leaves its line here.
            if (self->closeRequested_)
                mc::log::debug("websocket: closed while opening (%s)", message.c_str());
            else if (!self->delegate_)
                mc::log::warning("websocket: opening failed: %s", message.c_str());
            if (auto delegate = self->delegate_) {
                // Closing while opening is what the caller asked for, so it is reported as a
                // normal close with code 1000 and not as a failure.
                if (self->closeRequested_)
                    delegate->webSocketDidClose(*self, SOUP_WEBSOCKET_CLOSE_NORMAL, "", true);
                else
                    delegate->webSocketDidFail(*self, message);
            }
            return;
        }
        self->conn_ = conn;
        soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxIncomingPayload);
        // Zero turns off the pings libsoup would send by itself.
        soup_websocket_connection_set_keepalive_interval(conn, 0);
        g_signal_connect(conn, "message", G_CALLBACK(&SoupWebSocket::onMessage), self);
        g_signal_connect(conn, "error", G_CALLBACK(&SoupWebSocket::onError), self);
        g_signal_connect(conn, "closed", G_CALLBACK(&SoupWebSocket::onClosed), self);
        // close() came when the handshake had already succeeded but its callback had not run, so
        // the cancel was too late. The connection is closed at once, the delegate hears nothing of
        // an opening, and onClosed() makes the report.
        if (self->closeRequested_) {
            self->state_ = State::Closing;
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            return;
        }
        // Set before the report, because sendNow() drops frames in any other state and the
        // delegate may send its first one from webSocketDidOpen().
        self->state_ = State::Open;
        // The delegate is held for its report: it may let go of this connection meanwhile.
        if (auto delegate = self->delegate_) delegate->webSocketDidOpen(*self);
    }

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<SoupWebSocket*>(data);
        if (!self->delegate_) return;
        // The delegate may close or drop this socket while it handles the message.
        auto keep = self->shared_from_this();
        auto delegate = self->delegate_;  // held for its report, as above
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        if (type == SOUP_WEBSOCKET_DATA_TEXT)
            delegate->webSocketDidReceiveText(*self, std::string(bytes ? bytes : "", size));
        else
            delegate->webSocketDidReceiveData(
                *self, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes),
                                            reinterpret_cast<const uint8_t*>(bytes) + size));
    }

    static void onError(SoupWebsocketConnection*, GError* error, gpointer data) {
        auto* self = static_cast<SoupWebSocket*>(data);
        // Only the first error is kept, as later ones tend to follow from it. onClosed() reports
        // it.
        if (self->lastError_.empty()) self->lastError_ = error ? error->message : "connection error";
    }

    // The last report of an established connection. A peer that closes with code 1001 gives
    // webSocketDidClose with 1001 and its reason. Code 0 means that no close code was received:
    // with a recorded error that is a failure, without one a close with 1006, the protocol's
    // number for an abnormal closure.
    static void onClosed(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<SoupWebSocket*>(data);
        auto keep = std::move(self->self_);
        gushort code = soup_websocket_connection_get_close_code(conn);
        const char* reason = soup_websocket_connection_get_close_data(conn);
        g_signal_handlers_disconnect_by_data(conn, self);
        // Cleared before the delegate is called, so that a send or close made from its report
        // finds no connection. The reference itself is dropped at the very end, because `reason`
        // points into the connection.
        self->conn_ = nullptr;
        self->state_ = State::Done;
        auto delegate = self->delegate_;
        if (delegate) {
            if (code == 0 && !self->lastError_.empty())
                delegate->webSocketDidFail(*self, self->lastError_);
            else if (code == 0)
                delegate->webSocketDidClose(*self, 1006, "", false);
            else
                delegate->webSocketDidClose(*self, code, reason ? reason : "", true);
        }
        g_object_unref(conn);
    }

    std::shared_ptr<SoupWebSocketConnector::Shared> shared_;
    std::string url_;
    std::string httpUrl_;
    std::shared_ptr<WebSocketDelegate> delegate_;
    // Set by open() and given up with the last report. Letting go of the caller's pointer
    // therefore does not end an open connection; close() does.
    std::shared_ptr<SoupWebSocket> self_;
    State state_ = State::Idle;
    SoupWebsocketConnection* conn_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GSource* timeout_ = nullptr;
    // Set by close() while connecting and read by onConnected(), which then reports a close or
    // closes the new connection.
    bool closeRequested_ = false;
    bool timedOut_ = false;
    std::string lastError_;
    std::string pendingError_;
    std::mutex queueMutex_;  // guards the two below; never held while sending
    std::deque<Frame> outgoing_;
    bool drainPending_ = false;  // a drain source is attached and has not emptied the queue yet
};

}  // namespace

// Must run on the thread that runs the context: its id is stored as `owner`, and enqueue() sends
// directly when called there and through an idle source elsewhere.
SoupWebSocketConnector::SoupWebSocketConnector(const std::string& caFile, unsigned handshakeTimeoutSeconds)
    : shared_(std::make_shared<Shared>()) {
    shared_->context = g_main_context_ref_thread_default();
    shared_->owner = std::this_thread::get_id();
    shared_->handshakeTimeout = handshakeTimeoutSeconds;
    shared_->tls.emplace(caFile);
    // No I/O timeout on the session: an open connection may stay quiet for long.
    shared_->session = soup_session_new();
}

SoupWebSocketConnector::~SoupWebSocketConnector() = default;

// Returns null for an address that does not parse, has another scheme or names no host. Nothing is
// connected until open().
std::shared_ptr<WebSocket> SoupWebSocketConnector::makeWebSocket(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    if (!uri) return nullptr;
    const char* scheme = g_uri_get_scheme(uri);
    const char* httpScheme = nullptr;
    if (g_ascii_strcasecmp(scheme, "wss") == 0)
        httpScheme = "https";
    else if (g_ascii_strcasecmp(scheme, "ws") == 0)
        httpScheme = "http";
    if (!httpScheme || !g_uri_get_host(uri) || !*g_uri_get_host(uri)) {
        g_uri_unref(uri);
        return nullptr;
    }
    std::string httpUrl = httpScheme + url.substr(std::string(scheme).size());
    g_uri_unref(uri);
    return std::make_shared<SoupWebSocket>(shared_, url, std::move(httpUrl));
}

}  // namespace mc

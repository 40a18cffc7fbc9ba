#pragma once
// The WebSocket client on libsoup 3, on the GLib main context of the thread that makes it (the
// main thread). Reports reach the delegate on that context in event order. Every send, from any
// thread, joins the connection's one outgoing queue and returns at once; the queue leaves in the
// order of the calls: a send made on the main thread sends it at once (the frames other threads
// handed over before it first), one from another thread leaves it to an idle source of the
// context, and close() first sends what is queued. TLS: chain and
// host name validated against the system's CA store or the PEM bundle at `caFile` (absolute
// path). The opening handshake fails after `handshakeTimeoutSeconds`.

#include <memory>
#include <string>

#include "platform/websocket.h"

namespace mc {

class SoupWebSocketConnector final : public WebSocketConnector {
public:
    explicit SoupWebSocketConnector(const std::string& caFile = {}, unsigned handshakeTimeoutSeconds = 60);
    ~SoupWebSocketConnector() override;
    SoupWebSocketConnector(const SoupWebSocketConnector&) = delete;
    SoupWebSocketConnector& operator=(const SoupWebSocketConnector&) = delete;

    std::shared_ptr<WebSocket> makeWebSocket(const std::string& url) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace mc

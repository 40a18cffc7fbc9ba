#pragma once
// The WebSocket client on libsoup 3, on the GLib main context of the thread that makes it (the
// main thread). Reports reach the delegate on that context in event order. Sends from other
// threads are handed to the context as idle sources (g_main_context_invoke) and never waited
// for; sends from the main thread go out at once. TLS: chain and host name validated against
// the system's CA store or the PEM bundle at `caFile` (absolute path). The opening handshake
// fails after `handshakeTimeoutSeconds`.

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

#pragma once
// The WebSocket client seam.
//
// A connection is made for a plain request to a URL (no header fields of our own), opened on
// the main thread, and reports to its delegate on the main thread in the order of the events:
// open, each message, then one of failure or close. After its delegate has been cleared a
// connection reports nothing more; a connection closed while it still has its delegate reports
// its close. Its send operations may be called from any thread at once, never wait and never
// call back into the delegate: the frames of one connection leave in the order of the send
// calls, whatever threads made them, and close() comes after the frames sent before it. A send
// on a connection that is not open is dropped. For secure URLs the server's certificate chain and host name are validated; nothing
// is pinned. Real: src/platform/linux/soup_websocket.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mc {

class WebSocket;

class WebSocketDelegate {
public:
    virtual ~WebSocketDelegate() = default;
    virtual void webSocketDidOpen(WebSocket& socket) = 0;
    virtual void webSocketDidReceiveText(WebSocket& socket, const std::string& text) = 0;
    virtual void webSocketDidReceiveData(WebSocket& socket, const std::vector<uint8_t>& data) = 0;
    virtual void webSocketDidFail(WebSocket& socket, const std::string& error) = 0;
    // A close frame's code, or 1006 when the connection ended without one.
    virtual void webSocketDidClose(WebSocket& socket, int code, const std::string& reason, bool clean) = 0;
};

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // The connection holds its delegate until it is replaced or cleared (null). Main thread.
    virtual void setDelegate(std::shared_ptr<WebSocketDelegate> delegate) = 0;
    // Starts the opening handshake. Main thread.
    virtual void open() = 0;
    // Closes with the normal closure (1000). Main thread.
    virtual void close() = 0;
    // One text / one binary frame. Any thread; never blocks on the main thread.
    virtual void sendText(std::string text) = 0;
    virtual void sendBinary(std::vector<uint8_t> data) = 0;
    virtual std::string url() const = 0;
};

class WebSocketConnector {
public:
    virtual ~WebSocketConnector() = default;
    // A new, unopened connection for the URL; null when the URL does not parse as ws or wss.
    virtual std::shared_ptr<WebSocket> makeWebSocket(const std::string& url) = 0;
};

}  // namespace mc

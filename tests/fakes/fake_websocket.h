#pragma once
// WebSocket connections in memory: they record what was sent (from any thread) and report
// what the test plays, through the delegate they hold, like the real client.

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/websocket.h"

namespace mc::test {

class FakeWebSocket final : public WebSocket {
public:
    explicit FakeWebSocket(std::string url) : url_(std::move(url)) {}

    // A frame sent on the connection: text or binary.
    using Frame = std::variant<std::string, std::vector<uint8_t>>;

    void setDelegate(std::shared_ptr<WebSocketDelegate> delegate) override { delegate_ = std::move(delegate); }
    void open() override { ++openCalls; }
    void close() override { ++closeCalls; }
    void sendText(std::string text) override {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(std::move(text));
    }
    void sendBinary(std::vector<uint8_t> data) override {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(std::move(data));
    }
    std::string url() const override { return url_; }

    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool hasDelegate() const { return delegate_ != nullptr; }

    // Reports, as the real client delivers them on the main thread (the delegate held for the
    // report: it may let go of the connection meanwhile).
    void playOpen() {
        if (auto delegate = delegate_) delegate->webSocketDidOpen(*this);
    }
    void playText(const std::string& text) {
        if (auto delegate = delegate_) delegate->webSocketDidReceiveText(*this, text);
    }
    void playData(const std::vector<uint8_t>& data) {
        if (auto delegate = delegate_) delegate->webSocketDidReceiveData(*this, data);
    }
    void playFailure() {
        if (auto delegate = delegate_) delegate->webSocketDidFail(*this, "connection failed");
    }
    void playClose(int code) {
        if (auto delegate = delegate_) delegate->webSocketDidClose(*this, code, "", code == 1000);
    }

    int openCalls = 0;
    int closeCalls = 0;

private:
    std::string url_;
    std::shared_ptr<WebSocketDelegate> delegate_;
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
};

class FakeWebSocketConnector final : public WebSocketConnector {
public:
    std::vector<std::shared_ptr<FakeWebSocket>> made;
    bool refuse = false;  // every URL fails to parse

    std::shared_ptr<WebSocket> makeWebSocket(const std::string& url) override {
        if (refuse) return nullptr;
        auto socket = std::make_shared<FakeWebSocket>(url);
        made.push_back(socket);
        return socket;
    }
};

}  // namespace mc::test

// Building and queueing one dictation frame of 640 bytes (20 ms of 16 kHz mono audio), as
// the capture thread does for every chunk: the status check under the lock, the frame text
// with Base64 audio, and the hand-over to the connection.

#include <benchmark/benchmark.h>

#include <memory>

#include "common/DataApplication.h"
#include "common/DeviceInfo.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/websocket.h"
#include "services/HttpManager.h"
#include "speech/NQSocketManager.h"

namespace {

using namespace mc;

// A main loop that runs nothing: the benchmark measures the sending thread only.
class IdleLoop final : public MainLoop {
public:
    void post(std::function<void()>) override {}
    std::shared_ptr<Timer> schedule(double, bool, std::function<void()>) override {
        struct NoTimer final : Timer {
            void cancel() override {}
            void fire() override {}
            bool isValid() const override { return false; }
        };
        return std::make_shared<NoTimer>();
    }
    double now() const override { return 0; }
    bool isMainThread() const override { return true; }
};

// A connection that queues the frame like the real one hands it to the main context.
class QueueingSocket final : public WebSocket {
public:
    void setDelegate(std::shared_ptr<WebSocketDelegate> d) override { delegate = std::move(d); }
    void open() override {}
    void close() override {}
    void sendText(std::string text) override { last = std::move(text); }
    void sendBinary(std::vector<uint8_t>) override {}
    std::string url() const override { return "wss://bench/v2/iat"; }
    std::shared_ptr<WebSocketDelegate> delegate;
    std::string last;
};

class OneSocket final : public WebSocketConnector {
public:
    std::shared_ptr<QueueingSocket> socket = std::make_shared<QueueingSocket>();
    std::shared_ptr<WebSocket> makeWebSocket(const std::string&) override { return socket; }
};

class InstantHttp final : public HttpClient {
public:
    void send(HttpRequest, Progress, Completion done) override {
        nlohmann::json config = {{"value", {{"appId", "bench"}, {"apiSecret", "s"}, {"apiKey", "k"}}}};
        nlohmann::json reply = {
            {"code", 1}, {"data", {{"data", std::string(32, 'x') + DataOperateTools::base64encode(config.dump())}}}};
        std::string body = reply.dump();
        HttpResult result;
        result.response = HttpResponse{200, "application/json", {body.begin(), body.end()}};
        done(std::move(result));
    }
};

void BM_DictationFrame640(benchmark::State& state) {
    IdleLoop loop;
    InstantHttp http;
    OneSocket sockets;
    Settings settings;
    Platform platform;
    platform.mainLoop = &loop;
    platform.settings = &settings;
    platform.http = &http;
    platform.webSockets = &sockets;
    auto services = std::make_shared<Services>(platform);
    Services::install(services);
    auto& manager = NQSocketManager::sharedInstance();
    DataApplication::shareInfo().deviceInfo()->setInputLanguage("zh_cn");
    manager.connect();
    sockets.socket->delegate->webSocketDidOpen(*sockets.socket);
    Bytes chunk(640);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    for (auto _ : state) {
        manager.sendDataMessage(chunk, 1);
        benchmark::DoNotOptimize(sockets.socket->last.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640);
    Services::install(nullptr);
}
BENCHMARK(BM_DictationFrame640);

}  // namespace

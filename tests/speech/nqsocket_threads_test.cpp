#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "common/DeviceInfo.h"
#include "fake_http_client.h"
#include "fake_platform.h"
#include "fake_websocket.h"
#include "speech/NQSocketManager.h"

namespace mc::test {
namespace {

using nlohmann::json;

std::string credentialReply() {
    json config = {{"value", {{"appId", "a"}, {"apiSecret", "s"}, {"apiKey", "k"}}}};
    return json{{"code", 1}, {"data", {{"data", std::string(32, 'q') + DataOperateTools::base64encode(config.dump())}}}}
        .dump();
}

// Each chunk carries its sender and a sequence number; every connection must see each
// sender's chunks in sending order, whole, while the main thread replaces the connection,
// and the audio threads also find the language unset.
TEST(NQSocketThreads, ThreeSendersWhileTheConnectionIsReplaced) {
    FakePlatform fp;
    FakeHttpClient http;
    FakeWebSocketConnector sockets;
    fp.platform.http = &http;
    fp.platform.webSockets = &sockets;
    fp.install();
    auto& manager = NQSocketManager::sharedInstance();
    auto info = DataApplication::shareInfo().deviceInfo();

    auto connectOpen = [&] {
        manager.connect();
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply());
        sockets.made.back()->playOpen();
    };
    connectOpen();
    info->setInputLanguage(std::nullopt);

    constexpr int kChunks = 1500;
    std::atomic<int> ready{0};
    auto sender = [&](uint8_t id) {
        ++ready;
        while (ready.load() < 3) std::this_thread::yield();
        for (int i = 0; i < kChunks; ++i) {
            Bytes chunk(64, id);
            chunk[1] = static_cast<uint8_t>(i >> 8);
            chunk[2] = static_cast<uint8_t>(i);
            manager.sendDataMessage(chunk, i == 0 ? 0 : 1);
        }
    };
    std::thread ble(sender, 1), capture(sender, 2);
    ++ready;
    while (ready.load() < 3) std::this_thread::yield();
    for (int i = 0; i < kChunks; ++i) {
        Bytes chunk(64, 3);
        chunk[1] = static_cast<uint8_t>(i >> 8);
        chunk[2] = static_cast<uint8_t>(i);
        manager.sendDataMessage(chunk, 1);
        if (i % 500 == 250) connectOpen();  // replace the connection under the senders' feet
        if (i % 100 == 0) fp.loop.runPending();
    }
    ble.join();
    capture.join();
    fp.loop.runPending();

    EXPECT_EQ(info->inputLanguage().value_or(""), "zh_cn");
    size_t total = 0;
    for (const auto& socket : sockets.made) {
        std::map<uint8_t, int> last;
        for (const auto& frame : socket->frames()) {
            json parsed = json::parse(std::get<std::string>(frame));
            ASSERT_EQ(parsed["business"]["language"], "zh_cn");
            auto audio = DataOperateTools::base64decodeBytes(parsed["data"]["audio"].get<std::string>());
            ASSERT_TRUE(audio);
            ASSERT_EQ(audio->size(), 64u);
            uint8_t id = (*audio)[0];
            int seq = ((*audio)[1] << 8) | (*audio)[2];
            auto it = last.find(id);
            if (it != last.end()) {
                ASSERT_GT(seq, it->second) << "sender " << int(id);
            }
            last[id] = seq;
            ++total;
        }
    }
    EXPECT_GT(total, 0u);
    EXPECT_LE(total, size_t{3 * kChunks});
}

}  // namespace
}  // namespace mc::test

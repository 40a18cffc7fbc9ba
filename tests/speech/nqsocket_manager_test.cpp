#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "common/DeviceInfo.h"
#include "fake_http_client.h"
#include "fake_log.h"
#include "fake_platform.h"
#include "fake_websocket.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "platform/services.h"
#include "services/HttpManager.h"
#include "speech/NQSocketManager.h"
#include "speech/RecordDataDelegate.h"
#include "speech/iflyResponseData.h"

namespace mc::test {
namespace {

using nlohmann::json;

class RecordingDelegate final : public RecordDataDelegate {
public:
    std::vector<std::shared_ptr<iflyResponseData>> replies;
    std::vector<std::string> longTexts;
    // The dictation each reply and each give-up named, in order: "<n>:reply" or "<n>:gave up".
    std::vector<std::string> named;
    void recordData(const std::shared_ptr<iflyResponseData>& data) override { replies.push_back(data); }
    void recordData(uint64_t dictation, const std::shared_ptr<iflyResponseData>& data) override {
        named.push_back(std::to_string(dictation) + ":reply");
        recordData(data);
    }
    void dictationGaveUp(uint64_t dictation) override { named.push_back(std::to_string(dictation) + ":gave up"); }
    void recordLongData(const std::string& text) override { longTexts.push_back(text); }
    void recordTlData(const std::string&) override {}
    void connectNQSocket(bool) override {}
};

std::string credentialReply(const std::string& appId, const std::string& secret, const std::string& key) {
    json config = {{"value", {{"appId", appId}, {"apiSecret", secret}, {"apiKey", key}}}};
    json reply = {{"code", 200}, {"data", {{"data", std::string(32, 'q') + DataOperateTools::base64encode(config.dump())}}}};
    return reply.dump();
}

class SpeechClient : public testing::Test {
protected:
    SpeechClient() {
        fp.settings.set("speech_dictation_host", "iat.test");
        fp.settings.set("speech_minority_host", "niche.test");
        fp.settings.set("speech_realtime_host", "rt.test");
        fp.settings.set("backend_root_url", "https://backend.test/");
        fp.platform.http = &http;
        fp.platform.webSockets = &sockets;
        fp.install();
        manager = &NQSocketManager::sharedInstance();
        manager->setDelegete(&delegate);
        info = DataApplication::shareInfo().deviceInfo();
    }

    // connect() and answer its credential request; returns the new connection.
    std::shared_ptr<FakeWebSocket> connectAndOpen(bool open = true) {
        size_t before = sockets.made.size();
        manager->connect();
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("app-1", "sec-1", "key-1"));
        EXPECT_EQ(sockets.made.size(), before + 1);
        if (sockets.made.size() != before + 1) return nullptr;
        auto socket = sockets.made.back();
        if (open) socket->playOpen();
        return socket;
    }

    // Answers the last credential request and opens the connection it makes.
    void openLast() {
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
        sockets.made.back()->playOpen();
    }

    FakePlatform fp;
    FakeHttpClient http;
    FakeWebSocketConnector sockets;
    RecordingDelegate delegate;
    NQSocketManager* manager = nullptr;
    std::shared_ptr<DeviceInfo> info;
};

// --- Signed URLs -------------------------------------------------------------------------------

TEST(SpeechUrls, DictationUrlForFixedDateAndCredentials) {
    DeviceInfo info;
    info.setHost("iat.example.com");
    info.setHostUrl("wss://iat.example.com/v2/iat");
    info.setApiKey("key-for-tests");
    info.setApiSecret("secret-for-tests");
    // Signature and authorization computed independently (openssl dgst -sha256 -hmac; base64).
    EXPECT_EQ(NQSocketManager::shortVoiceAuthUrl(info, "Tue, 15 Dec 2026 21:23:13 GMT"),
              "wss://iat.example.com/v2/iat?authorization="
              "YXBpX2tleT0ia2V5LWZvci10ZXN0cyIsIGFsZ29yaXRobT0iaG1hYy1zaGEyNTYiLCBoZWFkZXJzPSJob3N0IGRhdGUgcmVxdWVzdC1saW5lIiwg"
              "c2lnbmF0dXJlPSJMU3dEQWdkSXVMRXhIQVUrM3dMTkk5VkRWTU5iYm10TXhTbmJSTDRVNGI0PSI="
              "&date=Tue%2C%2015%20Dec%202026%2021%3A23%3A13%20GMT&host=iat.example.com");
}

struct RealTimeCase {
    int32_t roles;
    int32_t trans;
    const char* tail;
};

class RealTimeUrl : public testing::TestWithParam<RealTimeCase> {};

TEST_P(RealTimeUrl, RoleAndTranslationParameters) {
    DeviceInfo info;
    info.setHostUrl("wss://rt.example.com/v1/ws");
    info.setAppid("app12345");
    info.setApiKey("key-for-tests");
    auto meeting = std::make_shared<MeetingConfig>();
    meeting->setMeetingAudioLanquage("cn");
    meeting->setMeetingTransLanguage("en");
    meeting->setMeetingIsDistinguishRoles(GetParam().roles);
    meeting->setMeetingIsTrans(GetParam().trans);
    info.setMeetingConfig(meeting);
    // signa = Base64(HMAC-SHA1(apiKey, md5hex(appid + ts))), computed independently.
    EXPECT_EQ(NQSocketManager::longVoiceAuthUrl(info, "1781558593"),
              std::string("wss://rt.example.com/v1/ws?appid=app12345&ts=1781558593&signa=SXu52TTAHQ3TQAQ8cRH+WQP1lKw=") +
                  GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(SpeechUrls, RealTimeUrl,
                         testing::Values(RealTimeCase{0, 1, "&lang=cn&roleType=0"},
                                         RealTimeCase{1, 1, "&lang=cn&roleType=2"},
                                         RealTimeCase{3, 1, "&lang=cn&roleType=3"},
                                         RealTimeCase{0, 2, "&lang=cn&roleType=0&transType=normal&targetLang=en"},
                                         RealTimeCase{1, 2, "&lang=cn&roleType=2&transType=normal&targetLang=en"},
                                         RealTimeCase{3, 0, "&lang=cn&roleType=3"}));

TEST(SpeechUrls, PageLanguagesArePercentEncodedInTheRealTimeUrl) {
    DeviceInfo info;
    info.setHostUrl("wss://rt.example.com/v1/ws");
    auto meeting = std::make_shared<MeetingConfig>();
    meeting->setMeetingAudioLanquage("cn&appid=evil");
    meeting->setMeetingTransLanguage("en #x");
    meeting->setMeetingIsTrans(2);
    info.setMeetingConfig(meeting);
    std::string url = NQSocketManager::longVoiceAuthUrl(info, "1");
    EXPECT_NE(url.find("&lang=cn%26appid%3Devil&"), std::string::npos) << url;
    EXPECT_NE(url.find("&targetLang=en%20%23x"), std::string::npos) << url;
    EXPECT_EQ(url.find("&appid=evil"), std::string::npos);
}

struct HostCase {
    int32_t streamType;
    std::optional<std::string> language;
    const char* service;
    const char* url;
};

class HostChoice : public testing::TestWithParam<HostCase> {};

TEST_P(HostChoice, StreamKindAndLanguagePickTheEndpoint) {
    Settings settings;
    settings.set("speech_dictation_host", "iat.test");
    settings.set("speech_minority_host", "niche.test");
    settings.set("speech_realtime_host", "rt.test");
    SpeechEndpoint e = NQSocketManager::endpointFor(GetParam().streamType, GetParam().language, settings);
    EXPECT_EQ(e.serviceName, GetParam().service);
    EXPECT_EQ(e.url, GetParam().url);
    EXPECT_EQ("wss://" + e.host + e.url.substr(e.url.rfind('/') - 3), e.url);
}

INSTANTIATE_TEST_SUITE_P(
    SpeechUrls, HostChoice,
    testing::Values(HostCase{0, std::string("zh_cn"), "voiceDictation", "wss://iat.test/v2/iat"},
                    HostCase{0, std::string("cn"), "voiceDictation", "wss://iat.test/v2/iat"},
                    HostCase{0, std::string("en_us"), "voiceDictation", "wss://iat.test/v2/iat"},
                    HostCase{0, std::string("ja_jp"), "voiceDictation", "wss://niche.test/v2/iat"},
                    HostCase{0, std::string(""), "voiceDictation", "wss://niche.test/v2/iat"},
                    HostCase{0, std::nullopt, "voiceDictation", "wss://niche.test/v2/iat"},
                    HostCase{2, std::string("zh_cn"), "voiceDictation", "wss://iat.test/v2/iat"},
                    HostCase{1, std::string("ja_jp"), "longRecognition", "wss://rt.test/v1/ws"}));

// --- Frames ------------------------------------------------------------------------------------

TEST(SpeechFrames, DictationFrameIsTheExactTemplate) {
    const uint8_t audio[] = {0x00, 0x01, 0xFF, 0x7F};
    EXPECT_EQ(NQSocketManager::dictationFrame("app\"1", "zh_cn", 1, "mandarin", 0, audio, sizeof audio),
              R"({"common":{ "app_id":"app\"1" }, "business":{ "language":"zh_cn","ptt":1, "domain":"iat", )"
              R"("accent":"mandarin" ,"dwa":"wpgs"}, "data":{ "status":0, "format":"audio/L16;rate=16000", )"
              R"("encoding":"raw", "audio":"AAH/fw==" } })");
    EXPECT_EQ(NQSocketManager::dictationFrame("a", "en\\us\n", 0, "", 2, nullptr, 0),
              R"({"common":{ "app_id":"a" }, "business":{ "language":"en\\us\n","ptt":0, "domain":"iat", )"
              R"("accent":"" ,"dwa":"wpgs"}, "data":{ "status":2, "format":"audio/L16;rate=16000", )"
              R"("encoding":"raw", "audio":"" } })");
}

TEST_F(SpeechClient, ChunksGoOutOnlyWhileOpenAsDictationFramesWithPtt) {
    info->setInputLanguage("en_us");
    info->setAccent("none");
    auto socket = connectAndOpen(false);
    ASSERT_TRUE(socket);
    Bytes chunk(640, 0x11);
    manager->sendDataMessage(chunk, 0);  // still opening: dropped
    EXPECT_TRUE(socket->frames().empty());
    socket->playOpen();
    EXPECT_EQ(manager->status(), NQSocketManager::StatusOpen);
    struct {
        int32_t icCut;
        const char* ptt;
    } table[] = {{1, "\"ptt\":0"}, {0, "\"ptt\":1"}, {2, "\"ptt\":1"}};
    for (auto row : table) {
        info->setIcCut(row.icCut);
        manager->sendDataMessage(chunk, 1);
        auto frames = socket->frames();
        ASSERT_FALSE(frames.empty());
        const auto& text = std::get<std::string>(frames.back());
        EXPECT_NE(text.find(row.ptt), std::string::npos) << text;
        EXPECT_NE(text.find("\"app_id\":\"app-1\""), std::string::npos) << "the fetched application id is used";
        json parsed = json::parse(text);
        EXPECT_EQ(parsed["data"]["audio"], DataOperateTools::base64encodeBytes(chunk.data(), chunk.size()));
        EXPECT_EQ(parsed["data"]["status"], 1);
        EXPECT_EQ(parsed["business"]["language"], "en_us");
    }
    EXPECT_EQ(manager->curStatus(), 1u);
    Bytes empty;
    manager->sendDataMessage(empty, 2);
    EXPECT_EQ(json::parse(std::get<std::string>(socket->frames().back()))["data"]["audio"], "");
    manager->sendDataMessage(nullptr, 1);  // no chunk: nothing
    EXPECT_EQ(socket->frames().size(), 4u);
}

TEST_F(SpeechClient, UnsetLanguageUsesAndStoresTheDefaults) {
    info->setInputLanguage(std::nullopt);
    info->setIcCut(1);
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->url().rfind("wss://niche.test/v2/iat?", 0), 0u) << "an unset language picks the minority host";
    manager->sendDataMessage(Bytes{1, 2}, 0);
    json frame = json::parse(std::get<std::string>(socket->frames().at(0)));
    EXPECT_EQ(frame["business"]["language"], "zh_cn");
    EXPECT_EQ(frame["business"]["accent"], "mandarin");
    EXPECT_EQ(frame["business"]["ptt"], 1);
    EXPECT_EQ(info->inputLanguage().value_or(""), "zh_cn");
    EXPECT_EQ(info->accent().value_or(""), "mandarin");
    EXPECT_EQ(info->icCut(), 0);
}

TEST_F(SpeechClient, RealTimeConnectionKeepsItsStreamKind) {
    info->setStreamType(1);
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->url().rfind("wss://rt.test/v1/ws?appid=app-1&ts=", 0), 0u) << socket->url();
    EXPECT_EQ(FakeHttpClient::body(http.calls.back().request), R"({"name":"longRecognition"})");
    info->setStreamType(0);  // the page ends the meeting mode while the connection is open
    manager->sendDataMessage(Bytes{1, 2, 3}, 1);
    manager->sendDataMessage(Bytes{}, 2);
    const std::string end = R"({"end": true})";
    manager->sendDataMessage(Bytes(end.begin(), end.end()), 2);
    auto frames = socket->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(frames[0]), (Bytes{1, 2, 3}));
    EXPECT_TRUE(std::get<std::vector<uint8_t>>(frames[1]).empty());
    EXPECT_EQ(std::get<std::vector<uint8_t>>(frames[2]), Bytes(end.begin(), end.end()));
    socket->playText(R"({"not":"a dictation reply"})");
    socket->playText("not json at all");
    EXPECT_EQ(delegate.longTexts, (std::vector<std::string>{R"({"not":"a dictation reply"})", "not json at all"}));
    EXPECT_TRUE(delegate.replies.empty());
}

// The end of a connection's audio is final: the dictation's end frame (status 2) ends it, and on
// a real-time connection the end marker does (a status-2 chunk there is a pause, not an end;
// the marker may go out again, as a meeting's close sends it twice).
TEST_F(SpeechClient, NothingButTheEndMarkerFollowsTheEndOfTheAudioOnItsConnection) {
    const std::string markerText = R"({"end": true})";
    const Bytes marker(markerText.begin(), markerText.end());
    struct Send {
        Bytes chunk;
        int32_t status;
        bool goesOut;
    };
    const struct {
        const char* name;
        int32_t streamType;
        std::vector<Send> sends;
    } cases[] = {
        {"dictation",
         0,
         {{{1}, 0, true}, {{2}, 1, true}, {{}, 2, true}, {{3}, 1, false}, {{}, 2, false}, {{4}, 0, false}}},
        {"dictation marker is audio", 0, {{marker, 1, true}, {{5}, 1, true}}},
        {"meeting",
         1,
         {{{1}, 1, true}, {{}, 2, true}, {{2}, 1, true}, {marker, 1, true}, {marker, 1, true}, {{3}, 1, false},
          {{}, 2, false}, {marker, 2, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        info->setInputLanguage("zh_cn");
        info->setStreamType(c.streamType);
        auto socket = connectAndOpen();
        ASSERT_TRUE(socket);
        std::vector<Bytes> expected;
        for (const auto& send : c.sends) {
            manager->sendDataMessage(send.chunk, send.status);
            if (send.goesOut) expected.push_back(send.chunk);
        }
        std::vector<Bytes> seen;
        for (const auto& frame : socket->frames()) {
            if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&frame)) {
                seen.push_back(*bytes);
            } else {
                json parsed = json::parse(std::get<std::string>(frame));
                seen.push_back(DataOperateTools::base64decodeBytes(parsed["data"]["audio"].get<std::string>()).value());
            }
        }
        EXPECT_EQ(seen, expected);
    }
    // The next connection starts afresh.
    info->setStreamType(0);
    auto next = connectAndOpen();
    ASSERT_TRUE(next);
    manager->sendDataMessage(Bytes{9}, 1);
    EXPECT_EQ(next->frames().size(), 1u);
}

// --- Connecting --------------------------------------------------------------------------------

TEST_F(SpeechClient, ConnectStoresCredentialsAndReplacesTheConnection) {
    info->setInputLanguage("zh_cn");
    auto first = connectAndOpen();
    ASSERT_TRUE(first);
    const auto& request = http.calls.back().request;
    EXPECT_EQ(request.url, "https://backend.test/appapi/system/getAppConfig");
    EXPECT_EQ(FakeHttpClient::body(request), R"({"name":"voiceDictation"})");
    EXPECT_EQ(info->appid().value_or(""), "app-1");
    EXPECT_EQ(info->apiSecret().value_or(""), "sec-1");
    EXPECT_EQ(info->apiKey().value_or(""), "key-1");
    EXPECT_EQ(info->host().value_or(""), "iat.test");
    EXPECT_EQ(info->hostUrl().value_or(""), "wss://iat.test/v2/iat");
    EXPECT_EQ(manager->urlString(), first->url());
    EXPECT_EQ(first->url().rfind("wss://iat.test/v2/iat?authorization=", 0), 0u);
    EXPECT_EQ(first->openCalls, 1);

    auto second = connectAndOpen(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->closeCalls, 1);
    EXPECT_FALSE(first->hasDelegate()) << "nothing more is heard from a replaced connection";
    EXPECT_EQ(manager->webSocket(), second);
    EXPECT_EQ(manager->status(), NQSocketManager::StatusOpening);
}

TEST_F(SpeechClient, FailedCredentialRequestsLeaveTheConnectionCurrent) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    struct {
        int status;
        const char* body;
    } replies[] = {{500, R"({"code":1})"}, {200, " "}, {200, R"({"code":0,"data":{"data":"x"}})"},
                   {200, R"({"code":1,"data":{"data":"0123456789012345678901234567890"}})"}};
    for (auto r : replies) {
        manager->connect();
        http.reply(http.calls.size() - 1, r.status, "application/json", r.body);
    }
    manager->connect();
    http.fail(http.calls.size() - 1, HttpError{HttpError::Kind::Transport, 0, "refused"});
    EXPECT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(manager->webSocket(), socket);
    EXPECT_EQ(info->appid().value_or(""), "app-1");
    EXPECT_FALSE(manager->timer()) << "no reconnect follows a failed credential request";
    manager->sendDataMessage(Bytes{1}, 1);
    EXPECT_EQ(socket->frames().size(), 1u) << "the old connection stays usable";
}

TEST_F(SpeechClient, RepliesFromBeforeACloseOpenNothing) {
    manager->connect();                                 // request 0
    manager->close();                                   // overtakes it
    manager->connect();                                 // request 1
    manager->connect();                                 // request 2
    http.reply(0, 200, "application/json", credentialReply("app-0", "sec-0", "key-0"));
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_NE(info->appid().value_or(""), "app-0") << "a reply from before the close stores nothing";
    http.reply(1, 200, "application/json", credentialReply("app-1", "sec-1", "key-1"));
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(info->appid().value_or(""), "app-1");
    http.reply(2, 200, "application/json", credentialReply("app-2", "sec-2", "key-2"));
    ASSERT_EQ(sockets.made.size(), 2u) << "a newer reply replaces the connection";
    EXPECT_EQ(manager->webSocket(), sockets.made.back());
    EXPECT_EQ(info->appid().value_or(""), "app-2");
}

// Two requests on their way at once (the reconnect timer and a dictation can overlap like this):
// each success opens a connection unless a newer request's reply already opened one, and a
// failure never takes away what an earlier success opened.
struct CredentialRace {
    const char* name;
    std::vector<std::pair<char, bool>> replies;  // request ('A' first, 'B' second), success
    char current;                                // whose connection is current at the end, '-' none
    friend void PrintTo(const CredentialRace& c, std::ostream* os) { *os << c.name; }
};

class CredentialRaces : public SpeechClient, public testing::WithParamInterface<CredentialRace> {};

TEST_P(CredentialRaces, TheNewestSuccessfulReplyHoldsTheConnection) {
    manager->connect();  // A
    manager->connect();  // B
    ASSERT_EQ(http.calls.size(), 2u);
    for (auto [request, ok] : GetParam().replies) {
        const size_t index = request == 'A' ? 0 : 1;
        const std::string id(1, request);
        if (ok)
            http.reply(index, 200, "application/json", credentialReply("app-" + id, "sec-" + id, "key-" + id));
        else
            http.fail(index, HttpError{HttpError::Kind::Transport, 0, "refused"});
    }
    if (GetParam().current == '-') {
        EXPECT_TRUE(sockets.made.empty());
        EXPECT_FALSE(manager->webSocket());
        return;
    }
    ASSERT_FALSE(sockets.made.empty());
    EXPECT_EQ(manager->webSocket(), sockets.made.back());
    const std::string id(1, GetParam().current);
    EXPECT_EQ(info->appid().value_or(""), "app-" + id);
    EXPECT_EQ(info->apiKey().value_or(""), "key-" + id);
    EXPECT_EQ(manager->urlString(), sockets.made.back()->url());
    sockets.made.back()->playOpen();
    manager->sendDataMessage(Bytes{1, 2}, 1);
    EXPECT_EQ(sockets.made.back()->frames().size(), 1u) << "the current connection carries the audio";
}

INSTANTIATE_TEST_SUITE_P(
    SpeechClient, CredentialRaces,
    testing::Values(CredentialRace{"FirstThenSecond", {{'A', true}, {'B', true}}, 'B'},
                    CredentialRace{"SecondThenFirst", {{'B', true}, {'A', true}}, 'B'},
                    CredentialRace{"FirstSucceedsSecondFails", {{'A', true}, {'B', false}}, 'A'},
                    CredentialRace{"SecondFailsFirstSucceeds", {{'B', false}, {'A', true}}, 'A'},
                    CredentialRace{"FirstFailsSecondSucceeds", {{'A', false}, {'B', true}}, 'B'},
                    CredentialRace{"SecondSucceedsFirstFails", {{'B', true}, {'A', false}}, 'B'},
                    CredentialRace{"BothFail", {{'A', false}, {'B', false}}, '-'}),
    [](const testing::TestParamInfo<CredentialRace>& info) { return std::string(info.param.name); });

TEST_F(SpeechClient, UnparsableUrlOpensNothing) {
    sockets.refuse = true;
    manager->connect();
    http.reply(0, 200, "application/json", credentialReply("a", "b", "c"));
    EXPECT_FALSE(manager->webSocket());
}

// --- Reports and reconnecting -----------------------------------------------------------------

TEST_F(SpeechClient, DictationRepliesReachTheDelegateAsModels) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    socket->playText(R"({"code":0,"sid":"s","data":{"status":2,"result":{"sn":3,"pgs":"rpl","rg":[1,2],)"
                     R"("ws":[{"cw":[{"w":"hi","sc":0.5}]}]}}})");
    socket->playText("not json");
    socket->playText("[1,2]");
    socket->playData({1, 2});
    ASSERT_EQ(delegate.replies.size(), 1u);
    const auto& reply = *delegate.replies[0];
    ASSERT_TRUE(reply.data() && reply.data()->result());
    EXPECT_EQ(reply.data()->status(), 2);
    EXPECT_EQ(reply.data()->result()->sn(), 3);
    auto words = reply.data()->result()->words();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0]->cw()->at(0)->w().value_or(""), "hi");
    EXPECT_TRUE(delegate.longTexts.empty());
    manager->setDelegete(nullptr);
    socket->playText(R"({"code":0})");
    EXPECT_EQ(delegate.replies.size(), 1u);
}

// A dictation reply whose replacement range is nested `depth` arrays deep: the reply is 3 levels
// deeper.
std::string replyWithDeepRange(int depth) {
    return R"({"data":{"status":0,"result":{"sn":1,"pgs":"rpl","rg":)" + nestedArrays(depth, "1") + "}}}";
}

// A reply nested deeper than outside JSON may be is dropped like a text that is not JSON; at the
// limit it reaches the delegate whole. A meeting connection hands its texts on unread, deep or not.
TEST_F(SpeechClient, RepliesNestedBeyondTheDepthLimitAreDroppedLikeTextsThatAreNotJson) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    socket->playText(replyWithDeepRange(kJsonDepthLimit - 2));
    EXPECT_TRUE(delegate.replies.empty());
    socket->playText(replyWithDeepRange(kJsonDepthLimit - 3));
    ASSERT_EQ(delegate.replies.size(), 1u);
    const auto& result = delegate.replies[0]->data()->result();
    ASSERT_TRUE(result && result->rg());
    EXPECT_EQ(*result->rg(), json::parse(nestedArrays(kJsonDepthLimit - 3, "1")));

    info->setStreamType(1);
    auto meeting = connectAndOpen();
    ASSERT_TRUE(meeting);
    const std::string deepFrame = nestedArrays(kJsonDepthLimit + 1);
    meeting->playText(deepFrame);
    EXPECT_EQ(delegate.longTexts, std::vector<std::string>{deepFrame});
    EXPECT_EQ(delegate.replies.size(), 1u);
}

// The reply of a stack-breaking depth is dropped; copying its range would overflow the stack.
using SpeechClientDeathTest = SpeechClient;
TEST_F(SpeechClientDeathTest, AStackBreakingReplacementRangeIsDroppedNotFatal) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    const std::string reply = replyWithDeepRange(kStackBreakingDepth);
    EXPECT_EXIT(
        {
            socket->playText(reply);
            std::_Exit(delegate.replies.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct CloseCase {
    const char* name;
    int code;  // 0: a failure report
    uint64_t status;
    bool reconnects;
};

class SpeechReconnect : public SpeechClient, public testing::WithParamInterface<CloseCase> {};

TEST_P(SpeechReconnect, AbnormalEndsReconnectAfterThreeSeconds) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    size_t requests = http.calls.size();
    if (GetParam().code == 0)
        socket->playFailure();
    else
        socket->playClose(GetParam().code);
    EXPECT_EQ(manager->status(), GetParam().status);
    fp.loop.advance(2.99);
    EXPECT_EQ(http.calls.size(), requests);
    fp.loop.advance(0.02);
    EXPECT_EQ(http.calls.size(), requests + (GetParam().reconnects ? 1 : 0));
    EXPECT_EQ(manager->currentCount(), GetParam().reconnects ? 1u : 0u);
    fp.loop.advance(30);
    EXPECT_EQ(http.calls.size(), requests + (GetParam().reconnects ? 1 : 0)) << "one connect per report";
    if (GetParam().reconnects) {
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "b", "c"));
        sockets.made.back()->playOpen();
        EXPECT_EQ(manager->currentCount(), 0u);
        EXPECT_EQ(manager->status(), NQSocketManager::StatusOpen);
    }
}

INSTANTIATE_TEST_SUITE_P(SpeechClient, SpeechReconnect,
                         testing::Values(CloseCase{"normal1000", 1000, 4, false},
                                         CloseCase{"goingAway1001", 1001, 3, true},
                                         CloseCase{"abnormal1006", 1006, 3, true},
                                         CloseCase{"failure", 0, 2, true}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(SpeechClient, CloseCancelsAPendingReconnectAndStillHearsTheClose) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    socket->playClose(1006);
    ASSERT_TRUE(manager->timer());
    size_t requests = http.calls.size();
    manager->close();
    EXPECT_FALSE(manager->timer());
    fp.loop.advance(10);
    EXPECT_EQ(http.calls.size(), requests);
    manager->sendDataMessage(Bytes{1}, 1);
    EXPECT_TRUE(socket->frames().empty());

    // A connection closed by close() keeps its delegate: its close report is handled.
    auto next = connectAndOpen();
    ASSERT_TRUE(next);
    manager->close();
    EXPECT_EQ(next->closeCalls, 1);
    EXPECT_TRUE(next->hasDelegate());
    next->playClose(1000);
    EXPECT_EQ(manager->status(), NQSocketManager::StatusClosed);
    EXPECT_FALSE(manager->timer());
}

// A connection the client itself closed must not come back: its late abnormal end (a dropped
// closing handshake, a transport failure) is recorded but starts no new connection.
TEST_P(SpeechReconnect, ReportsOfAConnectionClosedByTheClientStartNoReconnect) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    manager->close();
    size_t requests = http.calls.size();
    if (GetParam().code == 0)
        socket->playFailure();
    else
        socket->playClose(GetParam().code);
    EXPECT_EQ(manager->status(), GetParam().status);
    EXPECT_FALSE(manager->timer());
    fp.loop.advance(30);
    EXPECT_EQ(http.calls.size(), requests) << "no connect after close()";
    EXPECT_EQ(sockets.made.size(), 1u);
}

// Once the session can send no more audio, nothing brings a connection back: whatever state the
// connection is in then, no credential request and no connection follow by themselves. An open
// connection stays for its result; one not open is closed at once. The next connect() dials
// again as before.
class SpeechFinish;
struct FinishCase {
    const char* name;
    // Brings the client into the state; returns the connection then current, if any.
    std::function<std::shared_ptr<FakeWebSocket>(SpeechFinish&)> state;
    bool staysCurrent;  // the connection stays current (open, for the result still to come)
    friend void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }
};

class SpeechFinish : public SpeechClient, public testing::WithParamInterface<FinishCase> {
public:
    std::shared_ptr<FakeWebSocket> open() { return connectAndOpen(); }
    std::shared_ptr<FakeWebSocket> opening() { return connectAndOpen(false); }
    std::shared_ptr<FakeWebSocket> refused() {
        auto socket = connectAndOpen(false);
        if (socket) socket->playFailure();
        return socket;
    }
    std::shared_ptr<FakeWebSocket> asking() {
        manager->connect();
        return nullptr;
    }
};

TEST_P(SpeechFinish, NothingReconnectsOnceTheSessionSendsNoMoreAudio) {
    info->setInputLanguage("zh_cn");
    auto socket = GetParam().state(*this);
    const size_t requests = http.calls.size();
    const size_t made = sockets.made.size();
    manager->finishSending();
    EXPECT_FALSE(manager->timer()) << "a reconnect is still pending";
    if (socket) {
        EXPECT_EQ(manager->webSocket() == socket, GetParam().staysCurrent);
        EXPECT_EQ(socket->closeCalls, GetParam().staysCurrent ? 0 : 1);
    }
    if (GetParam().staysCurrent) {
        // The final text still comes and is handed on; then the connection goes away abnormally.
        socket->playText(R"({"code":0,"data":{"status":2,"result":{"sn":1,"ws":[{"cw":[{"w":"end"}]}]}}})");
        EXPECT_EQ(delegate.replies.size(), 1u);
        socket->playClose(1006);
        EXPECT_FALSE(manager->timer()) << "a reconnect was scheduled";
    }
    // A reply to a request made before still on its way.
    for (size_t i = 0; i < http.calls.size(); ++i)
        if (http.calls[i].done) http.reply(i, 200, "application/json", credentialReply("late", "s", "k"));
    fp.loop.advance(30);
    EXPECT_EQ(http.calls.size(), requests) << "credentials asked for after the end of the audio";
    EXPECT_EQ(sockets.made.size(), made) << "a connection made after the end of the audio";
    EXPECT_NE(info->appid().value_or(""), "late");

    // The next session dials again after an abnormal end.
    auto next = connectAndOpen();
    ASSERT_TRUE(next);
    next->playClose(1006);
    fp.loop.advance(3.01);
    EXPECT_EQ(http.calls.size(), requests + 2);
}

INSTANTIATE_TEST_SUITE_P(
    SpeechClient, SpeechFinish,
    testing::Values(FinishCase{"Open", &SpeechFinish::open, true},
                    FinishCase{"Opening", &SpeechFinish::opening, false},
                    FinishCase{"RefusedReconnectPending", &SpeechFinish::refused, false},
                    FinishCase{"AskingForCredentials", &SpeechFinish::asking, false}),
    [](const testing::TestParamInfo<FinishCase>& info) { return std::string(info.param.name); });

TEST_F(SpeechClient, TwoAbnormalReportsLeaveOnePendingReconnect) {
    auto socket = connectAndOpen();
    ASSERT_TRUE(socket);
    size_t requests = http.calls.size();
    socket->playFailure();
    fp.loop.advance(1);
    socket->playClose(1006);
    manager->close();
    fp.loop.advance(10);
    EXPECT_EQ(http.calls.size(), requests) << "close() cancels every pending reconnect";
}

// The client sends no pings of its own, so it keeps no timer for them: until it is asked to
// connect, it schedules nothing.
TEST_F(SpeechClient, CreationSetsDefaultsAndSchedulesNoTimer) {
    EXPECT_EQ(manager->overtime(), 3.0);
    EXPECT_EQ(manager->reconnectCount(), ~uint64_t{0});
    EXPECT_EQ(manager->status(), 0u);
    EXPECT_EQ(fp.loop.activeTimers(), 0u);
    fp.loop.advance(3600.0);
    EXPECT_TRUE(fp.loop.firings().empty());
    const std::string url = manager->urlString();
    EXPECT_EQ(url.rfind("wss://iat.test/v2/iat?authorization=", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 14), "&host=iat.test") << "signed from the record's built-in values";
    EXPECT_EQ(&NQSocketManager::sharedInstance(), manager);
}

TEST_F(SpeechClient, SecondServiceAddressCarriesLanidTwice) {
    fp.settings.set("second_service_host", "198.51.100.7");
    fp.settings.set("second_service_user_id", "xyz000111");
    fp.settings.set("second_service_token", "xyz000111abc");
    fp.settings.set("second_service_session_id", "xyz0001");
    EXPECT_EQ(manager->getTlUrl(),
              "ws://198.51.100.7:9355/vembwsasr?userid=xyz000111&token=xyz000111abc&sid=xyz0001&lanid=0&lanid=0");
}

TEST_F(SpeechClient, SendMessageIgnoresTheStatus) {
    auto socket = connectAndOpen(false);
    ASSERT_TRUE(socket);
    manager->sendMessage(std::string("hello"));
    manager->sendMessage(std::nullopt);
    ASSERT_EQ(socket->frames().size(), 1u);
    EXPECT_EQ(std::get<std::string>(socket->frames()[0]), "hello");
}

// The session that asked for credentials ends (the key's release, or a close) while the back
// end has not answered: its credential request is cancelled, so that it holds no connection to
// the back end, and nothing of it is heard; the next session's request goes out on its own.
TEST_F(SpeechClient, AnEndingSessionCancelsItsCredentialRequest) {
    const struct {
        const char* name;
        std::function<void(NQSocketManager&)> end;
    } ends[] = {{"release", [](NQSocketManager& m) { m.finishSending(); }},
                {"close", [](NQSocketManager& m) { m.close(); }}};
    for (const auto& e : ends) {
        const size_t socketsBefore = sockets.made.size();
        manager->connect();
        const size_t held = http.calls.size() - 1;
        e.end(*manager);
        EXPECT_TRUE(http.cancelled(held)) << e.name;
        EXPECT_EQ(http.inFlight(), 0u) << e.name;
        http.reply(held, 200, "application/json", credentialReply("late", "s", "k"));
        fp.loop.advance(10);
        EXPECT_EQ(sockets.made.size(), socketsBefore) << e.name;
        EXPECT_NE(info->appid().value_or(""), "late") << e.name;

        auto socket = connectAndOpen();
        ASSERT_TRUE(socket) << e.name;
        EXPECT_FALSE(http.cancelled(http.calls.size() - 1)) << e.name;
        manager->close();
    }
}


// --- Dictations --------------------------------------------------------------------------------

const char kFinal[] = R"({"code":0,"data":{"status":2,"result":{"sn":1,"ws":[{"cw":[{"w":"end"}]}]}}})";
const char kPartial[] = R"({"code":0,"data":{"status":1,"result":{"sn":1,"ws":[{"cw":[{"w":"part"}]}]}}})";

// Every reply names the dictation its connection served, also on a connection set aside for its
// result while any number of later dictations run; a reconnect serves the same dictation.
TEST_F(SpeechClient, EveryReplyNamesTheDictationOfItsConnection) {
    info->setInputLanguage("zh_cn");
    std::vector<std::shared_ptr<FakeWebSocket>> ended;
    for (uint64_t d = 1; d <= 3; ++d) {
        manager->connect(d);
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
        auto socket = sockets.made.back();
        socket->playOpen();
        manager->finishSending();
        ended.push_back(socket);
    }
    EXPECT_EQ(manager->awaitingResults(), 3u);
    ended[1]->playText(kPartial);
    ended[2]->playText(kFinal);
    ended[0]->playText(kFinal);
    ended[1]->playText(kFinal);
    EXPECT_EQ(delegate.named, (std::vector<std::string>{"2:reply", "3:reply", "1:reply", "2:reply"}));
    EXPECT_EQ(manager->awaitingResults(), 0u);

    // A failed connection is dialled again for the same dictation.
    manager->connect(4);
    http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
    sockets.made.back()->playFailure();
    fp.loop.advance(3.01);
    http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
    sockets.made.back()->playOpen();
    sockets.made.back()->playText(kPartial);
    EXPECT_EQ(delegate.named.back(), "4:reply");
    manager->close();
}

// A dictation whose audio ends and that gets no final result is given up once, with one
// warning that says why, whatever the reason.
TEST_F(SpeechClient, ADictationWithoutResultIsGivenUpWithOneLineSayingWhy) {
    const struct {
        const char* name;
        std::function<void()> before;  // after connect(9), before the key's release
        std::function<void()> after;   // after the release
        const char* why;
    } cases[] = {
        {"CredentialsNotCome", [this] { fp.loop.advance(1.5); }, [] {},
         "the credentials had not come 1.5 s after"},
        {"CredentialRequestFailed",
         [this] { HttpError error;
             error.kind = HttpError::Kind::Transport;
             error.message = "refused";
             http.fail(http.calls.size() - 1, error); },
         [] {}, "the credential request failed"},
        {"NotOpen",
         [this] {
             http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
             fp.loop.advance(2.0);
         },
         [] {}, "its connection was not open 2.0 s after"},
        {"Refused",
         [this] {
             http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
             sockets.made.back()->playFailure();
         },
         [] {}, "its connection failed: connection failed"},
        {"NoResultInTime", [this] { openLast(); }, [this] { fp.loop.advance(10.0); },
         "no result within 10 s"},
        {"ServiceClosed", [this] { openLast(); },
         [this] { sockets.made.back()->playClose(1011); }, "its connection closed (code 1011)"},
        {"ConnectionFailed", [this] { openLast(); },
         [this] { sockets.made.back()->playFailure(); }, "its connection failed"},
        {"ClosedByTheClient", [this] { openLast(); }, [this] { manager->close(); },
         "its connection was closed before its result came"},
    };
    info->setInputLanguage("zh_cn");
    for (const auto& c : cases) {
        CapturingLog log;
        delegate.named.clear();
        manager->connect(9);
        c.before();
        manager->finishSending();
        c.after();
        fp.loop.advance(30);
        EXPECT_EQ(delegate.named, std::vector<std::string>{"9:gave up"}) << c.name;
        EXPECT_EQ(log.warnings("the dictation got no result"), 1u) << c.name;
        EXPECT_EQ(log.warnings(c.why), 1u) << c.name;
        manager->close();
    }
}

// A dictation that types nothing writes exactly one warning, also when something failed while
// its key was held and its connection was dialled again; that warning names the last reason.
// A connection lost after it had opened (its audio so far is lost) says so at once: that is the
// dictation's one warning, and its give-up at the release is a debug line.
TEST_F(SpeechClient, ADictationThatFailedWhileHeldWritesOneWarning) {
    const struct {
        const char* name;
        std::function<void()> held;  // after connect(9), before the key's release
        const char* warning;         // the text of the one warning
    } cases[] = {
        {"CredentialDeadline", [this] { fp.loop.advance(HttpManager::kSignedRequestDeadline + 0.1); },
         "the dictation got no result: the credential request failed: no reply within 5.0 s"},
        {"Refused",
         [this] {
             http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
             sockets.made.back()->playFailure();
         },
         "the dictation got no result: its connection failed: connection failed"},
        {"OpenDeadline",
         [this] {
             http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
             fp.loop.advance(NQSocketManager::kOpenDeadline + 0.1);
         },
         "the dictation got no result: its connection was not open 5.0 s after it was asked for"},
        {"RefusedAgainAndAgain",
         [this] {
             for (int i = 0; i < 4; ++i) {
                 http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
                 sockets.made.back()->playFailure();
                 fp.loop.advance(3.01);
             }
         },
         "the dictation got no result: the credentials had not come"},
        {"OpenConnectionLost",
         [this] {
             openLast();
             sockets.made.back()->playClose(1011);
         },
         "the connection closed abnormally (code 1011)"},
    };
    info->setInputLanguage("zh_cn");
    for (const auto& c : cases) {
        CapturingLog log;
        delegate.named.clear();
        manager->connect(9);
        c.held();
        manager->finishSending();
        fp.loop.advance(30);
        EXPECT_EQ(delegate.named, std::vector<std::string>{"9:gave up"}) << c.name;
        EXPECT_EQ(log.warnings(c.warning), 1u) << c.name;
        EXPECT_EQ(log.warnings(), 1u) << c.name << ": one warning for one dictation";
        for (const auto& [level, line] : log.lines()) {
            if (level == log::Level::Warning) {
                EXPECT_NE(line.find(c.warning), std::string::npos) << c.name << ": " << line;
            }
        }

        // The next dictation has its connection and its result, without a line.
        log.clear();
        manager->connect(10);
        openLast();
        manager->finishSending();
        sockets.made.back()->playText(kFinal);
        fp.loop.advance(30);
        EXPECT_EQ(delegate.named.back(), "10:reply") << c.name;
        EXPECT_EQ(log.warnings(), 0u) << c.name;
        manager->close();
    }
}

// A dictation whose final result came while its key was held (a translation, or a sentence whose
// connection is dialled again for the next one) gets no "no result" line at its release: the
// connection that gave its result is closed without a warning, and a next sentence that brings
// nothing ends with a debug line.
TEST_F(SpeechClient, ADictationWhoseResultCameWhileHeldGetsNoNoResultLine) {
    std::shared_ptr<FakeWebSocket> earlier;  // an earlier dictation's connection, set aside
    const struct {
        const char* name;
        std::function<void()> afterFinal;  // still held
        bool closedAtRelease;              // the connection that gave the result is closed then
        std::function<void()> before = [] {};  // before connect(9)
    } cases[] = {
        {"ConnectionStillOpen", [] {}, true},
        {"ServiceClosedItNormally", [this] { sockets.made.back()->playClose(1000); }, false},
        {"NextSentenceNotOpenYet", [this] { manager->connect(9); }, true},
        {"NextSentenceRefused",
         [this] {
             manager->connect(9);
             http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
             sockets.made.back()->playFailure();
         },
         false},
        {"AnEarlierDictationsResultMeanwhile",
         [&] {
             manager->connect(9);
             http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
             sockets.made.back()->playFailure();
             earlier->playText(kFinal);
         },
         false,
         [&] {
             manager->connect(8);
             openLast();
             manager->finishSending();
             earlier = sockets.made.back();
         }},
    };
    info->setInputLanguage("zh_cn");
    for (const auto& c : cases) {
        CapturingLog log;
        c.before();
        delegate.named.clear();
        manager->connect(9);
        openLast();
        auto resulted = sockets.made.back();
        resulted->playText(kFinal);
        c.afterFinal();
        const int closesBefore = resulted->closeCalls;
        manager->finishSending();
        if (c.closedAtRelease) {
            EXPECT_EQ(resulted->closeCalls, closesBefore + 1) << c.name;
        }
        fp.loop.advance(30);
        EXPECT_EQ(log.warnings(), 0u) << c.name;
        EXPECT_EQ(manager->awaitingResults(), 0u) << c.name;
        EXPECT_EQ(delegate.named.front(), "9:reply") << c.name;
        manager->close();
    }
}

// The opening handshake has a deadline: a connection not open within it is let go and, while
// the key is held, dialled again.
TEST_F(SpeechClient, AConnectionNotOpenWithinItsDeadlineIsDialledAgain) {
    CapturingLog log;
    info->setInputLanguage("zh_cn");
    auto socket = connectAndOpen(false);
    ASSERT_TRUE(socket);
    const size_t requests = http.calls.size();
    fp.loop.advance(NQSocketManager::kOpenDeadline - 0.01);
    EXPECT_EQ(socket->closeCalls, 0);
    fp.loop.advance(0.02);
    EXPECT_EQ(socket->closeCalls, 1);
    EXPECT_FALSE(socket->hasDelegate());
    EXPECT_EQ(log.warnings("not open within"), 1u);
    fp.loop.advance(3.0);
    EXPECT_EQ(http.calls.size(), requests + 1) << "dialled again";
    http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("a", "s", "k"));
    sockets.made.back()->playOpen();
    fp.loop.advance(30);
    EXPECT_EQ(sockets.made.back()->closeCalls, 0) << "an open connection has no open deadline";
    manager->close();
}


// --- Lines for what the client cannot use -------------------------------------------------------

// A credential reply of the given code whose data.data is the 32-character lead and the Base64 of
// the configuration text.
std::string credentialReplyOf(const json& code, const std::string& config) {
    return json{{"code", code}, {"data", {{"data", std::string(32, 'q') + DataOperateTools::base64encode(config)}}}}.dump();
}

// A reply of the back end that holds no usable credentials leaves one line that says which part
// of it could not be read, and nothing of what it holds: a warning for a meeting (nothing else
// says why it has no connection), a debug line for a dictation, whose one warning at its release
// then names the same reason.
TEST_F(SpeechClient, UnreadableCredentialsLeaveOneLineSayingWhichPartWasUnreadable) {
    const std::string partialKeys = json{{"value", {{"appId", "app-s3cr3t"}, {"apiSecret", "sec-s3cr3t"}}}}.dump();
    const std::string keyNotText =
        json{{"value", {{"appId", "app-s3cr3t"}, {"apiSecret", "sec-s3cr3t"}, {"apiKey", 7}}}}.dump();
    const struct {
        const char* name;
        std::string body;  // the reply, as JSON text
        const char* why;
    } cases[] = {
        {"NothingInTheReply", " ", "the reply is empty or not readable text"},
        {"ReplyIsAnArray", R"([{"code":1}])", "the reply is not a JSON object"},
        {"CodeZero", credentialReplyOf(0, partialKeys), "its code is missing or 0"},
        {"CodeMissing", json{{"data", {{"data", "q-s3cr3t"}}}}.dump(), "its code is missing or 0"},
        {"DataNotAnObject", R"({"code":1,"data":"q-s3cr3t"})", "its data is not an object"},
        {"InnerNotAText", R"({"code":1,"data":{"data":5}})", "its data.data is not a text"},
        {"InnerTooShort", R"({"code":1,"data":{"data":"q-s3cr3t"}})", "its data.data is shorter than 32 characters"},
        {"NotBase64", json{{"code", 1}, {"data", {{"data", std::string(32, 'q') + "%%s3cr3t%%"}}}}.dump(),
         "its data.data is not Base64 after its first 32 characters"},
        {"ConfigNotJson", credentialReplyOf(1, "app-s3cr3t"), "its configuration is not a JSON object"},
        {"ValueMissing", credentialReplyOf(1, R"({"other":"s3cr3t"})"), "its configuration has no value object"},
        {"KeyMissing", credentialReplyOf(1, partialKeys), "its configuration's value.apiKey is not a text"},
        {"KeyNotAText", credentialReplyOf(1, keyNotText), "its configuration's value.apiKey is not a text"},
    };
    const std::string reason = "the back end's reply held no credentials: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A meeting: one warning, at once.
        {
            CapturingLog log;
            info->setStreamType(1);
            manager->connect(0);
            http.reply(http.calls.size() - 1, 200, "application/json", c.body);
            EXPECT_TRUE(sockets.made.empty());
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].first, log::Level::Warning);
            EXPECT_EQ(log.lines()[0].second, "speech: " + reason + c.why);
            manager->finishSending();
            manager->close();
        }
        // A dictation: a debug line now, the reason in its one warning at the release.
        {
            CapturingLog log;
            info->setStreamType(0);
            info->setInputLanguage("zh_cn");
            manager->connect(9);
            http.reply(http.calls.size() - 1, 200, "application/json", c.body);
            EXPECT_EQ(log.count(log::Level::Debug, reason + c.why), 1u);
            EXPECT_EQ(log.warnings(), 0u) << "the dictation's one warning comes at its release";
            manager->finishSending();
            fp.loop.advance(30);
            EXPECT_EQ(log.warnings("speech: the dictation got no result: " + reason + c.why), 1u);
            EXPECT_EQ(log.warnings(), 1u);
            for (const auto& [level, line] : log.lines())
                EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << "a line gives away the reply: " << line;
            manager->close();
        }
    }
}

// A connection whose address the WebSocket client cannot parse (a speech host setting that is no
// host name) leaves one line that names the host and not the signed address.
TEST_F(SpeechClient, AnAddressThatDoesNotParseLeavesOneLineNamingTheHost) {
    sockets.refuse = true;
    const std::string why = "its connection could not be made: the address for host \"rt.test\" does not parse";
    {
        CapturingLog log;
        info->setStreamType(1);
        manager->connect(0);
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("app-1", "sec-1", "key-1"));
        EXPECT_FALSE(manager->webSocket());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, log::Level::Warning);
        EXPECT_EQ(log.lines()[0].second, "speech: " + why);
        manager->finishSending();
        manager->close();
    }
    {
        CapturingLog log;
        info->setStreamType(0);
        info->setInputLanguage("zh_cn");
        manager->connect(9);
        http.reply(http.calls.size() - 1, 200, "application/json", credentialReply("app-1", "sec-1", "key-1"));
        const std::string dictationWhy =
            "its connection could not be made: the address for host \"iat.test\" does not parse";
        EXPECT_EQ(log.count(log::Level::Debug, "speech: " + dictationWhy), 1u);
        EXPECT_EQ(log.warnings(), 0u);
        manager->finishSending();
        fp.loop.advance(30);
        EXPECT_EQ(log.warnings("speech: the dictation got no result: " + dictationWhy), 1u);
        EXPECT_EQ(log.warnings(), 1u);
        for (const auto& [level, line] : log.lines()) {
            for (const char* secret : {"authorization", "signa", "wss://", "sec-1", "key-1"})
                EXPECT_EQ(line.find(secret), std::string::npos) << "the line gives away " << secret << ": " << line;
        }
        manager->close();
    }
}

// A dictation reply that cannot be read is dropped with one warning per session that says why and
// how long it was, never what it held (it may carry dictated text); the next session says it again.
TEST_F(SpeechClient, AnUnreadableDictationReplyLeavesOneWarningPerSession) {
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"NotJson", R"({"code":0,"data":{"result":{"ws":[{"cw":[{"w":"dictated-words"}]}])", "is not JSON or is nested too deeply"},
        {"NestedTooDeep", replyWithDeepRange(kJsonDepthLimit - 2), "is not JSON or is nested too deeply"},
        {"NotAnObject", R"(["dictated-words"])", "is not a JSON object"},
    };
    info->setInputLanguage("zh_cn");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        manager->connect(9);
        openLast();
        auto socket = sockets.made.back();
        socket->playText(c.text);
        socket->playText(c.text);
        socket->playText(kPartial);
        socket->playText(c.text);
        EXPECT_EQ(delegate.replies.size(), 1u) << "a readable reply still reaches the delegate";
        ASSERT_EQ(log.lines().size(), 1u) << "one line for a session's unreadable replies";
        EXPECT_EQ(log.lines()[0].first, log::Level::Warning);
        const std::string line = log.lines()[0].second;
        EXPECT_NE(line.find(std::string("speech: a reply of the service ") + c.why + " (" +
                            std::to_string(c.text.size()) + " bytes); it is dropped"),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("dictated-words"), std::string::npos) << line;

        // The next session says it again.
        manager->close();
        log.clear();
        manager->connect(10);
        openLast();
        sockets.made.back()->playText(c.text);
        EXPECT_EQ(log.warnings("speech: a reply of the service"), 1u);
        manager->close();
        delegate.replies.clear();
    }
}

}  // namespace
}  // namespace mc::test

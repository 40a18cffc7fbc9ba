#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/DataApplication.h"
#include "common/DeviceInfo.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "fake_device_ports.h"
#include "fake_log.h"
#include "mouse_frames.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/soup_http_client.h"
#include "platform/linux/soup_websocket.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "services/HttpManager.h"
#include "speech/NQSocketManager.h"
#include "speech/RecordDataDelegate.h"
#include "speech/SBCStreamDecoder.h"
#include "speech/iflyResponseData.h"

namespace mc {
namespace {

using nlohmann::json;

constexpr char kAppId[] = "0a1b2c3d";

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The stand-in process: started with its own temporary directory, ended by its process id.
class StandIn {
public:
    StandIn() {
        char tmpl[] = "/tmp/mc_speech_XXXXXX";
        dir = mkdtemp(tmpl);
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            execl("/usr/bin/python3", "python3", MC_SPEECH_STANDIN, "--dir", dir.c_str(), "--app-id", kAppId, nullptr);
            _exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        info = json::parse(line, nullptr, false);
    }
    ~StandIn() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    bool ok() const { return info.is_object() && info.contains("wss"); }
    int port(const char* name) const { return info.at(name).get<int>(); }
    std::string ca() const { return info.at("ca").get<std::string>(); }
    std::vector<json> events(const std::string& kind = {}) const {
        std::vector<json> out;
        std::ifstream in(dir + "/events.jsonl");
        for (std::string line; std::getline(in, line);) {
            json e = json::parse(line, nullptr, false);
            if (e.is_object() && (kind.empty() || e["kind"] == kind)) out.push_back(e);
        }
        return out;
    }

    std::string dir;
    pid_t pid = -1;
    json info;
};

class Recorder final : public RecordDataDelegate {
public:
    explicit Recorder(MainLoop& loop) : loop_(loop) {}
    void recordData(const std::shared_ptr<iflyResponseData>& data) override {
        offMain += !loop_.isMainThread();
        replies.push_back(data);
        arrivalNs.push_back(monotonicNs());
    }
    void recordLongData(const std::string& text) override {
        offMain += !loop_.isMainThread();
        longTexts.push_back(text);
    }
    void recordTlData(const std::string&) override {}
    void connectNQSocket(bool) override {}

    std::vector<std::shared_ptr<iflyResponseData>> replies;
    std::vector<int64_t> arrivalNs;
    std::vector<std::string> longTexts;
    int offMain = 0;

private:
    MainLoop& loop_;
};

// Shared by the tests of this program: one stand-in, started on first use and ended (by its
// process id) when the program's tests are done.
std::unique_ptr<StandIn> theStandIn;
StandIn& standIn() {
    if (!theStandIn) theStandIn = std::make_unique<StandIn>();
    return *theStandIn;
}
class StandInEnvironment final : public testing::Environment {
public:
    void TearDown() override { theStandIn.reset(); }
};
testing::Environment* const standInEnvironment = testing::AddGlobalTestEnvironment(new StandInEnvironment);

class SpeechService : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn().ok()) << "the stand-in did not start";
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop = std::make_unique<GlibMainLoop>(context);
        http = std::make_unique<SoupHttpClient>(standIn().ca(), "mousecompanion-test", 10);
        sockets = std::make_unique<SoupWebSocketConnector>(standIn().ca(), 10);
        const std::string wssHost = "127.0.0.1:" + std::to_string(standIn().port("wss"));
        settings.set("backend_root_url", root("ok"));
        settings.set("backend_app_id", kAppId);
        settings.set("speech_dictation_host", wssHost);
        settings.set("speech_minority_host", wssHost);
        settings.set("speech_realtime_host", wssHost);
        Platform platform;
        platform.mainLoop = loop.get();
        platform.settings = &settings;
        platform.http = http.get();
        platform.webSockets = sockets.get();
        services = std::make_shared<Services>(platform);
        Services::install(services);
        recorder = std::make_unique<Recorder>(*loop);
        manager = &NQSocketManager::sharedInstance();
        manager->setDelegete(recorder.get());
        info = DataApplication::shareInfo().deviceInfo();
        connectionsBefore = standIn().events("ws-open").size();
        credentialsBefore = standIn().events("credential").size();
    }
    void TearDown() override {
        if (manager) manager->setDelegete(nullptr);
        Services::install(nullptr);
        services.reset();
        sockets.reset();
        http.reset();
        while (g_main_context_iteration(context, FALSE)) {
        }
        loop.reset();
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string root(const std::string& scenario, const char* port = "backend") {
        return "https://127.0.0.1:" + std::to_string(standIn().port(port)) + "/" + scenario + "/";
    }
    template <class Pred>
    bool spinUntil(Pred done, double seconds = 10.0) {
        const double end = loop->now() + seconds;
        while (!done() && loop->now() < end) g_main_context_iteration(context, FALSE) || (g_usleep(500), true);
        return done();
    }
    void spinFor(double seconds) {
        spinUntil([] { return false; }, seconds);
    }
    size_t newConnections() const { return standIn().events("ws-open").size() - connectionsBefore; }
    size_t newCredentialRequests() const { return standIn().events("credential").size() - credentialsBefore; }
    bool openDictation() {
        manager->connect();
        return spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); });
    }
    static Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

    GMainContext* context = nullptr;
    std::unique_ptr<GlibMainLoop> loop;
    std::unique_ptr<SoupHttpClient> http;
    std::unique_ptr<SoupWebSocketConnector> sockets;
    Settings settings;
    std::shared_ptr<Services> services;
    std::unique_ptr<Recorder> recorder;
    NQSocketManager* manager = nullptr;
    std::shared_ptr<DeviceInfo> info;
    size_t connectionsBefore = 0;
    size_t credentialsBefore = 0;
};

TEST_F(SpeechService, DictationFetchesCredentialsStreamsInOrderAndDeliversRepliesOnTheMainThread) {
    info->setInputLanguage("zh_cn");
    ASSERT_TRUE(openDictation());
    EXPECT_EQ(info->appid().value_or(""), "standin-app");
    EXPECT_EQ(info->apiSecret().value_or(""), "standin-secret");
    EXPECT_EQ(info->apiKey().value_or(""), "standin-key");
    auto credential = standIn().events("credential").back();
    EXPECT_EQ(credential["ok"], true) << "the back end verified the signed header fields";
    EXPECT_EQ(credential["body"], R"({"name":"voiceDictation"})");

    // Chunks come from a worker thread, as audio does, and the end frame from the main thread.
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) manager->sendDataMessage(bytes("c" + std::to_string(100 + i)), i == 0 ? 0 : 1);
    });
    worker.join();  // its sends were handed to the main context, not waited for
    ASSERT_TRUE(spinUntil([&] { return recorder->replies.size() == 20; }));
    manager->sendDataMessage(Bytes{}, 2);
    ASSERT_TRUE(spinUntil([&] { return recorder->replies.size() == 21; }));
    EXPECT_EQ(recorder->offMain, 0);
    for (int i = 0; i < 20; ++i) {
        const auto& reply = recorder->replies[static_cast<size_t>(i)];
        ASSERT_TRUE(reply->data() && reply->data()->result());
        EXPECT_EQ(reply->data()->result()->sn(), i + 1);
        auto words = reply->data()->result()->words();
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0]->cw()->at(0)->w().value_or(""), "c" + std::to_string(100 + i)) << "frame " << i;
    }
    EXPECT_EQ(recorder->replies.back()->data()->status(), 2);
    auto frames = standIn().events("frame");
    ASSERT_GE(frames.size(), 21u);
    frames.erase(frames.begin(), frames.end() - 21);
    EXPECT_EQ(frames.front()["status"], 0);
    EXPECT_EQ(frames.back()["status"], 2);
    EXPECT_EQ(frames.back()["length"], 0);
    EXPECT_EQ(frames.front()["app_id"], "standin-app");
    manager->close();
}

TEST_F(SpeechService, RealTimeStreamsBinaryFramesAndHandsRepliesOn) {
    info->setStreamType(1);
    manager->connect();
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen; }));
    EXPECT_EQ(standIn().events("credential").back()["body"], R"({"name":"longRecognition"})");
    info->setStreamType(0);  // the connection keeps its kind
    manager->sendDataMessage(Bytes{1, 2, 3}, 1);
    manager->sendDataMessage(bytes(R"({"end": true})"), 2);
    ASSERT_TRUE(spinUntil([&] { return recorder->longTexts.size() == 2; }));
    EXPECT_EQ(recorder->longTexts, (std::vector<std::string>{"rt:3", "rt:13"}));
    EXPECT_TRUE(recorder->replies.empty());
    manager->close();
}

TEST_F(SpeechService, AbnormalCloseReconnectsThreeSecondsLater) {
    ASSERT_TRUE(openDictation());
    ASSERT_EQ(newConnections(), 1u);
    manager->sendDataMessage(bytes("DROP"), 1);
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusClosedAbnormally; }));
    const double closedAt = loop->now();
    ASSERT_TRUE(spinUntil([&] { return newConnections() == 2; }, 15.0));
    const double reopenedAfter = loop->now() - closedAt;
    EXPECT_GE(reopenedAfter, 3.0);
    // The new connection needs a credential request and a TLS handshake after the 3 s; on a
    // loaded machine (tests run in parallel) that takes a while.
    EXPECT_LT(reopenedAfter, 10.0);
    EXPECT_EQ(newCredentialRequests(), 2u) << "every connect fetches credentials anew";
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen; }));
    EXPECT_EQ(manager->currentCount(), 0u);
    manager->close();
}

TEST_F(SpeechService, NormalCloseDoesNotReconnect) {
    ASSERT_TRUE(openDictation());
    manager->sendDataMessage(bytes("BYE"), 1);
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusClosed; }));
    spinFor(3.6);
    EXPECT_EQ(newConnections(), 1u);
    EXPECT_EQ(newCredentialRequests(), 1u);
}

TEST_F(SpeechService, CloseCancelsAPendingReconnect) {
    ASSERT_TRUE(openDictation());
    manager->sendDataMessage(bytes("DROP"), 1);
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusClosedAbnormally; }));
    ASSERT_TRUE(manager->timer());
    manager->close();
    spinFor(3.6);
    EXPECT_EQ(newConnections(), 1u);
    EXPECT_EQ(newCredentialRequests(), 1u);
}

struct BadPeer {
    const char* name;
    const char* port;
};

class RefusedCertificates : public SpeechService, public testing::WithParamInterface<BadPeer> {};

TEST_P(RefusedCertificates, HttpsAndWebSocketRefuseThePeer) {
    int successes = 0, failures = 0;
    HttpError error;
    settings.set("backend_root_url", root("ok", GetParam().port));
    HttpManager::postSignUrl(
        "appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
        [&](const HttpOperation&, const std::optional<json>&) { ++successes; },
        [&](const HttpOperation&, const HttpError& e) {
            ++failures;
            error = e;
        });
    ASSERT_TRUE(spinUntil([&] { return successes + failures > 0; }));
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(error.kind, HttpError::Kind::Tls) << error.message;

    struct Watcher final : WebSocketDelegate {
        int opened = 0, failed = 0, closed = 0;
        void webSocketDidOpen(WebSocket&) override { ++opened; }
        void webSocketDidReceiveText(WebSocket&, const std::string&) override {}
        void webSocketDidReceiveData(WebSocket&, const std::vector<uint8_t>&) override {}
        void webSocketDidFail(WebSocket&, const std::string&) override { ++failed; }
        void webSocketDidClose(WebSocket&, int, const std::string&, bool) override { ++closed; }
    };
    auto watcher = std::make_shared<Watcher>();
    auto socket = sockets->makeWebSocket("wss://127.0.0.1:" + std::to_string(standIn().port(GetParam().port)) + "/v2/iat");
    ASSERT_TRUE(socket);
    socket->setDelegate(watcher);
    socket->open();
    ASSERT_TRUE(spinUntil([&] { return watcher->failed + watcher->opened + watcher->closed > 0; }));
    EXPECT_EQ(watcher->failed, 1);
    EXPECT_EQ(watcher->opened, 0);
}

INSTANTIATE_TEST_SUITE_P(SpeechService, RefusedCertificates,
                         testing::Values(BadPeer{"otherHostName", "wronghost"}, BadPeer{"unknownAuthority", "unknownca"}),
                         [](const testing::TestParamInfo<BadPeer>& info) { return std::string(info.param.name); });

struct BadReply {
    const char* scenario;
    bool failureHandler;  // else the success handler, with a reply that yields no credentials
    const char* line;     // the one warning of a session without a dictation that asks for them
};

class BadCredentialReplies : public SpeechService, public testing::WithParamInterface<BadReply> {};

TEST_P(BadCredentialReplies, GiveNoCredentialsAndNoConnection) {
    settings.set("backend_root_url", root(GetParam().scenario));
    int successes = 0, failures = 0;
    std::optional<json> reply;
    HttpManager::postSignUrl(
        "appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
        [&](const HttpOperation&, const std::optional<json>& r) {
            ++successes;
            reply = r;
        },
        [&](const HttpOperation&, const HttpError&) { ++failures; });
    ASSERT_TRUE(spinUntil([&] { return successes + failures > 0; }));
    EXPECT_EQ(failures, GetParam().failureHandler ? 1 : 0);
    EXPECT_FALSE(HttpManager::credentialsFromReply(reply));

    const auto appIdBefore = info->appid();
    CapturingLog log;
    manager->connect();
    ASSERT_TRUE(spinUntil([&] { return newCredentialRequests() == 2; }));
    spinFor(0.5);
    EXPECT_FALSE(manager->webSocket());
    EXPECT_EQ(newConnections(), 0u);
    EXPECT_EQ(info->appid(), appIdBefore);
    EXPECT_FALSE(manager->timer());
    EXPECT_EQ(log.warnings(GetParam().line), 1u);
    EXPECT_EQ(log.warnings(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SpeechService, BadCredentialReplies,
                         testing::Values(BadReply{"status500", true, "failed: HTTP status 500"},
                                         BadReply{"blank", false,
                                                  "speech: the back end's reply held no credentials: the reply is "
                                                  "empty or not readable text"},
                                         BadReply{"code0", false,
                                                  "speech: the back end's reply held no credentials: its code is "
                                                  "missing or 0"},
                                         BadReply{"short", false,
                                                  "speech: the back end's reply held no credentials: its data.data "
                                                  "is shorter than 32 characters"}),
                         [](const testing::TestParamInfo<BadReply>& info) { return std::string(info.param.scenario); });

// The credential request carries the HTTP client's own default header fields: the application's
// name and version with the system as User-Agent, and the user's languages as Accept-Language.
TEST_F(SpeechService, BackEndRequestsCarryTheClientsUserAgentAndLanguages) {
    // The application's client, made as the application makes it (no user agent of its own),
    // for a user whose languages are German, then French.
    const char* language = std::getenv("LANGUAGE");
    const std::optional<std::string> savedLanguage = language ? std::optional<std::string>(language) : std::nullopt;
    setenv("LANGUAGE", "de_DE:fr_FR", 1);
    SoupHttpClient client(standIn().ca());
    if (savedLanguage)
        setenv("LANGUAGE", savedLanguage->c_str(), 1);
    else
        unsetenv("LANGUAGE");
    Platform platform = services->platform();
    platform.http = &client;
    Services::install(std::make_shared<Services>(platform));
    bool done = false;
    HttpManager::postSignUrl(
        "appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
        [&](const HttpOperation&, const std::optional<json>&) { done = true; },
        [&](const HttpOperation&, const HttpError&) { done = true; });
    const bool answered = spinUntil([&] { return done; });
    Services::install(services);
    ASSERT_TRUE(answered);

    auto request = standIn().events("credential").back();
    EXPECT_EQ(request["ok"], true);
    // The system: os-release's PRETTY_NAME, then the kernel.
    std::string pretty;
    std::ifstream osRelease("/etc/os-release");
    for (std::string line; std::getline(osRelease, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        pretty = line.substr(12);
        if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    }
    utsname kernel{};
    ASSERT_EQ(uname(&kernel), 0);
    const std::string system = std::string(kernel.sysname) + " " + kernel.release + " " + kernel.machine;
    EXPECT_EQ(request["user_agent"], std::string("mousecompanion/") + MC_APP_VERSION + " (" +
                                          (pretty.empty() ? system : pretty + "; " + system) + ")");
    // The languages in the user's order, each with its quality.
    ASSERT_TRUE(request["accept_language"].is_string()) << request.dump();
    std::vector<std::string> tags;
    std::string list = request["accept_language"];
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        tags.push_back(item.substr(0, item.find(';')));
        start = end + 1;
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"de-de", "de", "fr-fr", "fr"})) << list;
}

// ---- a back end that hangs: it accepts and holds the credential request, or answers a byte a
// second (which never trips an I/O timeout) ----

class HangingBackEnd : public SpeechService, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SpeechService::SetUp();
        if (HasFatalFailure()) return;
        settings.set("backend_root_url", root("flaky"));
        hangFile = standIn().dir + "/backend-hang";
        std::ofstream(hangFile) << GetParam();
        goneBefore = standIn().events("credential-gone").size();
    }
    void TearDown() override {
        std::remove(hangFile.c_str());
        SpeechService::TearDown();
    }
    size_t gone() const { return standIn().events("credential-gone").size() - goneBefore; }
    std::vector<json> newCredentials() const {
        auto all = standIn().events("credential");
        return {all.begin() + static_cast<std::ptrdiff_t>(credentialsBefore), all.end()};
    }
    std::string hangFile;
    size_t goneBefore = 0;
};

// Three dictations (key down, key up) while the back end hangs, then it recovers: each ended
// session ended its credential request and the connection that carried it; the next key press
// gets its connection at once, with a credential request that was fresh when it arrived.
TEST_P(HangingBackEnd, AKeyPressAfterItRecoversGetsItsConnectionAtOnce) {
    info->setInputLanguage("zh_cn");
    info->setStreamType(0);
    for (size_t press = 1; press <= 3; ++press) {
        manager->connect();  // key down
        ASSERT_TRUE(spinUntil([&] { return newCredentialRequests() == press; }, 5.0))
            << "press " << press << ": its credential request did not reach the back end";
        spinFor(0.3);
        manager->finishSending();  // key up
    }
    EXPECT_TRUE(spinUntil([&] { return gone() == 3; }, 3.0))
        << "the back end still holds " << 3 - gone() << " of the ended sessions' requests";
    std::remove(hangFile.c_str());  // the back end recovers

    const double pressedAt = loop->now();
    manager->connect();
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); },
                          HttpManager::kSignedRequestDeadline + 20))
        << "no connection";
    const double after = loop->now() - pressedAt;
    std::printf("%s: key press after recovery -> connection open: %.3f s\n", GetParam(), after);
    RecordProperty("press_to_open_s", std::to_string(after));
    EXPECT_LT(after, HttpManager::kSignedRequestDeadline) << "the connection came late";
    spinFor(0.5);
    EXPECT_EQ(newConnections(), 1u) << "an ended session's request opened a connection";
    const auto requests = newCredentials();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.back()["hang"], nullptr);
    EXPECT_EQ(requests.back()["ok"], true);
    EXPECT_LT(std::abs(requests.back()["age"].get<double>()), 2.0) << "a stale timeStamp";
    manager->close();
}

// The key stays down while the back end holds the request: the request ends at its deadline,
// leaves one warning, and lets go of its connection.
TEST_P(HangingBackEnd, AHeldCredentialRequestEndsAtItsDeadline) {
    CapturingLog log;
    manager->connect();
    ASSERT_TRUE(spinUntil([&] { return newCredentialRequests() == 1; }, 5.0));
    const double sentAt = loop->now();
    ASSERT_TRUE(spinUntil([&] { return log.warnings("getAppConfig") > 0; }, HttpManager::kSignedRequestDeadline + 20))
        << "the request never ended";
    const double after = loop->now() - sentAt;
    std::printf("%s: held credential request ended after %.3f s\n", GetParam(), after);
    EXPECT_GT(after, HttpManager::kSignedRequestDeadline - 0.5);
    EXPECT_LT(after, HttpManager::kSignedRequestDeadline + 1.0);
    EXPECT_EQ(log.warnings("timed out"), 1u);
    EXPECT_TRUE(spinUntil([&] { return gone() == 1; }, 3.0)) << "the connection was kept";
    EXPECT_FALSE(manager->webSocket());
    manager->close();
}

// More requests than a host gets connections, at a back end that holds them all: those that
// wait go out when a connection frees (at the deadline of the held ones) and carry the time
// they went out, not the time they were made.
TEST_P(HangingBackEnd, ARequestThatWaitedCarriesTheTimeItWentOut) {
    constexpr int kRequests = 24;
    int outcomes = 0;
    for (int i = 0; i < kRequests; ++i)
        HttpManager::postSignUrl(
            "appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
            [&](const HttpOperation&, const std::optional<json>&) { ++outcomes; },
            [&](const HttpOperation&, const HttpError&) { ++outcomes; });
    ASSERT_TRUE(spinUntil([&] { return newCredentialRequests() >= 2; }, 5.0));
    spinFor(1.5);
    const size_t heldAtOnce = newCredentialRequests();
    std::printf("%s: requests the back end held at once: %zu of %d\n", GetParam(), heldAtOnce, kRequests);
    std::remove(hangFile.c_str());  // those still waiting are answered
    ASSERT_TRUE(spinUntil([&] { return outcomes == kRequests; }, 30.0)) << outcomes << " of " << kRequests;
    double oldest = 0;
    for (const auto& r : newCredentials()) {
        EXPECT_EQ(r["ok"], true);
        oldest = std::max(oldest, std::abs(r["age"].get<double>()));
    }
    std::printf("%s: oldest timeStamp on arrival: %.1f s\n", GetParam(), oldest);
    EXPECT_LT(oldest, 2.0) << "a request arrived with a stale timeStamp";
}

INSTANTIATE_TEST_SUITE_P(SpeechService, HangingBackEnd, testing::Values("hold", "drip"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A request the HTTP client cannot complete leaves one line of the client with the reason, and
// one warning of the back-end client with the path; a CA bundle that does not load is said once,
// when the client is made.
TEST_F(SpeechService, HttpFailuresLeaveTheirReasonInTheLog) {
    CapturingLog log;
    // A port nothing listens on: the connection is refused.
    GSocket* probe = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    ASSERT_TRUE(probe);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    ASSERT_TRUE(g_socket_bind(probe, any, TRUE, nullptr));
    GSocketAddress* bound = g_socket_get_local_address(probe, nullptr);
    const int closedPort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_socket_close(probe, nullptr);
    g_object_unref(probe);

    settings.set("backend_root_url", "https://127.0.0.1:" + std::to_string(closedPort) + "/ok/");
    std::optional<HttpError> error;
    HttpManager::postSignUrl(
        "appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
        [&](const HttpOperation&, const std::optional<json>&) {}, [&](const HttpOperation&, const HttpError& e) { error = e; });
    ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->kind, HttpError::Kind::Transport) << error->message;
    EXPECT_EQ(log.count(log::Level::Debug, "HTTP client: a request to 127.0.0.1 ended before its reply was read: " + error->message), 1u);
    EXPECT_EQ(log.warnings("failed: transport error: " + error->message), 1u);
    EXPECT_EQ(log.lines().size(), 2u);

    log.clear();
    const std::string missing = standIn().dir + "/no-such-bundle.pem";
    SoupHttpClient client(missing);
    ASSERT_EQ(log.warnings(), 1u);
    EXPECT_NE(log.lines()[0].second.find(missing), std::string::npos) << log.lines()[0].second;
    EXPECT_NE(log.lines()[0].second.find("does not load"), std::string::npos) << log.lines()[0].second;
}

// The clients are made at start; the TLS library (GnuTLS through GLib's TLS module, a few MiB)
// comes into the process with the CA bundle, at the first request that needs it, so an idle
// application that has asked nothing does not carry it. Checked in a fresh process.
bool tlsLibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libgnutls") != std::string::npos) return true;
    return false;
}

TEST(SpeechServiceClients, TheCaBundleAndTheTlsLibraryComeWithTheFirstRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (tlsLibraryMapped()) {
                std::fprintf(stderr, "the TLS library was mapped before any client was made\n");
                std::exit(2);
            }
            SoupHttpClient http(standIn().ca(), "mousecompanion-test", 10);
            SoupWebSocketConnector sockets(standIn().ca(), 10);
            if (tlsLibraryMapped()) {
                std::fprintf(stderr, "making the clients mapped the TLS library\n");
                std::exit(3);
            }
            bool done = false;
            std::optional<HttpError> error;
            HttpRequest request;
            request.method = "GET";
            request.url = "https://127.0.0.1:" + std::to_string(standIn().port("backend")) + "/ok/";
            http.send(request, nullptr, [&](HttpResult result) {
                done = true;
                error = result.error;
            });
            const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
            while (!done && g_get_monotonic_time() < deadline)
                if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
            if (!done || error) {
                std::fprintf(stderr, "the request over the bundle failed: %s\n", error ? error->message.c_str() : "no answer");
                std::exit(4);
            }
            std::fprintf(stderr, tlsLibraryMapped() ? "ok\n" : "no TLS library after an https request\n");
            std::exit(tlsLibraryMapped() ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "ok");
}

TEST_F(SpeechService, RedirectsAreFollowedOnlyWithinHttps) {
    struct Case {
        const char* path;
        bool success;
    } cases[] = {{"redirect-secure", true}, {"redirect-insecure", false}};
    for (const auto& c : cases) {
        bool done = false;
        std::optional<json> reply;
        HttpError error;
        HttpManager::getNoHostUrl(
            "https://127.0.0.1:" + std::to_string(standIn().port("backend")) + "/" + c.path, json::object(),
            [&](const HttpOperation&, const std::optional<json>& r) {
                done = true;
                reply = r;
            },
            [&](const HttpOperation&, const HttpError& e) {
                done = true;
                error = e;
            });
        ASSERT_TRUE(spinUntil([&] { return done; })) << c.path;
        EXPECT_EQ(reply.has_value(), c.success) << c.path << ": " << error.message;
        if (c.success) {
            EXPECT_EQ(*reply, json({{"ok", true}}));
        } else {
            EXPECT_EQ(error.kind, HttpError::Kind::Redirect) << error.message;
        }
    }
    for (const auto& e : standIn().events("get")) EXPECT_EQ(e["scheme"], "https") << "nothing went out over plain http";
}

// File parts of an upload carry the file as it is on disk; a file that another process cuts
// short or grows while the request is built fails that request and nothing else.
TEST_F(SpeechService, UploadedFilePartsAreReadSafelyFromDisk) {
    char path[] = "/tmp/mc_upload_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "file part " + std::to_string(::getpid());
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto upload = [&](std::vector<HttpResult>& results) {
        HttpRequest request;
        request.method = "POST";
        request.url = root("upload");
        request.multipart = std::vector<HttpFormPart>{{"file", "f.bin", "application/octet-stream", {}, path}};
        http->send(std::move(request), nullptr, [&results](HttpResult r) { results.push_back(std::move(r)); });
    };

    std::vector<HttpResult> steady;
    upload(steady);
    ASSERT_TRUE(spinUntil([&] { return steady.size() == 1; }));
    ASSERT_TRUE(steady[0].response) << steady[0].error->message;
    bool seen = false;
    for (const auto& e : standIn().events("credential"))
        seen = seen || (e["scenario"] == "upload" && e["body"].get<std::string>().find(text) != std::string::npos);
    EXPECT_TRUE(seen) << "the server received the file's contents";

    // Another thread keeps cutting the file to nothing and growing it to 4 MiB again, while
    // uploads are made one after another until one of them reads the file as it changes.
    constexpr off_t kLarge = off_t{4} << 20;
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        for (bool large = true; !stop.load(); large = !large)
            if (::ftruncate(fd, large ? kLarge : 0) == 0) ++flips;
    });
    while (flips.load() < 2) g_usleep(100);
    std::vector<HttpResult> changing;
    size_t changed = 0;
    for (size_t i = 0; i < 200 && changed == 0; ++i) {
        upload(changing);
        ASSERT_TRUE(spinUntil([&] { return changing.size() == i + 1; }, 30));
        const HttpResult& r = changing.back();
        if (r.error && r.error->kind == HttpError::Kind::File) ++changed;
        else EXPECT_TRUE(r.response) << "a request that read a steady file went out: " << r.error->message;
    }
    stop = true;
    flipper.join();
    ::close(fd);
    EXPECT_GT(changed, 0u) << "a file that changed while it was read fails its request";
    ::unlink(path);
}

// A frame handed over on the main thread goes out at once, without waiting for a later pass
// of the main loop, and after the frames another thread handed over before it (which are still
// waiting for that pass): the loop is not run here until the service has all three.
TEST_F(SpeechService, AMainThreadSendGoesOutAtOnceAfterTheFramesHandedOverBeforeIt) {
    ASSERT_TRUE(openDictation());
    const size_t before = standIn().events("frame").size();
    std::thread([&] {
        manager->sendDataMessage(bytes("w1"), 1);
        manager->sendDataMessage(bytes("w2"), 1);
    }).join();
    manager->sendDataMessage(bytes("main"), 1);
    std::vector<std::string> heard;
    const int64_t until = monotonicNs() + 5'000'000'000;
    while (heard.size() < 3 && monotonicNs() < until) {
        g_usleep(1000);
        heard.clear();
        auto frames = standIn().events("frame");
        for (size_t i = before; i < frames.size(); ++i) heard.push_back(frames[i]["text"].get<std::string>());
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"w1", "w2", "main"})) << "heard before the main loop ran again";
    manager->close();
}

// Chunk handed over on a capture thread -> frame received by the loopback server.
TEST_F(SpeechService, LatencyOfAChunkToTheServer) {
    ASSERT_TRUE(openDictation());
    constexpr int kChunks = 300;
    std::vector<int64_t> sentNs(kChunks);
    std::atomic<bool> finished{false};
    std::thread capture([&] {
        for (int i = 0; i < kChunks; ++i) {
            Bytes chunk(640, 0);
            chunk[0] = static_cast<uint8_t>(i >> 24);
            chunk[1] = static_cast<uint8_t>(i >> 16);
            chunk[2] = static_cast<uint8_t>(i >> 8);
            chunk[3] = static_cast<uint8_t>(i);
            sentNs[static_cast<size_t>(i)] = monotonicNs();
            manager->sendDataMessage(chunk, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        finished = true;
    });
    ASSERT_TRUE(spinUntil([&] { return finished.load() && recorder->replies.size() >= kChunks; }, 30.0));
    capture.join();
    std::vector<double> micros;
    for (const auto& e : standIn().events("frame")) {
        int seq = e["seq"].get<int>();
        if (e["length"] == 640 && seq >= 0 && seq < kChunks)
            micros.push_back(static_cast<double>(e["ns"].get<int64_t>() - sentNs[static_cast<size_t>(seq)]) / 1000.0);
    }
    ASSERT_EQ(micros.size(), static_cast<size_t>(kChunks));
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[micros.size() / 2];
    const double p99 = micros[micros.size() * 99 / 100];
    RecordProperty("chunk_to_server_p50_us", std::to_string(p50));
    RecordProperty("chunk_to_server_p99_us", std::to_string(p99));
    std::printf("chunk handed over -> frame at server: p50 %.0f us, p99 %.0f us (%d chunks of 640 bytes)\n", p50, p99,
                kChunks);
    EXPECT_GT(p50, 0.0);
    manager->close();
}


// The TCP connections of this process to 127.0.0.1:`port` that are established, as the kernel
// lists them (the stand-in's own ends have the port on their local side, not the remote one).
size_t establishedTo(int port) {
    size_t count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            char local[64] = {}, remote[64] = {};
            unsigned state = 0;
            if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
            const char* colon = std::strrchr(remote, ':');
            if (colon && std::strtol(colon + 1, nullptr, 16) == port && state == 0x01) ++count;
        }
    }
    return count;
}

// Dictations one after another, as a user dictates: each asks the back end for credentials, and
// each request goes over the connection the previous one left idle: one TCP and TLS handshake in
// all, and one connection open to the back end afterwards. Requests that overlap (a burst of
// connects) may open more, but those left idle close within the idle time, not after a minute.
TEST_F(SpeechService, DictationsOneAfterAnotherShareOneBackEndConnection) {
    info->setInputLanguage("zh_cn");
    info->setStreamType(0);
    const int backend = standIn().port("backend");
    spinUntil([&] { return establishedTo(backend) == 0; }, 70.0);  // what earlier tests left idle
    ASSERT_EQ(establishedTo(backend), 0u);
    constexpr size_t kDictations = 10;
    for (size_t n = 1; n <= kDictations; ++n) {
        const size_t replies = recorder->replies.size();
        ASSERT_TRUE(openDictation()) << "dictation " << n;
        manager->sendDataMessage(bytes("w" + std::to_string(n)), 0);
        manager->sendDataMessage(Bytes{}, 2);
        ASSERT_TRUE(spinUntil([&] { return recorder->replies.size() == replies + 2; })) << "dictation " << n;
        manager->close();
        spinFor(0.05);
    }
    std::set<int> ports;
    size_t requests = 0;
    const auto all = standIn().events("credential");
    for (size_t i = credentialsBefore; i < all.size(); ++i, ++requests) ports.insert(all[i]["port"].get<int>());
    ASSERT_EQ(requests, kDictations);
    std::printf("%zu dictations one after another: %zu back-end connections, %zu open after them\n", kDictations,
                ports.size(), establishedTo(backend));
    EXPECT_EQ(ports.size(), 1u) << "credential requests opened new connections while one sat idle";
    EXPECT_LE(establishedTo(backend), 1u);

    // A burst: three connects at once, then the sessions end. What it opened closes when idle.
    for (int i = 0; i < 3; ++i) manager->connect();
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    manager->close();
    const size_t afterBurst = establishedTo(backend);
    const double idleFrom = loop->now();
    ASSERT_TRUE(spinUntil([&] { return establishedTo(backend) == 0; }, 60.0)) << afterBurst << " stayed open";
    const double closedAfter = loop->now() - idleFrom;
    std::printf("a burst of 3 requests left %zu connections open; closed when idle after %.1f s\n", afterBurst,
                closedAfter);
    EXPECT_LT(closedAfter, SoupHttpClient::kIdleSeconds + 5.0);
}

// ---- the session controller on the real speech client ----

// The speech client as the session controller reaches it, counting the audio it hands over.
// (It holds the client itself: the controller goes while its Services is being taken down.)
class CountingSpeechPort final : public INQSocketManager {
public:
    explicit CountingSpeechPort(NQSocketManager& client) : client_(client) {}
    void connect(uint64_t dictation) override { client_.connect(dictation); }
    void close() override { client_.close(); }
    void finishSending() override { client_.finishSending(); }
    void setAsideEndedConnection() override { client_.setAsideEndedConnection(); }
    void sendDataMessage(const std::vector<uint8_t>& data, int32_t withStatus) override {
        client_.sendDataMessage(&data, withStatus);
        if (!data.empty() && withStatus != 2) ++audio;
    }
    void setDelegete(RecordDataDelegate* delegete) override { client_.setDelegete(delegete); }
    std::atomic<int> audio{0};  // non-empty chunks handed over with status 0 or 1

private:
    NQSocketManager& client_;
};

// The session controller with the real speech client (libsoup, the stand-in service), the real
// BLE receive queue with its worker thread and the real SBC decoder; the rest are fakes.
class SpeechSession : public SpeechService {
protected:
    void SetUp() override {
        SpeechService::SetUp();
        if (HasFatalFailure()) return;
        speech = std::make_shared<CountingSpeechPort>(*manager);
        SBCStreamDecoder* decoder = &SBCStreamDecoder::sharedInstance(*services);  // made before the controller
        op = &fakes.makeController(*services, nullptr, [&](DataOperate::Collaborators& peers) {
            peers.socketManager = speech.get();
            peers.sbcDecoder = decoder;
        });
        parser = &DataParser::shareInfo();
        std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/speech16k.sbc", std::ios::binary);
        sbc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GE(sbc.size(), 60u * 20);
        framesBefore = standIn().events("frame").size();
        rtFramesBefore = standIn().events("rt-frame").size();
    }

    // One BLE value of SBC data: the n-th 60-byte frame of the recording (one PCM chunk).
    std::vector<uint8_t> sbcValue(size_t n) const {
        return {sbc.begin() + static_cast<std::ptrdiff_t>(60 * n), sbc.begin() + static_cast<std::ptrdiff_t>(60 * (n + 1))};
    }
    // A 16-byte command frame of the mouse, as the BLE link notifies it.
    static std::vector<uint8_t> command(uint8_t code) { return test::mouseCommand(code); }
    // Waits without running the main loop: only the audio threads move meanwhile.
    bool waitOffLoop(const std::function<bool()>& done, double seconds = 10.0) {
        const int64_t end = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
        while (!done() && monotonicNs() < end) g_usleep(1000);
        return done();
    }
    std::vector<json> newEvents(const char* kind, size_t before) const {
        auto all = standIn().events(kind);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }

    test::FakeDevicePorts fakes;
    std::shared_ptr<CountingSpeechPort> speech;
    DataOperate* op = nullptr;
    DataParser* parser = nullptr;
    std::vector<uint8_t> sbc;
    size_t framesBefore = 0;
    size_t rtFramesBefore = 0;
};

// The mouse flushes its buffer right after the voice key's release: the key-up value, then five
// SBC values, all taken by the BLE worker before the main thread handles the key-up. Every audio
// frame handed over must reach the service before the end frame, and nothing after it.
TEST_F(SpeechSession, AudioFlushedAfterTheKeyUpGoesBeforeTheEndFrame) {
    info->setInputLanguage("zh_cn");
    info->setStreamType(0);
    parser->addCMDDataToList(command(0x21));  // voice key down
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    for (size_t n = 0; n < 3; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesBefore).size() == 3; }));

    parser->addCMDDataToList(command(0x22));  // voice key up
    for (size_t n = 3; n < 8; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(waitOffLoop([&] { return speech->audio.load() == 8; }))
        << "the worker handed over " << speech->audio.load() << " chunks before the key-up took effect";
    EXPECT_NE(op->recordStatus(), 2) << "the main thread has not handled the key-up yet";

    ASSERT_TRUE(spinUntil([&] {
        auto frames = newEvents("frame", framesBefore);
        return std::any_of(frames.begin(), frames.end(), [](const json& f) { return f["status"] == 2; });
    }));
    ASSERT_TRUE(spinUntil([&] { return !fakes.paste->typed.empty(); })) << "the dictation ended with typing";
    spinFor(0.3);  // anything late would arrive now

    std::string order;
    std::vector<int> statuses;
    for (const auto& f : newEvents("frame", framesBefore)) {
        statuses.push_back(f["status"].get<int>());
        order += (order.empty() ? "" : " ") + std::to_string(f["status"].get<int>()) + ":" + std::to_string(f["length"].get<int>());
    }
    std::printf("frames seen by the speech stand-in (status:bytes): %s\n", order.c_str());
    RecordProperty("frame_order", order);
    EXPECT_EQ(statuses, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 2})) << order;
    for (const auto& f : newEvents("frame", framesBefore)) {
        if (f["status"] != 2) {
            EXPECT_EQ(f["length"], 256) << "one decoded SBC frame per audio frame";
        }
    }
    EXPECT_EQ(fakes.paste->typed.back(), std::string(8, 'x')) << "the text of every audio frame was typed";
}

// The same for a meeting: the mouse's last audio, handed over by the BLE worker just before the
// meeting's close sends its two end markers, reaches the service before them; nothing follows.
TEST_F(SpeechSession, MeetingAudioHandedOverBeforeTheCloseGoesBeforeTheEndMarkers) {
    info->setStreamType(1);
    op->startMeeting();
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    for (size_t n = 0; n < 3; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(spinUntil([&] { return newEvents("rt-frame", rtFramesBefore).size() == 3; }));

    op->stopMeeting();  // the close follows 1.0 s later on the main loop
    const int64_t stoppedAt = monotonicNs();
    for (size_t n = 3; n < 8; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(waitOffLoop([&] { return speech->audio.load() == 8; }));
    // The main loop wakes only when the close is due: the close and the last audio are ready at once.
    waitOffLoop([&] { return monotonicNs() - stoppedAt > 1'050'000'000; });
    ASSERT_TRUE(spinUntil([&] { return fakes.log.contains("js.echoMeetingRecordingStatus(2)"); }));
    spinFor(0.3);

    std::string order;
    std::vector<std::string> kinds;
    for (const auto& f : newEvents("rt-frame", rtFramesBefore)) {
        kinds.push_back(f["end"] == true ? "end" : "audio");
        order += (order.empty() ? "" : " ") + (f["end"] == true ? std::string("end") : std::to_string(f["length"].get<int>()));
    }
    std::printf("real-time frames seen by the speech stand-in (bytes or end): %s\n", order.c_str());
    RecordProperty("frame_order", order);
    std::vector<std::string> expected(8, "audio");
    expected.insert(expected.end(), {"end", "end"});
    EXPECT_EQ(kinds, expected) << order;
}

// A speech service that refuses every connection (503) is asked again every 3 s while the voice
// key is held. Once the key is up a new connection could carry no audio: nothing is asked for,
// nothing connects when the service comes back, and the next dictation uses one connection,
// whose first frame is its own first chunk.
TEST_F(SpeechSession, ARefusingServiceIsAskedNothingOnceTheKeyIsUp) {
    info->setInputLanguage("zh_cn");
    info->setStreamType(0);
    const std::string refuse = standIn().dir + "/refuse";
    std::ofstream(refuse).put('\n');
    const size_t refusedBefore = standIn().events("ws-refused").size();
    parser->addCMDDataToList(command(0x21));
    ASSERT_TRUE(spinUntil([&] { return standIn().events("ws-refused").size() >= refusedBefore + 2; }, 15.0))
        << "the client did not dial again while the key was held";
    parser->addCMDDataToList(command(0x22));
    spinFor(0.3);
    const size_t credentials = newCredentialRequests();
    const size_t attempts = standIn().events("ws-refused").size();
    spinFor(7.0);  // two reconnect periods
    EXPECT_EQ(newCredentialRequests(), credentials) << "credentials asked for after the release";
    EXPECT_EQ(standIn().events("ws-refused").size(), attempts) << "the service was dialled after the release";

    std::remove(refuse.c_str());  // the service is back
    spinFor(4.0);
    EXPECT_EQ(newConnections(), 0u) << "a connection opened with no key held";
    EXPECT_TRUE(fakes.paste->typed.empty());

    parser->addCMDDataToList(command(0x21));
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    for (size_t n = 0; n < 3; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesBefore).size() == 3; }));
    spinFor(0.5);
    EXPECT_EQ(newCredentialRequests(), credentials + 1);
    EXPECT_EQ(newConnections(), 1u) << "the next dictation used more than one connection";
    const auto frames = newEvents("frame", framesBefore);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]["status"], 0);
    manager->close();
}

// The mouse's BLE link goes down in the middle of a dictation (and of an SBC frame): the
// dictation ends as at the key's release, the service's final text is typed once and the
// connection ends within a second. When the link is back, the next dictation's frames all go to
// its own connection, its own audio only, decoded as if the decoder were new.
TEST_F(SpeechSession, ALinkGoingDownEndsTheDictationAndItsConnection) {
    info->setInputLanguage("zh_cn");
    info->setStreamType(0);
    services->notifications().post("NOT_BT_CONNECT_SUCCESS");
    parser->addCMDDataToList(command(0x21));
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    const std::vector<uint8_t> cut(sbc.begin(), sbc.begin() + 60 * 5 + 10);  // ends 10 bytes into a frame
    parser->addCMDDataToList(cut);
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesBefore).size() == 5; }));

    const json conn = newEvents("frame", framesBefore).front()["conn"];
    auto closeOf = [&]() -> std::optional<int64_t> {
        for (const auto& e : standIn().events("ws-closed"))
            if (e["conn"] == conn) return e["ns"].get<int64_t>();
        return std::nullopt;
    };

    services->notifications().post("NOT_BT_CONNECT_FAIL");
    const int64_t downAt = monotonicNs();
    ASSERT_TRUE(spinUntil([&] { return closeOf().has_value(); }, 5.0)) << "the connection stayed open";
    const double closedAfter = static_cast<double>(*closeOf() - downAt) / 1e9;
    std::printf("link down -> connection closed at the service: %.3f s\n", closedAfter);
    RecordProperty("link_down_to_closed_s", std::to_string(closedAfter));
    EXPECT_LT(closedAfter, 1.0);
    ASSERT_TRUE(spinUntil([&] { return !fakes.paste->typed.empty(); }, 2.0)) << "the final text was not typed";
    spinFor(4.0);
    EXPECT_EQ(fakes.paste->typed.size(), 1u);
    auto first = newEvents("frame", framesBefore);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.back()["status"], 2);
    EXPECT_EQ(newConnections(), 1u) << "a connection opened after the link went down";

    services->notifications().post("NOT_BT_CONNECT_SUCCESS");
    const size_t framesNow = standIn().events("frame").size();
    parser->addCMDDataToList(command(0x21));
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    const std::vector<uint8_t> phrase(sbc.begin() + 60 * 100, sbc.begin() + 60 * 110);
    for (auto at = phrase.begin(); at != phrase.end(); at += 100) parser->addCMDDataToList({at, at + 100});
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesNow).size() >= 10; }));
    spinFor(0.3);
    const auto next = newEvents("frame", framesNow);
    ASSERT_EQ(next.size(), 10u) << "one frame per SBC frame of the new phrase";
    EXPECT_EQ(next.front()["status"], 0);
    for (const auto& f : next) EXPECT_EQ(f["conn"], next.front()["conn"]) << "a frame went to another connection";
    EXPECT_NE(next.front()["conn"], first.front()["conn"]);
    // The stand-in answers each frame with one result; the samples are compared in the unit tests.
    manager->close();
}

// The service answers a dictation's end frame late (0.6 s, as a real one often does) and the key
// is pressed again 0.15 s after the release: the first connection stays open for its final
// result, whose text is typed once, before the second's, and never shows in the second's
// overlay. A service that never answers the end frame: the first connection closes at its
// deadline with a warning, and the second dictation goes on unaffected.
class LateFinalResult : public SpeechSession, public testing::WithParamInterface<bool> {};

TEST_P(LateFinalResult, AKeyPressedBeforeThePreviousResultTypesBothDictationsInOrder) {
    const bool never = GetParam();
    CapturingLog log;
    info->setInputLanguage("zh_cn");
    info->setStreamType(0);
    const std::string endDelay = standIn().dir + "/end-delay";
    std::ofstream(endDelay) << (never ? "never" : "0.6");
    if (never) manager->setResultDeadline(2.0);
    auto closeOf = [&](const json& conn) -> std::optional<int64_t> {
        for (const auto& e : standIn().events("ws-closed"))
            if (e["conn"] == conn) return e["ns"].get<int64_t>();
        return std::nullopt;
    };

    parser->addCMDDataToList(command(0x21));
    ASSERT_TRUE(spinUntil([&] { return manager->status() == NQSocketManager::StatusOpen && manager->webSocket(); }));
    const auto firstSocket = manager->webSocket();
    for (size_t n = 0; n < 3; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesBefore).size() == 3; }));
    const json first = newEvents("frame", framesBefore).front()["conn"];
    parser->addCMDDataToList(command(0x22));
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesBefore).size() == 4; }));
    const int64_t releasedAt = monotonicNs();
    spinFor(0.15);

    parser->addCMDDataToList(command(0x21));
    ASSERT_TRUE(spinUntil([&] {
        return manager->status() == NQSocketManager::StatusOpen && manager->webSocket() &&
               manager->webSocket() != firstSocket;
    }));
    const auto secondSocket = manager->webSocket();
    for (size_t n = 3; n < 8; ++n) parser->addCMDDataToList(sbcValue(n));
    ASSERT_TRUE(spinUntil([&] { return newEvents("frame", framesBefore).size() == 9; }));
    const json second = newEvents("frame", framesBefore).back()["conn"];
    ASSERT_NE(first, second);
    if (never) {
        ASSERT_TRUE(spinUntil([&] { return closeOf(first).has_value(); }, 5.0)) << "the first connection stayed open";
        const double closedAfter = static_cast<double>(*closeOf(first) - releasedAt) / 1e9;
        std::printf("release -> unanswered connection closed: %.3f s (deadline 2 s)\n", closedAfter);
        EXPECT_GT(closedAfter, 1.9);
        EXPECT_LT(closedAfter, 3.0);
        EXPECT_EQ(log.warnings("the dictation got no result"), 1u);
        EXPECT_TRUE(fakes.paste->typed.empty());
        std::remove(endDelay.c_str());  // the second dictation is answered
    } else {
        ASSERT_TRUE(spinUntil([&] { return !fakes.paste->typed.empty(); }, 3.0)) << "the first dictation was not typed";
        EXPECT_EQ(fakes.paste->typed, std::vector<std::string>{"xxx"});
        ASSERT_TRUE(spinUntil([&] { return closeOf(first).has_value(); }, 2.0)) << "the first connection outlived its result";
    }
    spinFor(0.2);
    EXPECT_EQ(fakes.view->text, "xxxxx") << "the overlay of the second dictation shows more than its own text";
    EXPECT_EQ(manager->webSocket(), secondSocket) << "the held dictation's connection was replaced";
    EXPECT_FALSE(closeOf(second).has_value()) << "the held dictation lost its connection";

    parser->addCMDDataToList(command(0x22));
    const size_t want = never ? 1 : 2;
    ASSERT_TRUE(spinUntil([&] { return fakes.paste->typed.size() == want; }, 3.0));
    spinFor(0.3);
    const std::vector<std::string> expected =
        never ? std::vector<std::string>{"xxxxx"} : std::vector<std::string>{"xxx", "xxxxx"};
    EXPECT_EQ(fakes.paste->typed, expected);
    std::vector<int> statuses;
    for (const auto& f : newEvents("frame", framesBefore))
        if (f["conn"] == first) statuses.push_back(f["status"].get<int>());
    EXPECT_EQ(statuses, (std::vector<int>{0, 1, 1, 2})) << "the first connection carried more than its own dictation";
    std::remove(endDelay.c_str());
    manager->close();
}

INSTANTIATE_TEST_SUITE_P(SpeechSession, LateFinalResult, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "NeverAnswered" : "AnsweredLate"; });


// ---- dictations in a burst ----

// One press of a burst: the key (voice or translate), its two audio chunks "<name>-1" and
// "<name>-2" (the stand-in answers each with its text as a partial result, and the end frame
// with the final result of both), how long it is held once its connection is open, the time
// from its release to the next press, and how late its final result comes ("never": not at all).
struct BurstPress {
    std::string name;
    bool translate = false;
    double hold = 0.05;
    double gap = 0.2;
    std::string endDelay = "0";
};

class DictationBurst : public SpeechSession {
protected:
    void SetUp() override {
        SpeechSession::SetUp();
        if (HasFatalFailure()) return;
        info->setInputLanguage("zh_cn");
        info->setStreamType(0);
        info->setMInputTranslate(false);
    }
    void TearDown() override {
        std::remove((standIn().dir + "/end-delays.json").c_str());
        if (manager) manager->close();
        SpeechSession::TearDown();
    }
    static std::string textOf(const BurstPress& p) { return p.name + "-1" + p.name + "-2"; }
    // What went out, in order: "type:<text>" or "translate:<text>".
    std::vector<std::string> outputs() const {
        std::vector<std::string> out;
        for (const auto& e : fakes.log.entries()) {
            if (e.rfind("paste.type(", 0) == 0) out.push_back("type:" + e.substr(11, e.size() - 12));
            if (e.rfind("js.sendTranslateRequest(", 0) == 0) out.push_back("translate:" + e.substr(24, e.size() - 25));
        }
        return out;
    }
    // Presses and releases the key for each press in turn; returns false when a connection did
    // not open.
    bool play(const std::vector<BurstPress>& presses) {
        json delays = json::object();
        for (const auto& p : presses) delays[p.name + "-1"] = p.endDelay;
        std::ofstream(standIn().dir + "/end-delays.json") << delays.dump();
        for (const auto& p : presses) {
            if (!p.translate) info->setMInputTranslate(false);  // the page has answered the last translation
            const auto before = manager->webSocket();
            parser->addCMDDataToList(command(p.translate ? 0x2A : 0x21));
            if (!spinUntil([&] {
                    return manager->status() == NQSocketManager::StatusOpen && manager->webSocket() &&
                           manager->webSocket() != before;
                }))
                return false;
            for (const char* part : {"-1", "-2"}) {
                const std::string chunk = p.name + part;
                op->kqzAQRecorder(nullptr, reinterpret_cast<const uint8_t*>(chunk.data()),
                                  static_cast<int64_t>(chunk.size()), 0);
            }
            spinFor(p.hold);
            parser->addCMDDataToList(command(p.translate ? 0x2B : 0x22));
            if (!spinUntil([&] { return op->recordStatus() == 2; })) return false;
            spinFor(p.gap);
        }
        return true;
    }
    // Plays the presses and checks that every one with a final result went out exactly once, in
    // press order, with its own text in its own mode, and that every other one has its one line.
    void check(const std::vector<BurstPress>& presses, const CapturingLog& log, const std::string& name) {
        std::vector<std::string> expected;
        size_t unanswered = 0;
        for (const auto& p : presses) {
            if (p.endDelay == "never") ++unanswered;
            else expected.push_back((p.translate ? "translate:" : "type:") + textOf(p));
        }
        ASSERT_TRUE(play(presses)) << name << ": a connection did not open";
        spinUntil([&] { return outputs().size() >= expected.size() && log.warnings("the dictation got no result") >= unanswered; },
                  manager->resultDeadline() + 5);
        spinFor(0.5);  // anything late or doubled would come now
        EXPECT_EQ(outputs(), expected) << name;
        EXPECT_EQ(log.warnings("the dictation got no result"), unanswered) << name;
        EXPECT_EQ(log.warnings(), unanswered) << name << ": one line for each dictation without a result, nothing else";
        EXPECT_EQ(fakes.view->text, textOf(presses.back()).substr(0, fakes.view->text.size()))
            << name << ": the overlay showed another dictation's text";
    }
};

// Bursts that lost, mixed or misdirected dictations: each is typed (or translated) once, in
// press order, with its own text.
TEST_F(DictationBurst, EveryDictationGoesOutOnceInPressOrder) {
    const struct {
        const char* name;
        std::vector<BurstPress> presses;
    } cases[] = {
        // The earlier final comes after the next, short dictation's final.
        {"LateFinalBeforeAShortOne", {{"A", false, 0.05, 0.15, "1.2"}, {"B", false, 0.05, 0.0, "0"}}},
        // Three presses 0.2 s apart, finals 1 to 2 s late, partial results in each; the middle
        // one with the translate key.
        {"ThreeInARowMiddleTranslated",
         {{"A", false, 0.05, 0.2, "1.0"}, {"B", true, 0.05, 0.2, "1.5"}, {"C", false, 0.05, 0.2, "2.0"}}},
        {"ThreeInARowFinalsInReverse",
         {{"A", false, 0.05, 0.2, "2.0"}, {"B", false, 0.05, 0.2, "1.5"}, {"C", false, 0.05, 0.2, "1.0"}}},
    };
    for (const auto& c : cases) {
        CapturingLog log;
        fakes.log.clear();
        check(c.presses, log, c.name);
        spinFor(0.3);
    }
}

// The wait for an earlier dictation without a final result lasts only until its deadline; then
// it says why in one line and the next goes out.
TEST_F(DictationBurst, AnUnansweredDictationHoldsTheNextOnlyUntilItsDeadline) {
    CapturingLog log;
    manager->setResultDeadline(2.0);
    ASSERT_TRUE(play({{"A", false, 0.05, 0.15, "never"}, {"B", false, 0.05, 0.0, "0"}}));
    const int64_t releasedAt = monotonicNs();
    spinFor(0.5);
    EXPECT_TRUE(outputs().empty()) << "B went out before A was settled";
    ASSERT_TRUE(spinUntil([&] { return !outputs().empty(); }, 4.0));
    const double waited = static_cast<double>(monotonicNs() - releasedAt) / 1e9;
    std::printf("B typed %.3f s after its release (A's deadline 2 s from its own release)\n", waited);
    EXPECT_LT(waited, 2.5);
    spinFor(0.3);
    EXPECT_EQ(outputs(), std::vector<std::string>{"type:B-1B-2"});
    EXPECT_EQ(log.warnings("the dictation got no result"), 1u);
}

// Thirty-two dictations with random gaps (0 to 0.5 s), finals 0 to 3 s late or missing, some
// with the translate key.
TEST_F(DictationBurst, RandomBurst) {
    const unsigned seed = 20261218;
    std::srand(seed);
    auto uniform = [](double lo, double hi) { return lo + (hi - lo) * (std::rand() / static_cast<double>(RAND_MAX)); };
    manager->setResultDeadline(4.5);  // finals up to 3 s late, with room for a loaded machine
    std::vector<BurstPress> presses;
    for (int i = 0; i < 32; ++i) {
        BurstPress p;
        p.name = "D" + std::to_string(i);
        p.translate = std::rand() % 4 == 0;
        p.hold = uniform(0.0, 0.2);
        p.gap = uniform(0.0, 0.5);
        p.endDelay = std::rand() % 6 == 0 ? std::string("never") : std::to_string(uniform(0.0, 3.0));
        presses.push_back(p);
    }
    CapturingLog log;
    RecordProperty("seed", std::to_string(seed));
    check(presses, log, "seed " + std::to_string(seed));
}

// A dictation whose connection never opens, or whose credentials never come, ends with exactly
// one line saying why, and the next dictation is typed; also when the failure came while its key
// was still held and its connection was dialled again.
TEST_F(DictationBurst, ADictationThatTypesNothingSaysWhyOnce) {
    const std::string wssHost = "127.0.0.1:" + std::to_string(standIn().port("wss"));
    // A TCP port that accepts (the kernel completes the handshake) and never speaks TLS.
    const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(mute, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mute, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string muteHost = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string hang = standIn().dir + "/handshake-hang";
    const std::string backendHang = standIn().dir + "/backend-hang";
    const std::string refuse = standIn().dir + "/refuse";
    const double pastDeadlines = NQSocketManager::kOpenDeadline + 1.5;

    const struct {
        const char* name;
        std::function<void()> breakIt;
        std::function<void()> mend;
        const char* why;
        double held = 1.5;  // how long the key is held
    } cases[] = {
        {"TcpWithoutTls", [&] { settings.set("speech_dictation_host", muteHost); },
         [&] { settings.set("speech_dictation_host", wssHost); }, "its connection was not open"},
        {"HandshakeUnanswered", [&] { std::ofstream(hang) << "1"; }, [&] { std::remove(hang.c_str()); },
         "its connection was not open"},
        {"Refused", [&] { std::ofstream(refuse) << "1"; }, [&] { std::remove(refuse.c_str()); },
         "its connection failed", 4.0},
        {"HandshakeUnansweredPastItsDeadline", [&] { std::ofstream(hang) << "1"; }, [&] { std::remove(hang.c_str()); },
         "its connection was not open 5.0 s after it was asked for", pastDeadlines},
        {"BackEndHangs",
         [&] {
             settings.set("backend_root_url", root("flaky"));
             std::ofstream(backendHang) << "hold";
         },
         [&] { std::remove(backendHang.c_str()); }, "the credentials had not come"},
        {"BackEndHangsPastItsDeadline", [&] { std::ofstream(backendHang) << "hold"; },
         [&] { std::remove(backendHang.c_str()); }, "the credential request failed", pastDeadlines},
    };
    for (const auto& c : cases) {
        CapturingLog log;
        fakes.log.clear();
        c.breakIt();
        parser->addCMDDataToList(command(0x21));
        spinFor(c.held);
        const std::string chunk = "lost";
        op->kqzAQRecorder(nullptr, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int64_t>(chunk.size()), 0);
        parser->addCMDDataToList(command(0x22));
        spinUntil([&] { return log.warnings() > 0; }, 3.0);
        spinFor(0.5);
        EXPECT_EQ(log.warnings(c.why), 1u) << c.name;
        EXPECT_EQ(log.warnings(), 1u) << c.name << ": exactly one line";
        EXPECT_TRUE(outputs().empty()) << c.name;

        c.mend();
        ASSERT_TRUE(play({{"N", false, 0.05, 0.0, "0"}})) << c.name << ": the next dictation found no connection";
        EXPECT_TRUE(spinUntil([&] { return outputs().size() == 1; }, 3.0)) << c.name;
        spinFor(0.3);
        EXPECT_EQ(outputs(), std::vector<std::string>{"type:N-1N-2"}) << c.name;
        EXPECT_EQ(log.warnings(), 1u) << c.name;
    }
    ::close(mute);
}

}  // namespace
}  // namespace mc

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/Composition.h"
#include "app/DeviceLinkAdapters.h"
#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "common/DeviceInfo.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "fake_audio.h"
#include "fake_device_ports.h"
#include "fake_http_client.h"
#include "fake_platform.h"
#include "fake_websocket.h"
#include "platform/services.h"

namespace mc::test {
namespace {

// The session controller on the real speech client and recorder goes down with the process's
// Services (uninstalled first, then destroyed). It lets go of the client and the recorder as
// it goes, after they may have gone themselves: it must not make them again, on a Services that
// is no longer there.
TEST(DeviceLinkAdapters, ControllerGoesDownAfterTheSpeechClientAndRecorderWithoutRemakingThem) {
    {
        FakeDevicePorts fakes;
        FakePlatform fp;
        Services& services = fp.install();
        DevicePorts real;
        addAudioAndLinkPorts(services, real);
        DevicePorts ports = fakes.ports();
        ports.socketManager = real.socketManager;
        ports.recorder = real.recorder;
        DevicePorts::install(services, ports);
        DataOperate::shareInfo();
        fp.loop.runPending();
    }
    EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the old one went down";
    Services::install(nullptr);
}

std::vector<uint8_t> sbcRecording() {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/speech16k.sbc", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens a dictation connection of the real speech client behind `client`, answering its credential
// request as the back end does; null when no connection opened.
std::shared_ptr<FakeWebSocket> openDictationOf(INQSocketManager& client, FakeHttpClient& http,
                                               FakeWebSocketConnector& sockets) {
    DataApplication::shareInfo().deviceInfo()->setInputLanguage("zh_cn");
    client.connect(1);
    const nlohmann::json config = {{"value", {{"appId", "a"}, {"apiSecret", "s"}, {"apiKey", "k"}}}};
    const nlohmann::json reply = {
        {"code", 200}, {"data", {{"data", std::string(32, 'q') + DataOperateTools::base64encode(config.dump())}}}};
    if (http.calls.empty()) return nullptr;
    http.reply(http.calls.size() - 1, 200, "application/json", reply.dump());
    if (sockets.made.empty()) return nullptr;
    sockets.made.back()->playOpen();
    return sockets.made.back();
}

// The session controller of a process, on the real adapters of the ports a case names (fakes
// for the others), in a Services of its own that the rig uninstalls and destroys as the process
// does when it ends.
struct ProcessRig {
    FakeDevicePorts fakes;
    FakeHttpClient http;
    FakeWebSocketConnector sockets;
    FakeAudioSystem audio;
    FakePlatform fp;
    std::shared_ptr<Services> services;
    DevicePorts real;  // the real adapters, wired into `services`
    DataOperate* op = nullptr;

    explicit ProcessRig(const std::function<void(DevicePorts& ports, const DevicePorts& real)>& wire) {
        fp.platform.http = &http;
        fp.platform.webSockets = &sockets;
        fp.platform.audio = &audio;
        fp.settings.set("backend_root_url", "https://backend.test/");
        fp.settings.set("speech_dictation_host", "iat.test");
        services = std::make_shared<Services>(fp.platform);
        Services::install(services);
        addAudioAndLinkPorts(*services, real);
        DevicePorts ports = fakes.ports();
        wire(ports, real);
        DevicePorts::install(*services, ports);
        op = &DataOperate::shareInfo();
        fp.loop.runPending();
    }
    ~ProcessRig() {
        Services::install(nullptr);
        services.reset();
    }

    std::shared_ptr<FakeWebSocket> openDictation() { return openDictationOf(*real.socketManager, http, sockets); }
};

// One way audio reaches a port from the session controller.
struct ChunkCase {
    const char* name;
    std::function<void(DevicePorts& ports, const DevicePorts& real)> wire;
    // Readies the instance the port was wired to, while the Services is installed.
    std::function<void(ProcessRig&)> prepare;
    // Hands one chunk over as the audio threads do.
    std::function<void(ProcessRig&)> handOver;
    // What the wired instance has done with the chunks handed over.
    std::function<size_t(ProcessRig&)> done;
    // Calls the port as the audio path does, once its Services is gone.
    std::function<void(const DevicePorts& real, ProcessRig&)> callPort;
};

// The process ends while audio flows: the main loop has returned and the Services is
// uninstalled, then destroyed, while the BLE receive worker and the capture thread still hand
// chunks over. A chunk handed over after the uninstall reaches the instance its port was wired
// to; once the Services (and with it that instance) is gone, the port drops the call. Neither
// makes an instance, or a Services, anew.
TEST(DeviceLinkAdapters, AChunkHandedOverAfterTheServicesAreUninstalledReachesOnlyTheWiredInstance) {
    const std::vector<uint8_t> sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 600u);
    const std::vector<uint8_t> sbcData(sbc.begin(), sbc.begin() + 600);
    const std::vector<uint8_t> pcm = {1, 2, 3, 4};
    std::shared_ptr<FakeWebSocket> socket;

    const ChunkCase cases[] = {
        {"speech client: a PCM chunk from the capture thread",
         [](DevicePorts& ports, const DevicePorts& real) { ports.socketManager = real.socketManager; },
         [&](ProcessRig& rig) {
             socket = rig.openDictation();
             rig.op->setRecordStatus(1);
         },
         [&](ProcessRig& rig) { rig.op->kqzAQRecorder(nullptr, pcm.data(), static_cast<int64_t>(pcm.size()), 1); },
         [&](ProcessRig&) { return socket ? socket->frames().size() : 0; },
         [&](const DevicePorts& real, ProcessRig&) {
             real.socketManager->sendDataMessage(pcm, 1);
             real.socketManager->sendDataMessage({}, 2);
         }},
        {"SBC decoder: SBC data from the BLE receive worker",
         [](DevicePorts& ports, const DevicePorts& real) { ports.sbcDecoder = real.sbcDecoder; },
         [](ProcessRig& rig) { rig.op->setRecordStatus(1); },
         [&](ProcessRig& rig) {
             rig.op->fileData(2, static_cast<int32_t>(sbcData.size()), std::make_shared<const std::vector<uint8_t>>(sbcData));
         },
         [](ProcessRig& rig) { return rig.fakes.speech->sent().size(); },
         [&](const DevicePorts& real, ProcessRig& rig) {
             real.sbcDecoder->setOnRecvPCMData([&rig](const std::vector<uint8_t>& decoded) { rig.fakes.speech->sendDataMessage(decoded, 1); });
             real.sbcDecoder->decodeSBCData(sbcData);
         }},
        {"recorder: a captured buffer after the release stops the microphone",
         [](DevicePorts& ports, const DevicePorts& real) { ports.recorder = real.recorder; },
         [](ProcessRig& rig) {
             rig.op->idrReaderOpened(DataOperate::kMicrophoneVendorId);
             rig.op->startUSBRecord();
             rig.op->setRecordStatus(2);
         },
         [&](ProcessRig& rig) {
             if (!rig.audio.captures().empty()) rig.audio.captures().back()->deliver(pcm);
             rig.fp.loop.runPending();  // the stop the sink asked the main thread for
         },
         [](ProcessRig& rig) {
             size_t stopped = 0;
             for (const auto& capture : rig.audio.captures()) stopped += capture->stopped || capture->released;
             return stopped;
         },
         [](const DevicePorts& real, ProcessRig&) {
             real.recorder->start();
             real.recorder->stop();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket.reset();
        auto rig = std::make_unique<ProcessRig>(c.wire);
        c.prepare(*rig);
        const size_t before = c.done(*rig);
        const size_t captures = rig->audio.captures().size();

        Services::install(nullptr);
        c.handOver(*rig);
        EXPECT_EQ(Services::current(), nullptr) << "a Services was made for the chunk";
        EXPECT_GT(c.done(*rig), before) << "the chunk did not reach the instance the port was wired to";

        const DevicePorts real = rig->real;
        const size_t after = c.done(*rig);
        rig->services.reset();  // the Services goes, and every instance of it
        c.callPort(real, *rig);
        EXPECT_EQ(Services::current(), nullptr) << "a Services was made for a call after its instance went";
        EXPECT_EQ(c.done(*rig), after) << "a call reached something after its instance went";
        EXPECT_EQ(rig->audio.captures().size(), captures) << "a recorder was made again";
        Services::install(nullptr);
    }
}

// The process goes down as the application takes it down (its composition, then the uninstall,
// then the Services) while the BLE receive worker is decoding the mouse's SBC audio and handing
// it to the real speech client: the worker stops with the composition, nothing it calls is made
// anew, and nothing goes while a hand-over still uses it.
TEST(ProcessEndThreads, AudioFlowingWhileTheProcessGoesDownStopsBeforeWhatItReaches) {
    const std::vector<uint8_t> sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 200);
    FakeHttpClient http;
    FakeWebSocketConnector sockets;
    FakeAudioSystem audio;
    FakePlatform fp;
    fp.platform.http = &http;
    fp.platform.webSockets = &sockets;
    fp.platform.audio = &audio;
    fp.settings.set("backend_root_url", "https://backend.test/");
    fp.settings.set("speech_dictation_host", "iat.test");
    auto services = std::make_shared<Services>(fp.platform);
    Services::install(services);
    auto composition = std::make_unique<Composition>(*services);
    DataOperate& op = DataOperate::shareInfo();
    fp.loop.runPending();  // the receive worker starts

    auto socket = openDictationOf(*DevicePorts::of(*services).socketManager, http, sockets);
    ASSERT_TRUE(socket) << "no dictation connection opened";
    op.setRecordStatus(1);

    // The mouse's audio, one SBC frame a value, queued far faster than the worker hands it over.
    DataParser& parser = DataParser::shareInfo(*services);
    IDataParser* queue = receiveQueueOf(*services);
    const size_t frames = sbc.size() / 60;
    for (size_t n = 0; n < 5000; ++n) {
        const auto at = sbc.begin() + static_cast<long>(60 * (n % frames));
        queue->addCMDDataToList(std::make_shared<const std::vector<uint8_t>>(at, at + 60));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (socket->frames().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GE(socket->frames().size(), 3u) << "the worker handed no audio over";

    composition.reset();
    const size_t waiting = parser.pageDataList().size();
    const size_t handedOver = socket->frames().size();
    ASSERT_GT(waiting, 0u) << "the worker had handed all the audio over before the process went down";
    // Long enough for a running worker to take several values.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < settled) std::this_thread::yield();
    EXPECT_EQ(parser.pageDataList().size(), waiting) << "the worker went on after the composition went";
    EXPECT_EQ(socket->frames().size(), handedOver) << "audio was handed over after the worker was stopped";
    Services::install(nullptr);
    services.reset();
    EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the process went down";
}

// No port of the process's composition makes an instance, or a Services, once the Services it
// was wired into is gone.
TEST(DeviceLinkAdapters, NoPortMakesAnythingOnceItsServicesIsGone) {
    const struct {
        const char* name;
        std::function<void(const DevicePorts&)> call;
    } cases[] = {
        {"speech client", [](const DevicePorts& p) { p.socketManager->sendDataMessage({1, 2}, 1); }},
        {"SBC decoder", [](const DevicePorts& p) { p.sbcDecoder->decodeSBCData({0x9C, 0x31, 0x10}); }},
        {"recorder", [](const DevicePorts& p) { p.recorder->stop(); }},
        {"overlay", [](const DevicePorts& p) { p.recordingView->showRecordingView(); }},
        {"BLE link", [](const DevicePorts& p) { p.bluetooth->sendData({0x0A, 0x03, 0x2A}, 3, 1); }},
        {"page bridge", [](const DevicePorts& p) { p.jsParser->sendHardwareStatus(); }},
        {"trigger list", [](const DevicePorts& p) { (void)p.triggerParser->isRegexData("text"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicePorts ports;
        {
            FakePlatform fp;
            Services& services = fp.install();
            Composition composition(services);
            ports = DevicePorts::of(services);
        }
        ASSERT_EQ(Services::current(), nullptr);
        c.call(ports);
        EXPECT_EQ(Services::current(), nullptr) << "a Services was made for the call";
        Services::install(nullptr);
    }
}

}  // namespace
}  // namespace mc::test

// The composition on the fake platform: it makes the application's objects, the class operations
// reach them, and the process goes down in order while audio still flows.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/Composition.h"
#include "app/JsParser.h"
#include "app/JsonTriggerParser.h"
#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "common/DeviceInfo.h"
#include "device/BluetoothDataManager.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "device/SendBleDataOperate.h"
#include "device/KVHIDDevice.h"
#include "device/data_operate_fixture.h"
#include "fake_audio.h"
#include "fake_ble_central.h"
#include "fake_hid_manager.h"
#include "fake_http_client.h"
#include "fake_platform.h"
#include "fake_websocket.h"
#include "platform/services.h"
#include "speech/KQZVADAQRecorder.h"
#include "speech/NQSocketManager.h"
#include "speech/RecordingView.h"
#include "speech/SBCStreamDecoder.h"

namespace mc::test {
namespace {

std::vector<uint8_t> sbcRecording() {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/speech16k.sbc", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens a dictation connection of the real speech client, answering its credential request as
// the back end does; null when no connection opened.
std::shared_ptr<FakeWebSocket> openDictationOf(NQSocketManager& client, FakeHttpClient& http,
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

// A process's composition on the fake platform, in a Services of its own that the rig
// uninstalls and destroys as the process does when it ends.
struct ProcessRig {
    FakeHttpClient http;
    FakeWebSocketConnector sockets;
    FakeAudioSystem audio;
    FakePlatform fp;
    std::shared_ptr<Services> services;
    std::unique_ptr<Composition> composition;
    DataOperate* op = nullptr;

    ProcessRig() {
        fp.platform.http = &http;
        fp.platform.webSockets = &sockets;
        fp.platform.audio = &audio;
        fp.settings.set("backend_root_url", "https://backend.test/");
        fp.settings.set("speech_dictation_host", "iat.test");
        services = std::make_shared<Services>(fp.platform);
        Services::install(services);
        composition = std::make_unique<Composition>(*services);
        op = &composition->sessionController();
        fp.loop.runPending();  // the receive worker starts
    }
    ~ProcessRig() {
        composition.reset();
        Services::install(nullptr);
        services.reset();
    }

    std::shared_ptr<FakeWebSocket> openDictation() { return openDictationOf(composition->speechClient(), http, sockets); }
};

// Each class operation returns the composition's object while it lives, and the object's handle
// is gone from the Services with it: nothing reaches an object that has gone.
TEST(Composition, ClassOperationsReachTheCompositionsObjectsWhileItLives) {
    const struct {
        const char* name;
        std::function<const void*(Services&)> shared;   // the class operation on the Services
        std::function<const void*(Composition&)> made;  // the composition's object
        std::function<bool(Services&)> placed;          // a handle of it is in the Services
    } cases[] = {
        {"speech client", [](Services& s) { return &NQSocketManager::sharedInstance(s); },
         [](Composition& c) { return &c.speechClient(); }, [](Services& s) { return !!s.find<NQSocketManager>(); }},
        {"overlay", [](Services& s) { return &RecordingView::shareRecordingView(s); }, nullptr,
         [](Services& s) { return !!s.find<RecordingView>(); }},
        {"SBC decoder", [](Services& s) { return &SBCStreamDecoder::sharedInstance(s); },
         [](Composition& c) { return &c.sbcDecoder(); }, [](Services& s) { return !!s.find<SBCStreamDecoder>(); }},
        {"recorder", [](Services& s) { return &KQZVADAQRecorder::shared(s); },
         [](Composition& c) { return &c.recorder(); }, [](Services& s) { return !!s.find<KQZVADAQRecorder>(); }},
        {"trigger list", [](Services& s) { return &JsonTriggerParser::shareInfo(s); }, nullptr,
         [](Services& s) { return !!s.find<JsonTriggerParser>(); }},
        {"page bridge", [](Services& s) { return &JsParser::shareInfo(s); },
         [](Composition& c) { return &c.bridge(); }, [](Services& s) { return !!s.find<JsParser>(); }},
        {"receive queue", [](Services& s) { return &DataParser::shareInfo(s); },
         [](Composition& c) { return &c.receiveQueue(); }, [](Services& s) { return !!s.find<DataParser>(); }},
        {"BLE link", [](Services& s) { return &BluetoothDataManager::shareBluetoothDataManager(s); },
         [](Composition& c) { return &c.bleLink(); }, [](Services& s) { return !!s.find<BluetoothDataManager>(); }},
        {"BLE write queue", [](Services& s) { return &SendBleDataOperate::shareInfo(s); }, nullptr,
         [](Services& s) { return !!s.find<SendBleDataOperate>(); }},
        {"session controller", [](Services& s) { return &DataOperate::shareInfo(s); },
         [](Composition& c) { return &c.sessionController(); }, [](Services& s) { return !!s.find<DataOperate>(); }},
    };
    FakePlatform fp;
    Services& services = fp.install();
    auto composition = std::make_unique<Composition>(services);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const void* shared = c.shared(services);
        EXPECT_EQ(c.shared(services), shared) << "a second call returned another object";
        if (c.made) {
            EXPECT_EQ(shared, c.made(*composition));
        }
    }
    EXPECT_EQ(AppDelegate::shared(), &composition->app());
    composition.reset();
    for (const auto& c : cases) EXPECT_FALSE(c.placed(services)) << c.name << ": its handle outlived it";
    EXPECT_EQ(AppDelegate::shared(), nullptr);
}

// The process goes down as the application takes it down (its composition, then the uninstall,
// then the Services): the controller lets go of the speech client and the recorder before they
// go, and nothing is made again, on a Services that is no longer there.
TEST(Composition, ProcessGoesDownWithoutRemakingAnything) {
    {
        ProcessRig rig;
        auto socket = rig.openDictation();
        ASSERT_TRUE(socket) << "no dictation connection opened";
        rig.op->setRecordStatus(1);
        rig.op->idrReaderOpened(DataOperate::kMicrophoneVendorId);
        rig.op->startUSBRecord();
        const size_t captures = rig.audio.captures().size();
        rig.composition.reset();
        EXPECT_EQ(rig.audio.captures().size(), captures) << "a recorder was made again";
        Services::install(nullptr);
        rig.services.reset();
        EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the old one went down";
    }
    EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the process went down";
    Services::install(nullptr);
}

// One way audio reaches the composition's objects from the session controller.
struct ChunkCase {
    const char* name;
    // Readies the object, while the Services is installed.
    std::function<void(ProcessRig&)> prepare;
    // Hands one chunk over as the audio threads do.
    std::function<void(ProcessRig&)> handOver;
    // What the object has done with the chunks handed over.
    std::function<size_t(ProcessRig&)> done;
};

// The process ends while audio flows: the main loop has returned and the Services is
// uninstalled while the BLE receive worker and the capture thread still hand chunks over. A chunk
// handed over then reaches the composition's object, and neither makes an object, or a Services,
// anew.
TEST(CompositionThreads, AChunkHandedOverAfterTheServicesAreUninstalledReachesTheCompositionsObject) {
    const std::vector<uint8_t> sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 600u);
    const std::vector<uint8_t> sbcData(sbc.begin(), sbc.begin() + 600);
    const std::vector<uint8_t> pcm = {1, 2, 3, 4};
    std::shared_ptr<FakeWebSocket> socket;

    const ChunkCase cases[] = {
        {"speech client: a PCM chunk from the capture thread",
         [&](ProcessRig& rig) {
             socket = rig.openDictation();
             rig.op->setRecordStatus(1);
         },
         [&](ProcessRig& rig) { rig.op->kqzAQRecorder(nullptr, pcm.data(), static_cast<int64_t>(pcm.size()), 1); },
         [&](ProcessRig&) { return socket ? socket->frames().size() : 0; }},
        {"SBC decoder: SBC data from the BLE receive worker",
         [&](ProcessRig& rig) {
             socket = rig.openDictation();
             rig.op->setRecordStatus(1);
         },
         [&](ProcessRig& rig) {
             rig.op->fileData(2, static_cast<int32_t>(sbcData.size()), std::make_shared<const std::vector<uint8_t>>(sbcData));
         },
         [&](ProcessRig&) { return socket ? socket->frames().size() : 0; }},
        {"recorder: a captured buffer after the release stops the microphone",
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
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket.reset();
        auto rig = std::make_unique<ProcessRig>();
        c.prepare(*rig);
        const size_t before = c.done(*rig);
        const size_t captures = rig->audio.captures().size();

        Services::install(nullptr);
        c.handOver(*rig);
        EXPECT_EQ(Services::current(), nullptr) << "a Services was made for the chunk";
        EXPECT_GT(c.done(*rig), before) << "the chunk did not reach the composition's object";
        EXPECT_EQ(rig->audio.captures().size(), captures) << "a recorder was made again";
        rig.reset();
        EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the process went down";
        Services::install(nullptr);
    }
}

// The process goes down as the application takes it down (its composition, then the uninstall,
// then the Services) while the BLE receive worker is decoding the mouse's SBC audio and handing
// it to the real speech client: the worker stops with the composition, nothing it calls is made
// anew, and nothing goes while a hand-over still uses it.
TEST(CompositionThreads, AudioFlowingWhileTheProcessGoesDownStopsBeforeWhatItReaches) {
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

    auto socket = openDictationOf(composition->speechClient(), http, sockets);
    ASSERT_TRUE(socket) << "no dictation connection opened";
    op.setRecordStatus(1);

    // The mouse's audio, one SBC frame a value, queued far faster than the worker hands it over.
    // The test keeps the queue past the composition, to look at what was left in it.
    std::shared_ptr<DataParser> parser = composition->receiveQueue().shared_from_this();
    IDataParser* queue = parser.get();
    const size_t frames = sbc.size() / 60;
    for (size_t n = 0; n < 5000; ++n) {
        const auto at = sbc.begin() + static_cast<long>(60 * (n % frames));
        queue->addCMDDataToList(std::make_shared<const std::vector<uint8_t>>(at, at + 60));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (socket->frames().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GE(socket->frames().size(), 3u) << "the worker handed no audio over";

    composition.reset();
    const size_t waiting = parser->pageDataList().size();
    const size_t handedOver = socket->frames().size();
    ASSERT_GT(waiting, 0u) << "the worker had handed all the audio over before the process went down";
    // Long enough for a running worker to take several values.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < settled) std::this_thread::yield();
    EXPECT_EQ(parser->pageDataList().size(), waiting) << "the worker went on after the composition went";
    EXPECT_EQ(socket->frames().size(), handedOver) << "audio was handed over after the worker was stopped";
    EXPECT_EQ(parser->fileDataDelegate(), nullptr) << "the queue still holds the controller";
    parser.reset();
    Services::install(nullptr);
    services.reset();
    EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the process went down";
}

// ---- an idle process

// A process with the mouse linked and its serial number known, left alone: its main loop wakes
// for the heartbeat of the mouse's edition and for nothing else (no poll for a mouse already
// linked, no output tick without a frame to send, no timer without an action).
struct IdleCase {
    const char* name;
    bool receiver;  // the USB receiver is open beside the BLE link
    bool customer;  // a customer-edition mouse (its heartbeat every 1800 s, else every 40 s)
    double span;    // seconds left alone
    friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class IdleProcess : public testing::TestWithParam<IdleCase> {};

TEST_P(IdleProcess, WakesForTheHeartbeatAlone) {
    const IdleCase c = GetParam();
    FakeBleCentral ble;
    FakeHidManager hid;
    auto receiver = std::make_shared<FakeHidDevice>("/dev/hidraw0", KVHIDDevice::kVendorIdA, KVHIDDevice::kProductIdA,
                                                    KVHIDDevice::kVendorUsagePage);
    if (c.receiver) hid.devices.push_back(receiver);
    ble.systemPeripherals = {{"/dev_M", {"1812"}}};
    FakePlatform fp;
    fp.platform.ble = &ble;
    fp.platform.hid = &hid;
    fp.settings.set("serial_key", kTestSerialKey);
    Services& services = fp.install();
    auto composition = std::make_unique<Composition>(services);
    fp.loop.runPending();  // the receive worker starts, the receiver opens
    auto info = DataApplication::shareInfo().deviceInfo();
    ASSERT_EQ(info->hidState(), c.receiver);

    // Start-up links the mouse over BLE; its serial number comes as the mouse sends it.
    composition->bleLink().scanForPeripherals(true);
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {BleService{"/svc", "0000fff0-0000-1000-8000-00805f9b34fb",
                                              {BleCharacteristic{"/dev_M", "/svc", "/cmd",
                                                                 "0783b03e-8535-b5a0-7140-a304d2495cb8",
                                                                 bleProperty::writeWithoutResponse | bleProperty::notify}}}});
    ASSERT_TRUE(info->deviceBleState());
    std::vector<uint8_t> plain(8, 0x22);
    if (c.customer) plain = {0xF1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(ble.notify("/cmd", ControllerRig::serial(ControllerRig::scrambled(plain), {1, 2, 3, 4, 5, 6})));
    // The receive worker hands the frame to the main loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (info->sn().value_or("").empty() && std::chrono::steady_clock::now() < deadline) {
        fp.loop.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(info->sn().value_or("").empty()) << "the serial frame never reached the controller";
    ASSERT_EQ(info->mouseMode(), c.customer ? kMouseModeCustomer : kMouseModeStandard);
    fp.loop.advance(5.0);  // the serial request stops at its next tick
    const size_t bleWrites = ble.writes.size();

    fp.loop.clearFirings();
    fp.loop.advance(c.span);
    const double beat = c.customer ? DataOperate::kCustomerHeartbeatInterval : DataOperate::kHeartbeatInterval;
    size_t beats = 0;
    double lastBeat = -1;
    for (const auto& f : fp.loop.firings()) {
        if (f.repeats && f.interval == beat) {
            ++beats;
            lastBeat = f.at;
            continue;
        }
        // The BLE write queue spaces the frames of one beat (the customer beat sends two).
        const bool spacing = !f.repeats && f.interval <= SendBleDataOperate::kSendInterval + 1e-9 && lastBeat >= 0 &&
                             f.at - lastBeat < 1.0;
        EXPECT_TRUE(spacing) << "a timer of " << f.interval << " s " << (f.repeats ? "repeating" : "once")
                             << " fired at " << f.at;
    }
    EXPECT_EQ(beats, static_cast<size_t>(c.span / beat));
    EXPECT_EQ(fp.loop.activeTimers(), 1u) << "only the heartbeat is scheduled";
    // The beats went to the mouse over BLE (the customer one sends two frames each).
    EXPECT_EQ(ble.writes.size() - bleWrites, beats * (c.customer ? 2 : 1));
    EXPECT_TRUE(receiver->sent.empty());
    composition.reset();
}

INSTANTIATE_TEST_SUITE_P(Linked, IdleProcess,
                         testing::Values(IdleCase{"Ble", false, false, 600.0},
                                         IdleCase{"BleAndReceiver", true, false, 600.0},
                                         IdleCase{"CustomerMouseBleAndReceiver", true, true, 3600.0}),
                         [](const testing::TestParamInfo<IdleCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mc::test

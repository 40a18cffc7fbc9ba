// The session controller on the real speech client, SBC and ADPCM decoders, BLE link (on the
// fake central), BLE receive queue and USB link (on the fake HID manager): how long a dictation's
// connection lives, and what reaches it, when the service refuses, when the key is released and
// when a link goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "common/DeviceInfo.h"
#include "device/BluetoothDataManager.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "device/KVHIDDevice.h"
#include "fake_ble_central.h"
#include "fake_device_ports.h"
#include "fake_hid_manager.h"
#include "fake_http_client.h"
#include "fake_log.h"
#include "fake_platform.h"
#include "fake_websocket.h"
#include "mouse_frames.h"
#include "platform/services.h"
#include "speech/AdpcmTools.h"
#include "speech/SBCStreamDecoder.h"
#include "speech/NQSocketManager.h"
#include "speech/SBCStreamDecoder.h"

namespace mc::test {
namespace {

using nlohmann::json;

constexpr char kCommandUuid[] = "0783b03e-8535-b5a0-7140-a304d2495cb8";
constexpr char kVendorService[] = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr char kMouse[] = "/dev_A";
constexpr char kCommandChr[] = "/cmd";

std::vector<uint8_t> sbcRecording() {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/speech16k.sbc", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PCM a decoder that has seen nothing before makes of `sbc`.
std::vector<uint8_t> decodedAlone(const std::vector<uint8_t>& sbc) {
    SBCStreamDecoder decoder;
    decoder.initSBCDecodec();
    std::vector<uint8_t> pcm;
    decoder.setOnRecvPCMData(
        [&](const std::vector<uint8_t>& chunk) { pcm.insert(pcm.end(), chunk.begin(), chunk.end()); });
    decoder.decodeSBCData(sbc);
    return pcm;
}

// A 128-byte ADPCM block of bytes made from `seed`, and its four 34-byte segment reports.
std::vector<uint8_t> adpcmBlock(uint8_t seed) {
    std::vector<uint8_t> block(128);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    block[2] = static_cast<uint8_t>(seed % 60);  // a plausible step index
    return block;
}
std::vector<std::vector<uint8_t>> segmentReports(const std::vector<uint8_t>& block) {
    std::vector<std::vector<uint8_t>> reports;
    for (uint8_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> r = {0x0A, i};
        r.insert(r.end(), block.begin() + 32 * i, block.begin() + 32 * (i + 1));
        reports.push_back(r);
    }
    return reports;
}

// One frame as the speech service receives it on a dictation connection.
struct Heard {
    int status;
    std::vector<uint8_t> audio;
};
std::vector<Heard> heardOn(const FakeWebSocket& socket) {
    std::vector<Heard> out;
    for (const auto& frame : socket.frames()) {
        const json parsed = json::parse(std::get<std::string>(frame));
        out.push_back({parsed["data"]["status"].get<int>(),
                       DataOperateTools::base64decodeBytes(parsed["data"]["audio"].get<std::string>()).value()});
    }
    return out;
}

// A final dictation result with the given text.
std::string finalResult(const std::string& text) {
    return json{{"code", 0},
                {"data", {{"status", 2}, {"result", {{"sn", 1}, {"ws", {{{"cw", {{{"w", text}}}}}}}}}}}}
        .dump();
}

// The process's device side on the real parts named above; the overlay, typing, page bridge and
// recorder are fakes. The back end always hands out credentials; the speech service opens or
// refuses each connection as `refusing` says when the rig serves it.
struct SessionRig {
    FakeDevicePorts fakes;
    FakeHttpClient http;
    FakeWebSocketConnector sockets;
    FakeBleCentral ble;
    FakeHidManager hid;
    AdpcmTools::BlockDecoder adpcm;
    FakePlatform fp;
    DataOperate* op = nullptr;
    BluetoothDataManager* link = nullptr;
    std::shared_ptr<FakeHidDevice> receiver = std::make_shared<FakeHidDevice>("/sys/hidraw3", 0xABC9, 0xCA89, 0xFF03);
    bool refusing = false;
    size_t servedSockets = 0;

    SessionRig() {
        fp.platform.http = &http;
        fp.platform.webSockets = &sockets;
        fp.platform.ble = &ble;
        fp.platform.hid = &hid;
        fp.settings.set("backend_root_url", "https://backend.test/");
        fp.settings.set("speech_dictation_host", "iat.test");
        Services& services = fp.install();
        // Made before the controller, so that they go after it.
        link = &BluetoothDataManager::shareBluetoothDataManager(services);
        NQSocketManager* speech = &NQSocketManager::sharedInstance(services);
        SBCStreamDecoder* sbc = &SBCStreamDecoder::sharedInstance(services);
        op = &fakes.makeController(services, link, [&](DataOperate::Collaborators& peers) {
            peers.socketManager = speech;
            peers.sbcDecoder = sbc;
            peers.adpcmTools = &adpcm;
            peers.makeHidDevice = [&services] {
                return std::make_shared<KVHIDDevice>(&services.mainLoop(), services.platform().hid);
            };
        });
        link->setReceiveQueue(&DataParser::shareInfo(services));
        fp.loop.runPending();  // the receive worker starts
        DataApplication::shareInfo().deviceInfo()->setInputLanguage("zh_cn");
    }

    NQSocketManager& client() { return NQSocketManager::sharedInstance(); }
    size_t credentialRequests() const { return http.calls.size(); }

    // Answers every credential request waiting, and opens or refuses every new connection.
    void serve() {
        const json config = {{"value", {{"appId", "a"}, {"apiSecret", "s"}, {"apiKey", "k"}}}};
        const std::string data = std::string(32, 'q') + DataOperateTools::base64encode(config.dump());
        const std::string reply = json{{"code", 200}, {"data", {{"data", data}}}}.dump();
        for (size_t i = 0; i < http.calls.size(); ++i)
            if (http.calls[i].done) http.reply(i, 200, "application/json", reply);
        for (; servedSockets < sockets.made.size(); ++servedSockets) {
            auto& socket = sockets.made[servedSockets];
            if (refusing) socket->playFailure();
            else socket->playOpen();
        }
    }
    // Lets `seconds` of virtual time pass, serving the client all along.
    void run(double seconds) {
        serve();
        for (double t = 0; t < seconds - 1e-9; t += 0.01) {
            fp.loop.advance(0.01);
            serve();
        }
    }

    // --- the USB receiver
    void plugReceiver() {
        hid.plug(receiver);
        fp.loop.runPending();  // the open
    }
    // Input reports from the receiver, handed on by the link's 2 ms hand-off when `handOn`.
    void usb(const std::vector<std::vector<uint8_t>>& reports, bool handOn = true) {
        for (const auto& r : reports) ASSERT_TRUE(receiver->input(r));
        if (handOn) fp.loop.advance(0.002 * static_cast<double>(reports.size() + 1));
    }
    void usbKey(uint8_t code) { usb({mouseCommand(code)}); }

    // --- the BLE mouse
    void bleUp() {
        ble.systemPeripherals = {{kMouse, {"1812"}}};
        link->connectByList();
        ble.reportConnected(kMouse);
        BleCharacteristic command{kMouse, "/svc", kCommandChr, kCommandUuid,
                                  bleProperty::writeWithoutResponse | bleProperty::notify};
        ble.reportDiscovery(kMouse, {BleService{"/svc", kVendorService, {command}}});
        ASSERT_TRUE(DataApplication::shareInfo().deviceInfo()->deviceBleState());
    }
    void bleValue(const std::vector<uint8_t>& value) { ASSERT_TRUE(ble.notify(kCommandChr, value)); }
    // Waits until the receive worker has handled every value notified so far (and the main
    // thread every frame the worker handed it): a last frame's effect shows on the main loop.
    // The last frame carries a battery level of its own, which only it stores: key frames store
    // the battery too, so a count of status pushes could be met by a key still on its way.
    void bleSync() {
        marker = marker % 100 + 1;
        if (marker == 80) marker = 81;  // the level of every other frame
        bleValue(mouseCommand(0x55, marker));
        auto record = DataApplication::shareInfo().deviceInfo();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (record->cbcNumber() != marker && std::chrono::steady_clock::now() < until) {
            fp.loop.runPending();
            std::this_thread::yield();
        }
        ASSERT_EQ(record->cbcNumber(), marker) << "the receive worker did not catch up";
    }
    uint8_t marker = 0;
    void bleKey(uint8_t code) {
        bleValue(mouseCommand(code));
        bleSync();
    }
    // SBC data as BLE values of `size` bytes.
    void bleSbc(const std::vector<uint8_t>& sbc, size_t size = 100) {
        for (size_t at = 0; at < sbc.size(); at += size) {
            const size_t end = std::min(at + size, sbc.size());
            bleValue({sbc.begin() + static_cast<long>(at), sbc.begin() + static_cast<long>(end)});
        }
        bleSync();
    }
};

// While the voice key is held, a refusing service is asked again every 3 s; once the key is up
// (the end frame handed over) a new connection could carry no audio: nothing is asked for, no
// connection opens when the service comes back, and the next dictation uses one connection.
TEST(SpeechSessionLinks, ARefusingServiceIsAskedNothingOnceTheDictationCanSendNoAudio) {
    SessionRig rig;
    rig.plugReceiver();
    rig.refusing = true;
    rig.usbKey(0x21);
    rig.run(6.5);
    EXPECT_EQ(rig.credentialRequests(), 3u) << "while the key is held the client asks again every 3 s";
    rig.usbKey(0x22);
    const size_t requests = rig.credentialRequests();
    const size_t connections = rig.sockets.made.size();
    rig.run(30.0);
    EXPECT_EQ(rig.credentialRequests(), requests) << "credentials asked for after the release";
    EXPECT_EQ(rig.sockets.made.size(), connections);

    rig.refusing = false;  // the service is back
    rig.run(30.0);
    EXPECT_EQ(rig.sockets.made.size(), connections) << "a connection opened by itself";
    EXPECT_TRUE(rig.fakes.paste->typed.empty());

    rig.usbKey(0x21);
    rig.run(1.0);
    EXPECT_EQ(rig.credentialRequests(), requests + 1);
    ASSERT_EQ(rig.sockets.made.size(), connections + 1) << "the next dictation uses one connection";
    rig.usb(segmentReports(adpcmBlock(1)));
    const auto heard = heardOn(*rig.sockets.made.back());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, 0);
}

// Reports of the receiver still waiting in the link's 2 ms hand-off when it is removed go with it:
// neither a meeting's audio nor a key press of the receiver that is gone comes after the loss.
TEST(SpeechSessionLinks, ReportsOfARemovedReceiverComeToNothing) {
    for (const bool meeting : {true, false}) {
        SCOPED_TRACE(meeting ? "meeting audio" : "a key press");
        SessionRig rig;
        rig.plugReceiver();
        if (meeting) {
            DataApplication::shareInfo().deviceInfo()->setStreamType(1);
            rig.op->startMeeting();
            rig.serve();
            ASSERT_EQ(rig.sockets.made.size(), 1u);
            rig.usb(segmentReports(adpcmBlock(1)));
            ASSERT_EQ(rig.sockets.made[0]->frames().size(), 1u);
            rig.usb(segmentReports(adpcmBlock(2)), false);
        } else {
            rig.usb({mouseCommand(0x21)}, false);
        }
        rig.hid.unplug(rig.receiver);
        rig.run(1.0);
        if (meeting) EXPECT_EQ(rig.sockets.made[0]->frames().size(), 1u) << "audio from before the loss came after it";
        else EXPECT_TRUE(rig.http.calls.empty()) << "a key press of the removed receiver started a dictation";
        EXPECT_FALSE(rig.fakes.view->shown);
    }
}

// The voice key released in the middle of an SBC frame; the next dictation's stream decodes as
// it would on a decoder of its own.
TEST(SpeechSessionLinksThreads, EachDictationDecodesItsSbcStreamFromACleanDecoder) {
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 150);
    SessionRig rig;
    rig.bleUp();
    rig.bleKey(0x21);
    rig.serve();
    rig.bleSbc({sbc.begin(), sbc.begin() + 60 * 17 + 10});  // ends 10 bytes into a frame
    rig.bleKey(0x22);
    rig.run(1.0);

    rig.bleKey(0x21);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 2u);
    const std::vector<uint8_t> phrase(sbc.begin() + 60 * 100, sbc.begin() + 60 * 140);
    rig.bleSbc(phrase);
    const auto heard = heardOn(*rig.sockets.made.back());
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().status, 0);
    std::vector<uint8_t> pcm;
    for (const auto& h : heard) pcm.insert(pcm.end(), h.audio.begin(), h.audio.end());
    const auto alone = decodedAlone(phrase);
    ASSERT_EQ(pcm.size(), alone.size()) << "the stream decoded into more or fewer samples than alone";
    size_t differing = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) differing += pcm[i] != alone[i] || pcm[i + 1] != alone[i + 1];
    EXPECT_EQ(differing, 0u) << "samples that differ from the stream decoded alone";
}

// A link that goes away in the middle of a dictation ends that dictation as the key's release
// would (end frame, microphone stopped, a final text that still comes typed once), and its
// connection ends within a second. Nothing held from before the loss reaches a connection later:
// the next dictation's frames all go to its own connection, from its own first chunk on.
struct LinkLossCase {
    const char* name;
    bool ble;         // the BLE link goes down; otherwise the receiver is removed
    bool finalComes;  // the service answers the end frame with a final text
    friend void PrintTo(const LinkLossCase& c, std::ostream* os) { *os << c.name; }
};

class LinkLossThreads : public testing::TestWithParam<LinkLossCase> {};

TEST_P(LinkLossThreads, ALinkThatGoesAwayEndsItsDictationAndItsConnection) {
    const LinkLossCase c = GetParam();
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 150);
    SessionRig rig;
    if (c.ble) rig.bleUp();
    else rig.plugReceiver();
    auto key = [&](uint8_t code) {
        if (c.ble) rig.bleKey(code);
        else rig.usbKey(code);
    };

    key(0x21);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 1u);
    const auto interrupted = rig.sockets.made.back();
    if (c.ble) {
        rig.bleSbc({sbc.begin(), sbc.begin() + 60 * 17 + 10});  // ends 10 bytes into a frame
    } else {
        rig.usb(segmentReports(adpcmBlock(1)));
        rig.usb({segmentReports(adpcmBlock(2))[0], segmentReports(adpcmBlock(2))[1]});  // half a block
        // Two more blocks still wait in the link's hand-off when the receiver goes.
        auto more = segmentReports(adpcmBlock(3));
        for (const auto& r : segmentReports(adpcmBlock(4))) more.push_back(r);
        rig.usb(more, false);
    }
    const size_t before = interrupted->frames().size();
    ASSERT_GT(before, 0u);

    rig.fakes.log.clear();
    if (c.ble) rig.ble.reportDisconnected(kMouse);
    else rig.hid.unplug(rig.receiver);
    if (c.finalComes) interrupted->playText(finalResult("hello"));
    rig.run(1.0);

    const auto heard = heardOn(*interrupted);
    ASSERT_EQ(heard.size(), before + 1) << "the interrupted dictation's connection got more than its end frame";
    EXPECT_EQ(heard.back().status, 2);
    EXPECT_TRUE(heard.back().audio.empty());
    EXPECT_EQ(rig.fakes.log.count("recorder.stop"), 1u) << "the microphone was not stopped";
    EXPECT_EQ(interrupted->closeCalls, 1) << "the connection outlived its dictation by a second";
    EXPECT_NE(rig.client().webSocket(), interrupted);
    EXPECT_EQ(rig.fakes.paste->typed, c.finalComes ? std::vector<std::string>{"hello"} : std::vector<std::string>{});
    rig.run(30.0);
    EXPECT_EQ(rig.sockets.made.size(), 1u) << "a connection opened with no dictation";

    // The link comes back and the next dictation starts.
    if (c.ble) rig.bleUp();
    else rig.plugReceiver();
    key(0x21);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 2u);
    const auto next = rig.sockets.made.back();
    std::vector<uint8_t> expected;
    if (c.ble) {
        const std::vector<uint8_t> phrase(sbc.begin() + 60 * 100, sbc.begin() + 60 * 140);
        rig.bleSbc(phrase);
        expected = decodedAlone(phrase);
    } else {
        for (uint8_t seed : {10, 11, 12}) {
            rig.usb(segmentReports(adpcmBlock(seed)));
            const auto pcm = AdpcmTools::adpcmToPcmWithData(adpcmBlock(seed), DataOperate::kAdpcmBlockSamples).value();
            expected.insert(expected.end(), pcm.begin(), pcm.end());
        }
    }
    EXPECT_EQ(interrupted->frames().size(), before + 1) << "the next dictation's audio went to the old connection";
    const auto ours = heardOn(*next);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.front().status, 0) << "the first frame of the next dictation is not its own first chunk";
    std::vector<uint8_t> pcm;
    for (const auto& h : ours) pcm.insert(pcm.end(), h.audio.begin(), h.audio.end());
    EXPECT_TRUE(pcm == expected) << "the next dictation's audio is not exactly its own (" << pcm.size() << " bytes, "
                                 << expected.size() << " expected)";
}

INSTANTIATE_TEST_SUITE_P(Links, LinkLossThreads,
                         testing::Values(LinkLossCase{"BleDownFinalComes", true, true},
                                         LinkLossCase{"BleDownNoFinal", true, false},
                                         LinkLossCase{"ReceiverRemovedFinalComes", false, true},
                                         LinkLossCase{"ReceiverRemovedNoFinal", false, false}),
                         [](const testing::TestParamInfo<LinkLossCase>& i) { return std::string(i.param.name); });

// A dictation over BLE on the rig: key down (its connection opened), one phrase of audio, key up
// (the end frame handed over). Returns the dictation's connection.
std::shared_ptr<FakeWebSocket> dictateOverBle(SessionRig& rig, const std::vector<uint8_t>& sbc, size_t phrase) {
    rig.bleKey(0x21);
    rig.serve();
    auto socket = rig.sockets.made.empty() ? nullptr : rig.sockets.made.back();
    if (!socket || rig.client().webSocket() != socket) return nullptr;
    const auto at = sbc.begin() + static_cast<long>(60 * 20 * phrase);
    rig.bleSbc({at, at + 60 * 10});
    rig.bleKey(0x22);
    return socket;
}

// The voice key pressed again soon after the final result of the dictation before: within the
// 0.1 s before that dictation ends, and after. Each dictation's text is typed once, in order, and
// the new dictation keeps its own connection until its own end.
struct AgainCase {
    const char* name;
    double after;  // seconds from the final result to the next key press
    friend void PrintTo(const AgainCase& c, std::ostream* os) { *os << c.name; }
};

class KeyAgainAfterAFinalResult : public testing::TestWithParam<AgainCase> {};

TEST_P(KeyAgainAfterAFinalResult, EachDictationIsTypedOnceInOrderOnItsOwnConnection) {
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 60);
    SessionRig rig;
    rig.bleUp();
    const auto first = dictateOverBle(rig, sbc, 0);
    ASSERT_TRUE(first);
    first->playText(finalResult("one"));
    rig.fp.loop.advance(GetParam().after);

    rig.bleKey(0x21);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 2u) << "the next dictation did not get a connection of its own";
    const auto second = rig.sockets.made.back();
    EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"one"}) << "the first dictation was not typed first";
    rig.bleSbc({sbc.begin() + 60 * 40, sbc.begin() + 60 * 50});
    rig.run(0.3);  // the first dictation's end would be due meanwhile
    EXPECT_EQ(rig.client().webSocket(), second) << "the held dictation lost its connection";
    EXPECT_EQ(second->closeCalls, 0);
    EXPECT_TRUE(rig.fakes.view->shown) << "the held dictation's overlay was hidden";

    rig.bleKey(0x22);
    const auto heard = heardOn(*second);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().status, 0);
    EXPECT_EQ(heard.back().status, 2) << "the second dictation's end frame did not reach its connection";
    second->playText(finalResult("two"));
    rig.run(0.5);
    EXPECT_EQ(rig.fakes.paste->typed, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(first->closeCalls, 1);
    EXPECT_EQ(second->closeCalls, 1);
    EXPECT_EQ(rig.credentialRequests(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SessionTimers, KeyAgainAfterAFinalResult,
                         testing::Values(AgainCase{"AtOnce", 0.0}, AgainCase{"After50ms", 0.05},
                                         AgainCase{"After99ms", 0.099}, AgainCase{"After200ms", 0.2}),
                         [](const testing::TestParamInfo<AgainCase>& i) { return std::string(i.param.name); });

// A meeting started again within 1 s of its stop: the stopped meeting's close (end markers,
// connection closed, "2" to the page) happens before the new one starts, and never touches it.
TEST(SessionTimers, AMeetingStartedAgainSoonAfterItsStopKeepsItsConnection) {
    SessionRig rig;
    rig.plugReceiver();
    DataApplication::shareInfo().deviceInfo()->setStreamType(1);
    rig.op->startMeeting();
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 1u);
    const auto first = rig.sockets.made[0];
    rig.op->stopMeeting();
    rig.fp.loop.advance(0.5);
    rig.fakes.log.clear();

    rig.op->startMeeting();
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 2u);
    const auto second = rig.sockets.made[1];
    const std::vector<uint8_t> marker{'{', '"', 'e', 'n', 'd', '"', ':', ' ', 't', 'r', 'u', 'e', '}'};
    const auto firstFrames = first->frames();
    ASSERT_EQ(firstFrames.size(), 2u) << "the stopped meeting's end markers";
    for (const auto& f : firstFrames) EXPECT_EQ(std::get<std::vector<uint8_t>>(f), marker);
    EXPECT_EQ(first->closeCalls, 1);

    rig.run(2.0);
    EXPECT_EQ(rig.client().webSocket(), second) << "the new meeting lost its connection";
    EXPECT_EQ(second->closeCalls, 0);
    EXPECT_EQ(rig.op->meetingStatus(), 1);
    std::vector<std::string> statuses;
    for (const auto& e : rig.fakes.log.entries())
        if (e.rfind("js.echoMeetingRecordingStatus", 0) == 0) statuses.push_back(e);
    EXPECT_EQ(statuses, (std::vector<std::string>{"js.echoMeetingRecordingStatus(2)",
                                                  "js.echoMeetingRecordingStatus(1)"}));
    rig.usb(segmentReports(adpcmBlock(1)));
    EXPECT_EQ(second->frames().size(), 1u) << "the new meeting's audio did not reach its connection";
    EXPECT_EQ(first->frames().size(), 2u);
}

// The AI key pressed, released and pressed again within its 0.5 s delay: the first press's
// delayed start is dropped with its dictation; the second dictation has one connection to its end.
TEST(SessionTimers, TheAiKeyPressedTwiceWithinItsDelayOpensOneConnection) {
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 60);
    SessionRig rig;
    rig.bleUp();
    rig.bleKey(0x23);
    rig.run(0.1);
    rig.bleKey(0x24);
    rig.run(0.1);
    rig.bleKey(0x23);
    rig.run(0.45);  // the first press's start would have been due
    EXPECT_EQ(rig.credentialRequests(), 0u) << "a connection was asked for the first, released press";
    rig.run(0.1);
    ASSERT_EQ(rig.sockets.made.size(), 1u);
    const auto socket = rig.sockets.made[0];
    rig.bleSbc({sbc.begin(), sbc.begin() + 60 * 10});
    rig.run(1.0);
    EXPECT_EQ(rig.sockets.made.size(), 1u) << "the held dictation's connection was replaced";
    EXPECT_EQ(rig.credentialRequests(), 1u);
    rig.bleKey(0x24);
    socket->playText(finalResult("two"));
    rig.run(0.5);
    EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"two"});
    EXPECT_EQ(heardOn(*socket).back().status, 2);
}

// The key pressed again before the previous dictation's final result came: that connection stays
// open, sending nothing more, for its result, which is typed when it comes, once and before the
// next dictation's; nothing of it shows in the next dictation's overlay. With no result at all it
// is closed at its deadline; when the service closes it first, nothing dials again. Either way
// one warning says the dictation got no result, and the next dictation goes on unaffected.
enum class PreviousEnds { WithItsResult, AtItsDeadline, ClosedByTheService };

class KeyAgainBeforeTheFinalResult : public testing::TestWithParam<PreviousEnds> {};

TEST_P(KeyAgainBeforeTheFinalResult, ThePreviousDictationKeepsItsConnectionForItsResult) {
    const PreviousEnds ends = GetParam();
    const bool resultComes = ends == PreviousEnds::WithItsResult;
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 60);
    SessionRig rig;
    rig.bleUp();
    const auto first = dictateOverBle(rig, sbc, 0);
    ASSERT_TRUE(first);
    first->playText(json{{"code", 0}, {"data", {{"status", 1}, {"result", {{"sn", 1}, {"ws", {{{"cw", {{{"w", "on"}}}}}}}}}}}}.dump());
    const size_t firstFrames = first->frames().size();
    rig.run(0.15);
    CapturingLog log;

    rig.bleKey(0x21);
    // The service drops the previous connection while the next one's credentials are on their way.
    if (ends == PreviousEnds::ClosedByTheService) first->playClose(1006);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 2u);
    const auto second = rig.sockets.made.back();
    EXPECT_EQ(first->closeCalls, 0) << "the previous dictation's connection was closed before its result";
    rig.bleSbc({sbc.begin() + 60 * 40, sbc.begin() + 60 * 50});
    second->playText(json{{"code", 0}, {"data", {{"status", 1}, {"result", {{"sn", 1}, {"ws", {{{"cw", {{{"w", "tw"}}}}}}}}}}}}.dump());
    rig.run(0.45);
    if (resultComes) {
        first->playText(json{{"code", 0}, {"data", {{"status", 2}, {"result", {{"sn", 2}, {"ws", {{{"cw", {{{"w", "e"}}}}}}}}}}}}.dump());
        EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"one"});
        EXPECT_EQ(first->closeCalls, 1) << "the connection stayed after its result";
    } else if (ends == PreviousEnds::AtItsDeadline) {
        rig.run(DataOperate::kFinalResultDelay + NQSocketManager::kResultDeadline);
        EXPECT_EQ(first->closeCalls, 1) << "the connection outlived its deadline";
        EXPECT_EQ(log.warnings("no result"), 1u);
        EXPECT_TRUE(rig.fakes.paste->typed.empty());
    } else {
        rig.run(NQSocketManager::kResultDeadline);
        EXPECT_EQ(log.warnings("no result"), 1u);
        EXPECT_EQ(log.warnings(), 1u);
        EXPECT_EQ(rig.credentialRequests(), 2u) << "the closed connection was dialled again";
        EXPECT_TRUE(rig.fakes.paste->typed.empty());
    }
    EXPECT_EQ(rig.fakes.view->text, "tw") << "the previous dictation's text showed in the next one's overlay";
    EXPECT_EQ(first->frames().size(), firstFrames) << "something was sent on the previous dictation's connection";
    EXPECT_EQ(rig.client().webSocket(), second);
    EXPECT_EQ(second->closeCalls, 0);

    rig.bleKey(0x22);
    EXPECT_EQ(heardOn(*second).back().status, 2);
    second->playText(json{{"code", 0}, {"data", {{"status", 2}, {"result", {{"sn", 2}, {"ws", {{{"cw", {{{"w", "o"}}}}}}}}}}}}.dump());
    rig.run(0.5);
    const std::vector<std::string> expected =
        resultComes ? std::vector<std::string>{"one", "two"} : std::vector<std::string>{"two"};
    EXPECT_EQ(rig.fakes.paste->typed, expected);
    EXPECT_EQ(first->frames().size(), firstFrames);
}

INSTANTIATE_TEST_SUITE_P(SessionTimers, KeyAgainBeforeTheFinalResult,
                         testing::Values(PreviousEnds::WithItsResult, PreviousEnds::AtItsDeadline,
                                         PreviousEnds::ClosedByTheService),
                         [](const testing::TestParamInfo<PreviousEnds>& i) {
                             return i.param == PreviousEnds::WithItsResult  ? "ResultComes"
                                    : i.param == PreviousEnds::AtItsDeadline ? "NoResult"
                                                                             : "ClosedByTheService";
                         });

// The next dictation started with the translate key before the previous one's final result: the
// previous dictation was a plain one, so its late text is typed, not handed to the translation.
TEST(SessionTimers, APlainDictationsLateTextIsTypedWhenTheNextOneTranslates) {
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 60);
    SessionRig rig;
    rig.bleUp();
    const auto first = dictateOverBle(rig, sbc, 0);
    ASSERT_TRUE(first);
    rig.run(0.15);
    rig.bleKey(0x2A);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 2u);
    rig.fakes.log.clear();
    first->playText(finalResult("one"));
    rig.run(0.5);
    EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"one"});
    EXPECT_FALSE(rig.fakes.log.contains("js.sendTranslateRequest(one)"));
}

// The final result comes while the key is still held (a translated dictation, or a sentence of a
// typed one whose next sentence gets a new connection): its text goes out once, and the release
// writes no line about a missing result, neither then nor at the result deadline.
TEST(SessionTimers, AResultWhileTheKeyIsHeldLeavesNoLineAtTheRelease) {
    const struct {
        const char* name;
        uint8_t down, up;
        const char* out;
    } cases[] = {
        {"Translated", 0x2A, 0x2B, "js.sendTranslateRequest(one)"},
        {"Typed", 0x21, 0x22, "paste.type(one)"},
    };
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 60);
    for (const auto& c : cases) {
        SessionRig rig;
        rig.bleUp();
        CapturingLog log;
        rig.bleKey(c.down);
        rig.serve();
        ASSERT_EQ(rig.sockets.made.size(), 1u) << c.name;
        const auto socket = rig.sockets.made.back();
        rig.bleSbc({sbc.begin(), sbc.begin() + 60 * 10});
        socket->playText(finalResult("one"));
        rig.run(0.3);
        rig.bleKey(c.up);
        rig.run(NQSocketManager::kResultDeadline + 1.0);
        EXPECT_EQ(log.warnings(), 0u) << c.name;
        EXPECT_EQ(rig.client().awaitingResults(), 0u) << c.name;
        EXPECT_EQ(socket->closeCalls, 1) << c.name << ": the connection that gave the result was kept";
        size_t out = 0;
        for (const auto& e : rig.fakes.log.entries()) out += e == c.out;
        EXPECT_EQ(out, 1u) << c.name;
    }
}

// A service that never answers the end frame: the connection is closed at the deadline with one
// warning, and the next dictation is typed once.
TEST(SessionTimers, ADictationWithNoResultClosesItsConnectionAtTheDeadline) {
    const auto sbc = sbcRecording();
    ASSERT_GE(sbc.size(), 60u * 60);
    SessionRig rig;
    rig.bleUp();
    CapturingLog log;
    const auto first = dictateOverBle(rig, sbc, 0);
    ASSERT_TRUE(first);
    rig.run(NQSocketManager::kResultDeadline - 0.1);
    EXPECT_EQ(first->closeCalls, 0) << "closed before the deadline";
    EXPECT_EQ(log.warnings(), 0u);
    rig.run(0.2);
    EXPECT_EQ(first->closeCalls, 1) << "the connection outlived its deadline";
    EXPECT_EQ(rig.client().webSocket(), nullptr);
    EXPECT_EQ(log.warnings("the dictation got no result"), 1u);
    EXPECT_EQ(log.warnings(), 1u);

    const auto second = dictateOverBle(rig, sbc, 1);
    ASSERT_TRUE(second);
    second->playText(finalResult("two"));
    rig.run(0.5);
    EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"two"});
    EXPECT_EQ(log.warnings(), 1u);
}

// An abnormal close of the speech connection while the key is held leaves one warning line with
// its close code; the redials every 3 s that fail after it add debug lines only.
TEST(SessionTimers, AnAbnormalCloseOfTheSpeechConnectionIsLoggedOnce) {
    SessionRig rig;
    rig.bleUp();
    CapturingLog log;
    rig.bleKey(0x21);
    rig.serve();
    ASSERT_EQ(rig.sockets.made.size(), 1u);
    rig.sockets.made[0]->playClose(1011);
    EXPECT_EQ(log.warnings("1011"), 1u);
    EXPECT_EQ(log.warnings(), 1u);
    rig.refusing = true;
    rig.run(6.5);
    ASSERT_EQ(rig.sockets.made.size(), 3u) << "no redial while the key is held";
    EXPECT_EQ(log.warnings(), 1u) << "a repeated failure warned again";
    EXPECT_EQ(log.count(log::Level::Debug, "failed again: connection failed"), 2u);
    EXPECT_EQ(log.count(log::Level::Debug, "dialling again in 3.0 s"), 3u);
}

}  // namespace
}  // namespace mc::test

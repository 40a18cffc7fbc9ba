#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "data_operate_fixture.h"
#include "device/DataParser.h"
#include "platform/main_loop.h"

namespace mc::test {
namespace {

using Calls = std::vector<std::string>;

void advanceTo(ControllerRig& rig, double t) { rig.fp.loop.advance(t - rig.fp.loop.now()); }

TEST(SessionControllerLinks, CreationMakesTheControllerTheDelegateOfEveryPeer) {
    ControllerRig rig;
    EXPECT_EQ(rig.fakes.speech->delegete(), rig.op);
    EXPECT_EQ(rig.fakes.recorder->delegate(), rig.op);
    EXPECT_EQ(rig.fakes.hid->delegate, rig.op);
    EXPECT_EQ(rig.op->hidDevice(), rig.fakes.hid);
    EXPECT_EQ(rig.fakes.hidDevicesMade, 1);
    EXPECT_EQ(rig.fakes.sbc->initialised.load(), 1);
    EXPECT_EQ(DataParser::shareInfo().fileDataDelegate().get(), rig.op);
    // The BLE link's notifications reach the link handlers.
    rig.fp.notifications.post("NOT_BT_CONNECT_SUCCESS");
    EXPECT_TRUE(rig.info().deviceBleState());
    rig.fp.notifications.post("NOT_BT_CONNECT_FAIL");
    EXPECT_FALSE(rig.info().deviceBleState());
    // Later calls return the same controller.
    EXPECT_EQ(&DataOperate::shareInfo(), rig.op);
}

TEST(SessionControllerLinks, ControllerNeedsItsPeers) {
    FakePlatform fp;
    fp.install();
    EXPECT_THROW(DataOperate::shareInfo(), std::logic_error);
}

TEST(SessionControllerLinks, ResolutionFrames) {
    const std::vector<std::pair<int, uint8_t>> cases = {{800, 0x15}, {1200, 0x20}, {1600, 0x2A}, {2400, 0x3F}, {1000, 0x00}};
    for (const auto& [dpi, code] : cases) {
        ControllerRig rig;
        rig.info().setDpi(dpi);
        rig.op->writeDPIToDevice();
        ASSERT_EQ(rig.op->allSendDataList().size(), 1u);
        EXPECT_EQ(rig.op->allSendDataList()[0], (std::vector<uint8_t>{0x0A, 0x03, 0x22, code, 0, 0, 0, 0, 0, 0})) << dpi;
    }
}

TEST(SessionControllerLinks, FramesGoOverBleWhileItIsUpOtherwiseToTheReceiverOnTheNextTick) {
    ControllerRig rig;
    rig.op->idrReaderOpened(0xABC9);
    rig.op->connectDeviceSuccess();
    rig.op->heartData();
    EXPECT_TRUE(rig.op->allSendDataList().empty());
    rig.fp.loop.runPending();
    EXPECT_EQ(rig.bleCommands(), std::vector<int>{0x41});

    rig.op->connectDeviceFail();
    rig.fp.loop.advance(0.5);
    rig.op->heartData();
    EXPECT_EQ(rig.queuedCommands(), std::vector<int>{0x41});
    EXPECT_TRUE(rig.fakes.hid->written.empty());
    rig.fp.loop.advance(0.5);  // the tick at 1 s
    EXPECT_EQ(rig.hidCommands(), std::vector<int>{0x41});
    EXPECT_EQ(rig.bleCommands(), std::vector<int>{0x41});
}

TEST(SessionControllerLinks, FiveUsbFramesLeaveOnePerTickInOrder) {
    ControllerRig rig;
    rig.fp.loop.advance(0.3);
    for (uint8_t code : {0x61, 0x93, 0x94, 0x41, 0x22}) {
        uint8_t frame[10] = {0x0A, 0x03, code, 0, 0, 0, 0, 0, 0, 0};
        rig.op->writeDataToDevice(frame, 10);
    }
    std::vector<int> expected;
    for (int tick = 1; tick <= 5; ++tick) {
        advanceTo(rig, tick + 0.0);
        ASSERT_EQ(rig.fakes.hid->written.size(), static_cast<size_t>(tick)) << "at " << tick << " s";
    }
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0x61, 0x93, 0x94, 0x41, 0x22}));
    advanceTo(rig, 8.0);
    EXPECT_EQ(rig.fakes.hid->written.size(), 5u);
}

// The USB output queue wakes the loop only while frames wait. Frames leave in order, at least
// 1 s apart counted from the write before (also after a write that came late); the first of a
// queue leaves no later than the old free-running 1 s tick from the controller's creation (at
// 0, 1, 2, ... s here) would have sent it, at once when the last write was 1 s ago or more.
TEST(SessionControllerLinks, UsbOutputTicksOnlyWhileFramesWait) {
    ControllerRig rig;
    auto& loop = rig.fp.loop;
    const auto& at = rig.fakes.hid->writtenAt;
    const size_t idleTimers = loop.activeTimers();
    auto queue = [&](uint8_t code) {
        uint8_t frame[10] = {0x0A, 0x03, code, 0, 0, 0, 0, 0, 0, 0};
        rig.op->writeDataToDevice(frame, 10);
    };
    loop.clearFirings();
    advanceTo(rig, 10.3);
    EXPECT_TRUE(loop.firings().empty()) << "a timer fired while no frame waited";

    // Five frames within one second: the first leaves at once (the old tick: at 11 s), the others
    // one a second after it (the old ticks: 12 to 15 s).
    for (uint8_t code : {0x61, 0x93, 0x94, 0x41, 0x22}) {
        queue(code);
        loop.advance(0.2);
    }
    advanceTo(rig, 20.0);
    ASSERT_EQ(rig.hidCommands(), (std::vector<int>{0x61, 0x93, 0x94, 0x41, 0x22}));
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_NEAR(at[i], 10.3 + static_cast<double>(i), 1e-9) << i;
        EXPECT_LE(at[i], 11.0 + static_cast<double>(i) + 1e-9) << i << ": later than the old tick";
    }
    EXPECT_EQ(loop.activeTimers(), idleTimers) << "a timer is left for an empty queue";
    loop.clearFirings();
    advanceTo(rig, 30.0);
    EXPECT_TRUE(loop.firings().empty());

    // A write that comes late (other work of its loop pass): the next one still waits 1 s from it.
    for (uint8_t code : {0x26, 0x26, 0x26}) queue(code);
    loop.runPending();
    loop.delayNextTimer(0.3);
    advanceTo(rig, 40.0);
    ASSERT_EQ(at.size(), 8u);
    EXPECT_NEAR(at[5], 30.0, 1e-9);
    EXPECT_NEAR(at[6], 31.3, 1e-9);
    EXPECT_GE(at[7] - at[6], 1.0 - 1e-9);

    // A frame long after the last leaves at once; one queued 0.4 s later waits for the spacing.
    queue(0x41);
    loop.runPending();
    ASSERT_EQ(at.size(), 9u);
    EXPECT_NEAR(at[8], 40.0, 1e-9);
    loop.advance(0.4);
    queue(0x22);
    loop.advance(0.599);
    EXPECT_EQ(at.size(), 9u);
    loop.advance(0.001);
    ASSERT_EQ(at.size(), 10u);
    EXPECT_NEAR(at[9], 41.0, 1e-9);
    EXPECT_EQ(rig.hidCommands().back(), 0x22);
}

TEST(SessionControllerLinks, SerialRequestRepeatsUntilTheSerialIsKnown) {
    ControllerRig rig;
    rig.op->idrReaderOpened(0xABC8);
    ASSERT_TRUE(rig.op->snTimer());
    advanceTo(rig, 1.9);
    EXPECT_TRUE(rig.fakes.hid->written.empty()) << "first request 2 s after the link came up";
    advanceTo(rig, 6.5);  // requests at 2, 4, 6 leave at the ticks 3, 5, 7
    advanceTo(rig, 7.0);
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0x26, 0x26, 0x26}));
    rig.frame(ControllerRig::serial(ControllerRig::scrambled(std::vector<uint8_t>(8, 0x22)), {1, 2, 3, 4, 5, 6}));
    advanceTo(rig, 8.0);  // this tick stops the request
    EXPECT_FALSE(rig.op->snTimer());
    advanceTo(rig, 20.0);
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0x26, 0x26, 0x26}));
}

TEST(SessionControllerLinks, SerialRequestStopsWhenNoLinkIsUp) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    rig.op->connectDeviceFail();
    advanceTo(rig, 2.0);
    EXPECT_FALSE(rig.op->snTimer());
    EXPECT_TRUE(rig.op->allSendDataList().empty());
}

TEST(SessionControllerLinks, CustomerHeartbeatStoryOverTwoHours) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    rig.frame(ControllerRig::serial(ControllerRig::scrambled({0xF1, 0, 0, 0, 0, 0, 0, 0}), {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(rig.info().mouseMode(), 2);
    advanceTo(rig, 1.0);
    EXPECT_EQ(rig.bleCommands(), std::vector<int>{0x41}) << "one beat at once";

    advanceTo(rig, 1801.0);
    advanceTo(rig, 3601.0);
    EXPECT_EQ(rig.bleCommands(), (std::vector<int>{0x41, 0xA0, 0x41, 0xA0, 0x41}));
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 2);
    EXPECT_TRUE(rig.fakes.hid->written.empty());

    rig.fakes.log.clear();
    advanceTo(rig, 5400.0);
    // Both links reported down before the beat, which now goes to the USB queue (its tick at
    // 5400 s comes after the beat's).
    const Calls down = {"js.mouseDisconnectView", "view.hide", "js.sendUpdateInfo",
                        "view.hide", "js.mouseDisconnectView", "js.sendUpdateInfo",
                        "hid.write(0A03A000000000000000)"};
    EXPECT_EQ(rig.fakes.log.entries(), down);
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 4);
    EXPECT_FALSE(rig.info().deviceBleState());
    EXPECT_EQ(rig.info().mouseMode(), 0);
    advanceTo(rig, 5402.0);
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0xA0, 0x41}));
    EXPECT_EQ(rig.bleCommands().size(), 5u);

    rig.fakes.log.clear();
    advanceTo(rig, 7202.0);
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 4);
    EXPECT_FALSE(rig.fakes.log.contains("js.mouseDisconnectView")) << "links reported down once";
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0xA0, 0x41, 0xA0, 0x41}));

    // The mouse speaks again over BLE: that link, and only that one, is reported up.
    rig.fakes.log.clear();
    const auto wake = ControllerRig::command(0x30);
    rig.op->idrData(1, static_cast<int32_t>(wake.size()), wake.data());
    EXPECT_TRUE(rig.info().deviceBleState());
    EXPECT_FALSE(rig.info().hidState());
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 0);
    EXPECT_EQ(rig.fakes.log.entries(), (Calls{"js.mouseConnectView", "js.reloadCurView"}));
}

// A customer-edition mouse left alone until three customer heartbeats went unanswered: the
// first frame afterwards brings back the link it came over, with the receiver's vendor ID, and
// leaves the other link as it was.
struct WakeCase {
    const char* name;
    int32_t frameType;  // 1: BLE value, 2: USB input report
    bool ble, usb;      // links up before the mouse fell silent
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class CustomerMouseWakes : public ::testing::TestWithParam<WakeCase> {};

TEST_P(CustomerMouseWakes, FirstFrameBringsBackOnlyItsOwnLink) {
    const auto& c = GetParam();
    ControllerRig rig;
    if (c.ble) rig.op->connectDeviceSuccess();
    if (c.usb) rig.op->idrReaderOpened(0xABC8);
    auto send = [&](const std::vector<uint8_t>& f) {
        rig.op->idrData(c.frameType, static_cast<int32_t>(f.size()), f.data());
    };
    send(ControllerRig::serial(ControllerRig::scrambled({0xF1, 0, 0, 0, 0, 0, 0, 0}), {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(rig.info().mouseMode(), 2);
    advanceTo(rig, 5400.5);  // overnight: the third customer heartbeat went unanswered
    ASSERT_FALSE(rig.info().deviceBleState());
    ASSERT_FALSE(rig.info().hidState());
    rig.fakes.ble->written.clear();
    rig.fakes.hid->written.clear();
    rig.fakes.log.clear();

    send(ControllerRig::command(0x53));  // the customer voice key
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 0);
    const bool overUsb = c.frameType == 2;
    EXPECT_EQ(rig.info().deviceBleState(), !overUsb);
    EXPECT_EQ(rig.info().hidState(), overUsb);
    EXPECT_EQ(rig.info().vid(), overUsb ? 0xABC8 : 0);
    EXPECT_EQ(rig.fakes.log.count("js.mouseConnectView"), 1u);
    // The dictation records from the receiver's microphone when it came over the receiver.
    EXPECT_EQ(rig.fakes.log.contains("recorder.start"), overUsb);
    // The key's answer leaves over the link the mouse spoke on.
    const auto usbQueue = rig.queuedCommands();
    EXPECT_EQ(std::count(usbQueue.begin(), usbQueue.end(), 0x93), overUsb ? 1 : 0);
    advanceTo(rig, 5405.0);
    const auto usb = rig.hidCommands();
    EXPECT_EQ(std::count(usb.begin(), usb.end(), 0x93), overUsb ? 1 : 0);
    const auto ble = rig.bleCommands();
    EXPECT_EQ(std::count(ble.begin(), ble.end(), 0x93), overUsb ? 0 : 1);
    // And the serial is asked for again on that link only.
    EXPECT_EQ(std::count(usb.begin(), usb.end(), 0x26) > 0, overUsb);
    EXPECT_EQ(std::count(ble.begin(), ble.end(), 0x26) > 0, !overUsb);
}

INSTANTIATE_TEST_SUITE_P(Links, CustomerMouseWakes,
                         ::testing::Values(WakeCase{"OverTheReceiver", 2, false, true},
                                           WakeCase{"OverTheReceiverWhileBothWereUp", 2, true, true},
                                           WakeCase{"OverBle", 1, true, false},
                                           WakeCase{"OverBleWhileBothWereUp", 1, true, true}),
                         [](const ::testing::TestParamInfo<WakeCase>& i) { return std::string(i.param.name); });

TEST(SessionControllerLinks, ClosingTheMicrophoneReceiverStopsTheRecordingFirst) {
    for (uint32_t vid : {0xABC8u, 0xABC9u}) {
        ControllerRig rig;
        rig.op->idrReaderOpened(vid);
        rig.frame(ControllerRig::command(0x21));
        rig.fakes.log.clear();
        rig.op->idrReaderClosed(vid);
        // The dictation the receiver carried ends as at the key's release.
        Calls expected = {"speech.send(0,2)", "speech.finish",          "recorder.stop",
                          "view.hide",        "js.mouseDisconnectView", "js.sendUpdateInfo"};
        if (vid == 0xABC8u) expected.insert(expected.begin(), "recorder.stop");
        EXPECT_EQ(rig.fakes.log.entries(), expected) << std::hex << vid;
        EXPECT_FALSE(rig.info().hidState());
        EXPECT_EQ(rig.info().vid(), 0);
        EXPECT_EQ(rig.info().sn(), "");
    }
}

TEST(SessionControllerLinks, LinkDownDuringAPausedMeetingStopsFillerAndHeartbeatButKeepsTheConnection) {
    for (bool ble : {true, false}) {
        ControllerRig rig;
        if (ble) rig.op->connectDeviceSuccess();
        else rig.op->idrReaderOpened(0xABC9);
        rig.info().setStreamType(1);
        rig.op->startMeeting();
        rig.op->pauseMeeting();
        advanceTo(rig, 3.5);
        ASSERT_TRUE(rig.op->meetingPauseTimer());
        ASSERT_TRUE(rig.op->meetingTimer());
        if (ble) rig.op->connectDeviceFail();
        else rig.op->idrReaderClosed(0xABC9);
        EXPECT_FALSE(rig.op->meetingPauseTimer());
        EXPECT_FALSE(rig.op->meetingTimer());
        const auto sends = rig.fakes.speech->sent().size();
        advanceTo(rig, 60.0);
        EXPECT_EQ(rig.fakes.speech->sent().size(), sends);
        EXPECT_FALSE(rig.fakes.log.contains("speech.close"));
    }
}

// A link that goes down ends the dictation that used it (the link its key came over, or the
// receiver whose microphone records it) as the key's release would, and its connection half a
// second later; a dictation on the other link, or a meeting, goes on.
struct LinkDownCase {
    const char* name;
    uint32_t receiver;  // vendor ID of the receiver open at the key press, 0 for none
    int32_t keyOver;    // frame type the key came with: 1 BLE, 2 USB
    bool meeting;       // a meeting runs (and the key, if any, is the translate key)
    bool key;           // a key starts a dictation
    bool bleGoes;       // the BLE link goes down; otherwise the receiver is removed
    bool ends;
    friend void PrintTo(const LinkDownCase& c, std::ostream* os) { *os << c.name; }
};

class LinkDownDuringASession : public ::testing::TestWithParam<LinkDownCase> {};

TEST_P(LinkDownDuringASession, EndsOnlyTheDictationThatUsedTheLink) {
    const LinkDownCase c = GetParam();
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    if (c.receiver) rig.op->idrReaderOpened(c.receiver);
    if (c.meeting) {
        rig.info().setStreamType(1);
        rig.op->startMeeting();
    }
    if (c.key) {
        const auto key = ControllerRig::command(c.meeting ? 0x2A : 0x21);
        rig.op->idrData(c.keyOver, static_cast<int32_t>(key.size()), key.data());
    }
    const uint8_t pcm[4] = {1, 2, 3, 4};
    rig.op->kqzAQRecorder(nullptr, pcm, 4, 1);
    rig.fakes.log.clear();

    if (c.bleGoes) rig.op->connectDeviceFail();
    else rig.op->idrReaderClosed(c.receiver);
    const Calls ended = {"speech.send(0,2)", "speech.finish"};
    const Calls log = rig.fakes.log.entries();
    EXPECT_EQ(std::search(log.begin(), log.end(), ended.begin(), ended.end()) != log.end(), c.ends);
    EXPECT_EQ(rig.op->recordStatus(), c.ends ? 2 : 1);
    EXPECT_FALSE(rig.fakes.view->shown) << "the overlay stays after a link went down";
    rig.fp.loop.advance(0.49);
    EXPECT_FALSE(rig.fakes.log.contains("speech.close"));
    rig.fp.loop.advance(0.01);
    EXPECT_EQ(rig.fakes.log.count("speech.close"), c.ends ? 1u : 0u);
    rig.fp.loop.advance(10.0);
    EXPECT_EQ(rig.fakes.log.count("speech.close"), c.ends ? 1u : 0u);
    // What is still handed over for it afterwards is dropped when it ended.
    const size_t sent = rig.fakes.speech->sent().size();
    rig.op->kqzAQRecorder(nullptr, pcm, 4, 1);
    EXPECT_EQ(rig.fakes.speech->sent().size(), sent + (c.ends ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkDownDuringASession,
    ::testing::Values(LinkDownCase{"BleKeyBleDown", 0, 1, false, true, true, true},
                      LinkDownCase{"UsbKeyReceiverRemoved", 0xABC9, 2, false, true, false, true},
                      LinkDownCase{"BleKeyWithTheMicrophoneReceiverRemoved", 0xABC8, 1, false, true, false, true},
                      LinkDownCase{"BleKeyOtherReceiverRemoved", 0xABC9, 1, false, true, false, false},
                      LinkDownCase{"UsbKeyBleDown", 0xABC8, 2, false, true, true, false},
                      LinkDownCase{"MeetingBleDown", 0, 1, true, false, true, false},
                      LinkDownCase{"MeetingReceiverRemoved", 0xABC8, 2, true, false, false, false},
                      LinkDownCase{"TranslateKeyDuringAMeetingBleDown", 0, 1, true, true, true, false}),
    [](const ::testing::TestParamInfo<LinkDownCase>& i) { return std::string(i.param.name); });

// A dictation started by the voice key over BLE, and the BLE link lost in its middle.
void startADictationAndLoseBle(ControllerRig& rig) {
    rig.op->connectDeviceSuccess();
    const auto key = ControllerRig::command(0x21);
    rig.op->idrData(1, static_cast<int32_t>(key.size()), key.data());
    rig.op->connectDeviceFail();
}

// The final text of a dictation a link loss ended still comes and is typed once; the
// connection is then closed by the dictation's end, not again half a second after the loss.
TEST(SessionControllerLinks, AFinalTextAfterALinkLossIsTypedOnce) {
    ControllerRig rig;
    startADictationAndLoseBle(rig);
    rig.fp.loop.advance(0.2);
    auto result = std::make_shared<Result>();
    result->setSn(1);
    result->setWs(std::vector<WsEntry>{nlohmann::json{{"cw", {{{"w", "hello"}}}}}});
    auto data = std::make_shared<Data>();
    data->setStatus(2);
    data->setResult(result);
    auto reply = std::make_shared<iflyResponseData>();
    reply->setData(data);
    rig.op->recordData(reply);
    rig.fp.loop.advance(5.0);
    EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"hello"});
    EXPECT_EQ(rig.fakes.log.count("speech.close"), 1u);
}

// A dictation started after a link loss keeps the connection it asks for, even when it starts
// before the loss's close is due.
TEST(SessionControllerLinks, ADictationStartedSoonAfterALinkLossKeepsItsConnection) {
    ControllerRig rig;
    startADictationAndLoseBle(rig);
    rig.fp.loop.advance(0.1);
    rig.op->idrReaderOpened(0xABC9);
    rig.frame(ControllerRig::command(0x21));
    rig.fp.loop.advance(5.0);
    EXPECT_FALSE(rig.fakes.log.contains("speech.close"));
    EXPECT_EQ(rig.op->recordStatus(), 0);
}

TEST(SessionControllerLinks, OnlyTheBleLinkDownForgetsTheEdition) {
    ControllerRig rig;
    rig.info().setMouseMode(2);
    rig.op->idrReaderClosed(0);
    EXPECT_EQ(rig.info().mouseMode(), 2);
    rig.op->connectDeviceFail();
    EXPECT_EQ(rig.info().mouseMode(), 0);
}

TEST(SessionControllerLinks, EachLinkEventLeavesTheOtherLinkAlone) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    rig.op->idrReaderOpened(0xABC8);
    rig.info().setSn("0123456789ABCDEF");
    rig.fakes.log.clear();
    rig.op->idrReaderClosed(0xABC8);
    EXPECT_TRUE(rig.info().deviceBleState());
    EXPECT_EQ(rig.info().sn(), "");
    EXPECT_TRUE(rig.fakes.log.contains("js.mouseDisconnectView"));
}

// ---- BLE write queue ----

TEST(BleWriteQueue, ThreeFramesLeaveOnConsecutiveTicksInOrder) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    rig.fp.loop.advance(0.05);
    rig.op->heartData();  // makes the queue: its first tick is due at once
    rig.op->velmoraStartVoiceBackData();
    rig.op->velmoraEndVoiceBackData();
    rig.fp.loop.advance(1.0);
    ASSERT_EQ(rig.bleCommands(), (std::vector<int>{0x41, 0x93, 0x94}));
    const auto& w = rig.fakes.ble->written;
    EXPECT_NEAR(w[0].at, 0.05, 1e-9);
    EXPECT_NEAR(w[1].at - w[0].at, 0.2, 1e-9);
    EXPECT_NEAR(w[2].at - w[1].at, 0.2, 1e-9);
    for (const auto& write : w) EXPECT_EQ(write.type, 1);
}

// A tick held up by other work of its loop pass (a page message that types text, a busy
// machine): the next frame still leaves no sooner than 200 ms after the late one.
TEST(BleWriteQueue, FrameAfterALateTickWaitsTheWholeSpacing) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    for (int i = 0; i < 4; ++i) rig.op->heartData();
    rig.fp.loop.runPending();
    rig.fp.loop.delayNextTimer(0.05);
    rig.fp.loop.advance(1.0);
    const auto& w = rig.fakes.ble->written;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[1].at - w[0].at, 0.25, 1e-9);
    for (size_t i = 1; i < w.size(); ++i) EXPECT_GE(w[i].at - w[i - 1].at, 0.2 - 1e-9) << i;
}

// With nothing to send the queue keeps no timer; a frame queued soon after the last one still
// waits for the spacing, one queued after a pause leaves at once.
TEST(BleWriteQueue, IdleQueueSchedulesNothingAndStillSpacesFrames) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    const size_t timers = rig.fp.loop.activeTimers();
    const auto& w = rig.fakes.ble->written;
    rig.op->heartData();
    rig.fp.loop.advance(0.1);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NEAR(w[0].at, 0.0, 1e-9);
    rig.op->velmoraStartVoiceBackData();
    rig.fp.loop.advance(0.099);
    EXPECT_EQ(w.size(), 1u);
    rig.fp.loop.advance(0.001);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w[1].at, 0.2, 1e-9);
    rig.fp.loop.advance(0.5);
    EXPECT_EQ(rig.fp.loop.activeTimers(), timers) << "a timer runs for an empty queue";
    rig.op->velmoraEndVoiceBackData();
    rig.fp.loop.runPending();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[2].at, 0.7, 1e-9);
    EXPECT_EQ(rig.bleCommands(), (std::vector<int>{0x41, 0x93, 0x94}));
}

TEST(BleWriteQueue, RefusesFramesWhileTheLinkIsDownAndEmptyFrames) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    auto& queue = SendBleDataOperate::shareInfo();
    rig.op->connectDeviceFail();
    queue.sendCMDData({0x0A, 0x03, 0x41, 0, 0, 0, 0, 0, 0, 0});
    rig.op->connectDeviceSuccess();
    queue.sendCMDData({});
    queue.testSend({});
    rig.fp.loop.advance(1.0);
    EXPECT_TRUE(rig.fakes.ble->written.empty());
    // testSend does not look at the link.
    rig.op->connectDeviceFail();
    queue.testSend({0x0A, 0x03, 0x61});
    rig.fp.loop.advance(0.2);
    EXPECT_EQ(rig.bleCommands(), std::vector<int>{0x61});
}

TEST(BleWriteQueue, QueuedFramesOutliveALinkLossWithoutDuplicates) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    for (int i = 0; i < 4; ++i) rig.op->heartData();
    rig.op->connectDeviceFail();
    rig.fp.loop.advance(2.0);
    EXPECT_EQ(rig.fakes.ble->written.size(), 4u);
}

TEST(BleWriteQueue, DirectHandOffsReachTheLinkAtOnce) {
    ControllerRig rig;
    auto& queue = SendBleDataOperate::shareInfo();
    queue.sendHostoryDataToDevice({1, 2});
    queue.sendFileDataToDevice({3});
    queue.sendFileAtToDevice({4});
    EXPECT_EQ(rig.fakes.log.entries(), (Calls{"ble.write(0102)", "ble.file(03)", "ble.fileAt(04)"}));
    EXPECT_EQ(rig.fakes.ble->written.at(0).type, 2);
}

}  // namespace
}  // namespace mc::test

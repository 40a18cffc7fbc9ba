/*
 * Feeds raw mouse frames to a session controller wired to fakes, and checks how each kind of frame
 * is recognised and what it sets off. Command, audio segment, SBC and serial frames mostly enter
 * through the rig's frame(), which passes them to idrData as USB reports. What follows is read
 * from the shared call log, the fakes' recorded data and the controller's own state. Each test
 * builds its own rig, and delayed work runs only when the test advances the fake loop, so the
 * order of frames, log clearing and time steps is part of what is tested.
 */
#include <gtest/gtest.h>

#include "data_operate_fixture.h"
#include "platform/main_loop.h"

namespace mc::test {
namespace {

using Calls = std::vector<std::string>;

// The recorder is missing here because the command cases open no receiver; a start over the
// microphone receiver also logs recorder.start.
const Calls kDictationStart = {"view.text()", "speech.connect", "view.show"};
// The two numbers of speech.send are the byte count and the status, so a release first sends an
// empty packet with the end status 2 and only then finishes.
const Calls kRelease = {"speech.send(0,2)", "speech.finish", "recorder.stop", "view.hide"};
const char kStatus[] = "js.sendHardwareStatus";

// Keeps the order of the parts, which matters because the call log is compared as a whole
// sequence.
Calls join(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One command frame, the state it arrives in and everything it may change. Calls and queued frames
// are compared exactly, so an extra side effect fails a case just as a missing one does.
struct CommandCase {
    std::string name;
    uint8_t code;
    // 1 while a meeting runs, 0 otherwise. The voice keys start no dictation at 1, while the
    // translate action still does.
    int streamType;
    // The action assigned to the mode key; it decides the outcome of the 0x27 rows.
    std::string mkey;
    Calls calls;               // what the collaborators were asked, in order
    std::vector<int> queued;   // command frames answered to the mouse
    int battery;               // the stored battery level, or -1 when it is not stored
    bool translate;            // mInputTranslate afterwards
};

// Builds the table in two parts: hand-written rows for codes with their own behaviour, then loops
// for the menu codes and for codes that must do nothing.
std::vector<CommandCase> commandCases() {
    std::vector<CommandCase> cases = {
        {"VoiceKey", 0x21, 0, "enter", join({{kStatus}, kDictationStart}), {}, 77, false},
        {"VoiceKeyDuringMeeting", 0x21, 1, "enter", {kStatus}, {}, 77, false},
        {"CustomerVoiceKey", 0x53, 0, "enter", kDictationStart, {0x93}, -1, false},
        {"CustomerVoiceKeyDuringMeeting", 0x53, 1, "enter", {}, {0x93}, -1, false},
        {"Release22", 0x22, 0, "enter", join({{kStatus}, kRelease}), {}, 77, false},
        {"Release24", 0x24, 0, "enter", join({{kStatus}, kRelease}), {}, 77, false},
        {"Release28", 0x28, 1, "enter", join({{kStatus}, kRelease}), {}, 77, false},
        {"Release2B", 0x2B, 0, "enter", kRelease, {}, -1, false},
        {"CustomerRelease", 0x54, 0, "enter", kRelease, {0x94}, -1, false},
        {"AiKey", 0x23, 1, "enter",
         {kStatus, "app.showAiViewController", "view.text()", "js.aiWordChanged(mac_null)"}, {}, 77, false},
        {"Screenshot", 0x25, 0, "enter", {"paste.screenshot"}, {}, -1, false},
        {"ModeEnter", 0x27, 0, "enter", {kStatus, "paste.enter"}, {}, 77, false},
        {"ModeBackspace", 0x27, 0, "backspace", {kStatus, "paste.backspace"}, {}, 77, false},
        {"ModeTranslateDuringMeeting", 0x27, 1, "translate", join({{kStatus}, kDictationStart}), {}, 77, true},
        {"ModeUnknownAction", 0x27, 0, "nothing", {kStatus}, {}, 77, false},
        {"TranslateKeyDuringMeeting", 0x2A, 1, "enter", kDictationStart, {}, -1, true},
        {"MeetingResumedOutsideMeeting", 0x51, 0, "enter", {}, {}, -1, false},
        {"MeetingPausedOutsideMeeting", 0x52, 0, "enter", {}, {}, -1, false},
        {"HeartbeatAnswered", 0x55, 0, "enter", {kStatus}, {}, 77, false},
    };
    // The page is told the code plus one, in decimal: 0x31 is 49, so the case is named Menu49 and
    // expects js.MenuJump(50).
    for (int code : {0x31, 0x41, 0x43, 0x45, 0x47, 0x49, 0x4B, 0x4D, 0x4F, 0x57, 0x59, 0x5B, 0x5D})
        cases.push_back({"Menu" + std::to_string(code), static_cast<uint8_t>(code), 0, "enter",
                         {"app.showAiViewController", "js.MenuJump(" + std::to_string(code + 1) + ")"}, {}, -1, false});
    // Apart from 0x00 and 0xFF, each of these sits right beside a handled code, so a dispatcher
    // that matched ranges or was off by one would be caught. They must not even store the battery
    // level.
    for (int code : {0x00, 0x20, 0x26, 0x29, 0x2C, 0x30, 0x32, 0x40, 0x42, 0x50, 0x56, 0x58, 0x5A, 0x5C, 0x5E, 0xFF})
        cases.push_back({"Ignored" + std::to_string(code), static_cast<uint8_t>(code), 0, "enter", {}, {}, -1, false});
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandFrame : public ::testing::TestWithParam<CommandCase> {};

// Sends one command to a fresh controller and compares the log, the USB queue, the battery level,
// the translate flag and the session status.
TEST_P(CommandFrame, ActsAsItsCodeSays) {
    const auto& c = GetParam();
    ControllerRig rig;
    rig.info().setStreamType(c.streamType);
    rig.info().setMkey(c.mkey);
    // Starts from 1 so that a status left alone can be told from one set to 0 by a start or to 2
    // by a release.
    rig.op->setRecordStatus(1);
    rig.frame(ControllerRig::command(c.code));
    EXPECT_EQ(rig.fakes.log.entries(), c.calls);
    EXPECT_EQ(rig.queuedCommands(), c.queued);
    // The frame carries a battery level of 77. A case with -1 expects the 0 of a rig that has
    // stored none, which proves the code left the level alone.
    EXPECT_EQ(rig.info().cbcNumber(), c.battery < 0 ? 0 : c.battery);
    EXPECT_EQ(rig.info().mInputTranslate(), c.translate);
    // Every dictation start sets the session status to 0, every release to 2.
    const bool starts = std::find(c.calls.begin(), c.calls.end(), "view.show") != c.calls.end();
    const bool ends = std::find(c.calls.begin(), c.calls.end(), "speech.send(0,2)") != c.calls.end();
    // The AI key needs its own branch: its status is already 0 right after the press, but its
    // view.show comes half a second later and so is not in the calls. Codes that neither start nor
    // end a dictation keep the 1 set above.
    EXPECT_EQ(rig.op->recordStatus(), starts ? 0 : ends ? 2 : (c.code == 0x23 ? 0 : 1));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores; the loops above meet this by appending the decimal code.
INSTANTIATE_TEST_SUITE_P(Codes, CommandFrame, ::testing::ValuesIn(commandCases()),
                         [](const auto& info) { return info.param.name; });

// Sets stream type 1, at which the voice key would start nothing, and brackets the delay: nothing
// at 0.49 s, the connection and the overlay at 0.50 s.
TEST(FrameDispatcher, AiKeyConnectsHalfASecondLaterWhateverTheStreamKind) {
    ControllerRig rig;
    rig.info().setStreamType(1);
    rig.frame(ControllerRig::command(0x23));
    rig.fakes.log.clear();
    rig.fp.loop.advance(0.49);
    EXPECT_TRUE(rig.fakes.log.entries().empty());
    rig.fp.loop.advance(0.01);
    EXPECT_EQ(rig.fakes.log.entries(), (Calls{"speech.connect", "view.show"}));
}

// Released (or its link gone) before its half second is up, the AI key's dictation has ended:
// no connection is asked for then, since none could carry its audio.
TEST(FrameDispatcher, AiKeyReleasedWithinHalfASecondAsksForNoConnection) {
    for (const bool linkLoss : {false, true}) {
        SCOPED_TRACE(linkLoss ? "link lost" : "released");
        ControllerRig rig;
        // Gives the link-loss pass a link to lose; both passes open it so that they differ only in
        // how the dictation ends.
        rig.op->idrReaderOpened(0xABC9);
        rig.frame(ControllerRig::command(0x23));
        rig.fp.loop.advance(0.3);
        if (linkLoss) rig.op->idrReaderClosed(0xABC9);
        else rig.frame(ControllerRig::command(0x24));
        // Runs to 1.3 s after the press, well past the half second at which the connection would
        // have been asked for.
        rig.fp.loop.advance(1.0);
        EXPECT_FALSE(rig.fakes.log.contains("speech.connect"));
        EXPECT_FALSE(rig.fakes.view->shown);
    }
}

// Every dictation and every meeting decodes its SBC as a new stream; the next sentence of a
// held key goes on with the same stream.
TEST(FrameDispatcher, EachDictationAndMeetingStartsANewSbcStream) {
    ControllerRig rig;
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 0);
    rig.frame(ControllerRig::command(0x21));
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 1);
    rig.op->fileData(2, 40, std::make_shared<const std::vector<uint8_t>>(40, 0x9C));
    auto reply = std::make_shared<iflyResponseData>();
    reply->setData(std::make_shared<Data>());
    reply->data()->setStatus(2);
    rig.op->recordData(reply);  // a final text while the key is held: the next sentence
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 1);
    rig.frame(ControllerRig::command(0x22));
    rig.frame(ControllerRig::command(0x2A));  // the translate key
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 2);
    rig.frame(ControllerRig::command(0x23));  // the AI key
    // The count is read only after the AI key's delay, so the test does not fix whether its stream
    // starts at the press or with the connection.
    rig.fp.loop.advance(0.5);
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 3);
    rig.op->startMeeting();
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 4);
    // What was left of the stream before is not decoded into the next one.
    rig.op->fileData(2, 40, std::make_shared<const std::vector<uint8_t>>(40, 0x9C));
    const size_t sent = rig.fakes.speech->sent().size();
    rig.op->startMeeting();
    // The 40 bytes before held one 32-byte SBC frame and left 8. Had those 8 survived
    // startMeeting, these 24 would complete another frame and a packet would be sent.
    rig.op->fileData(2, 24, std::make_shared<const std::vector<uint8_t>>(24, 0x9C));
    EXPECT_EQ(rig.fakes.speech->sent().size(), sent) << "a partial frame of the stream before was completed";
    EXPECT_EQ(rig.fakes.sbc->overlaps, 0);
}

// The same key is pressed with either receiver open: 0xABC8 must start the recorder and 0xABC9
// must not.
TEST(FrameDispatcher, DictationKeyStartsTheMicrophoneOnlyForItsReceiver) {
    for (uint32_t vid : {0xABC8u, 0xABC9u}) {
        ControllerRig rig;
        rig.op->idrReaderOpened(vid);
        rig.fakes.log.clear();
        rig.frame(ControllerRig::command(0x21));
        EXPECT_EQ(rig.fakes.log.contains("recorder.start"), vid == 0xABC8u) << std::hex << vid;
    }
}

// Code 0x52 starts the filler timer and 0x51 stops it, but only with stream type 1; the command
// cases above show both doing nothing outside a meeting.
TEST(FrameDispatcher, PausedMeetingFillerFollowsTheMousesPauseAndResume) {
    ControllerRig rig;
    rig.info().setStreamType(1);
    rig.op->setRecordStatus(1);
    rig.frame(ControllerRig::command(0x52));
    ASSERT_TRUE(rig.op->meetingPauseTimer());
    rig.fp.loop.advance(0.35);
    EXPECT_EQ(rig.fakes.log.count("speech.send(3200,1)"), 3u);
    rig.frame(ControllerRig::command(0x51));
    EXPECT_FALSE(rig.op->meetingPauseTimer());
    rig.fakes.log.clear();
    // A filler timer still running would log several packets within this second.
    rig.fp.loop.advance(1.0);
    EXPECT_TRUE(rig.fakes.log.entries().empty());
}

// Two beats stay below the three at which the links are reported down, so the reset is seen on its
// own. The level 87 differs from the usual 77 to show that it came from this frame.
TEST(FrameDispatcher, HeartbeatAnswerClearsTheUnansweredCount) {
    ControllerRig rig;
    rig.op->velmoraheartData();
    rig.op->velmoraheartData();
    ASSERT_EQ(rig.op->velmoraHreatNumber(), 2);
    rig.frame(ControllerRig::command(0x55, 87));
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 0);
    EXPECT_EQ(rig.info().cbcNumber(), 87);
}

// An unset address and an empty one are separate cases, hence the optional.
struct UrlCase {
    std::optional<std::string> gotoUrl;
    bool opened;
};

TEST(FrameDispatcher, ModeKeyOpensOnlyWebAddresses) {
    const std::vector<UrlCase> cases = {
        {"https://example.com/page?q=1", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"example.com; rm -rf ~", false},
        {"https://example.com/a b", false},
        {"https://", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        rig.info().setMkey("openWebUrl");
        rig.info().setGotoUrl(c.gotoUrl);
        rig.frame(ControllerRig::command(0x27));
        if (c.opened) EXPECT_EQ(rig.workspace.opened, std::vector<std::string>{*c.gotoUrl});
        else EXPECT_TRUE(rig.workspace.opened.empty()) << c.gotoUrl.value_or("(unset)");
        // The mode key's other actions do not run beside it.
        EXPECT_EQ(rig.fakes.log.entries(), Calls{kStatus});
    }
}

// ---- audio segments ----

std::vector<uint8_t> segment(int index, uint8_t fill) {
    // An audio segment is 34 bytes: 0x0A, the index from 0 to 3, then 32 bytes of payload. Four of
    // them make a block of 4 x 32 = 128 bytes.
    std::vector<uint8_t> f(34, fill);
    f[0] = 0x0A;
    f[1] = static_cast<uint8_t>(index);
    return f;
}

// The indices are sent in order as one frame each, to a new controller per case.
struct SegmentCase {
    std::string name;
    std::vector<int> indices;
    std::vector<size_t> blocks;  // sizes of the ADPCM blocks delivered
    size_t left;                 // bytes under assembly afterwards
};

// Index 3 delivers the block but leaves its bytes in the buffer until a later segment clears them.
// A gap empties the buffer and drops the segment that revealed it; after that a run may begin at
// 1. So 0, 1, 3, 1, 2, 3 loses its first three segments and delivers 3 x 32 = 96 bytes. Index 0
// discards whatever was collected, which is why 0, 1, 0, 1, 2, 3 still gives 128.
TEST(FrameDispatcher, AudioSegmentRunsMakeBlocks) {
    const std::vector<SegmentCase> cases = {
        {"unbroken run", {0, 1, 2, 3}, {128}, 128},
        {"gap then a new run from 1", {0, 1, 3, 1, 2, 3}, {96}, 96},
        {"repeated 3 is a gap", {0, 1, 2, 3, 3}, {128}, 0},
        {"1 after 3 is a gap", {0, 1, 2, 3, 1}, {128}, 0},
        {"0 restarts", {0, 1, 0, 1, 2, 3}, {128}, 128},
        {"two runs", {0, 1, 2, 3, 0, 1, 2, 3}, {128, 128}, 128},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        for (size_t i = 0; i < c.indices.size(); ++i)
            rig.frame(segment(c.indices[i], static_cast<uint8_t>(0x10 * (i + 1))));
        std::vector<size_t> sizes;
        for (const auto& b : rig.fakes.adpcm->blocks()) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.blocks) << c.name;
        EXPECT_EQ(rig.op->tpcmData().size(), c.left) << c.name;
    }
}

TEST(FrameDispatcher, BlockHoldsTheSegmentsInOrderAndItsPcmGoesOutWithTheSessionStatus) {
    ControllerRig rig;
    rig.op->setRecordStatus(0);
    for (int i = 0; i < 4; ++i) {
        auto f = segment(i, 0);
        // Numbers the payload 0 to 127 across the four segments, so a swapped, lost or shifted
        // byte shows up as a wrong value at its position.
        for (int b = 0; b < 32; ++b) f[2 + b] = static_cast<uint8_t>(i * 32 + b);
        rig.frame(f);
    }
    auto blocks = rig.fakes.adpcm->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    for (int b = 0; b < 128; ++b) ASSERT_EQ(blocks[0][b], b);
    auto sent = rig.fakes.speech->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data.size(), 496u);
    EXPECT_EQ(sent[0].status, 0);
    // The first packet goes out with status 0 and moves the session on to 1, so audio after it
    // counts as a continuation rather than another start.
    EXPECT_EQ(rig.op->recordStatus(), 1);
}

// One report can be two things at once. The audio is decoded in both passes, and the command runs
// as well only when byte 2 is 0x99, with its code in byte 5.
TEST(FrameDispatcher, SbcFrameInAUsbReportIsAlsoACommandWhenByte2Is99) {
    for (bool command : {false, true}) {
        ControllerRig rig;
        std::vector<uint8_t> report(34, 0);
        report[1] = 0x9C;
        for (int i = 2; i <= 32; ++i) report[i] = static_cast<uint8_t>(i);
        report[33] = 0xEE;  // not part of the SBC frame
        if (command) {
            report[2] = 0x99;
            report[5] = 0x25;
        }
        rig.frame(report);
        auto inputs = rig.fakes.sbc->inputs();
        ASSERT_EQ(inputs.size(), 1u);
        // The SBC frame is the 32 bytes from 1 to 32: the 0x9C at its head is included, and bytes
        // 0 and 33 are not.
        EXPECT_EQ(inputs[0], std::vector<uint8_t>(report.begin() + 1, report.begin() + 33));
        EXPECT_EQ(rig.fakes.log.contains("paste.screenshot"), command);
    }
}

// Each frame is cut just below what its kind needs: a segment of 33 bytes, a report holding only
// 31 bytes of its SBC frame, and a command that ends before its code in byte 5. None may leave
// bytes, decoder input or calls behind.
TEST(FrameDispatcher, ShortFramesAreNotTakenForTheirKind) {
    ControllerRig rig;
    auto seg = segment(0, 1);
    seg.resize(33);
    rig.frame(seg);
    std::vector<uint8_t> sbc(32, 0);
    sbc[1] = 0x9C;
    rig.frame(sbc);
    auto cmd = ControllerRig::command(0x25);
    cmd.resize(5);
    rig.frame(cmd);
    // An empty vector may hand over a null pointer with size 0, so the controller must look at the
    // size before it reads a byte.
    rig.frame({});
    EXPECT_EQ(rig.op->tpcmData().size(), 0u);
    EXPECT_TRUE(rig.fakes.sbc->inputs().empty());
    EXPECT_TRUE(rig.fakes.log.entries().empty());
}

// ---- serial frames ----

const std::vector<uint8_t> kTrailer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Follows a number through its four pieces. The tag piece starts it with the trailer in hex behind
// it, the second goes in between the two, the third only advances the count, and the last adds its
// text up to the dot, WXYZ, at the end.
TEST(FrameDispatcher, TaggedSerialPiecesAssembleTheNumber) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    rig.fakes.log.clear();
    struct Step {
        std::string chunk;
        std::string sn;
        // The expected snCodeM2 after the piece: it counts pieces taken and returns to 0 when the
        // number is complete.
        int count;
    };
    const std::vector<Step> steps = {
        {"KORVANTE", "KORVANTE112233445566", 1},
        {"12345678", "KORVANTE12345678112233445566", 2},
        {"ABCDEFGH", "KORVANTE12345678112233445566", 3},
        {"WXYZ.789", "KORVANTE12345678112233445566WXYZ", 0},
    };
    for (const auto& s : steps) {
        EXPECT_FALSE(rig.fakes.log.contains(kStatus)) << "reported before the number was complete";
        rig.frame(ControllerRig::serial(ControllerRig::text(s.chunk), kTrailer));
        EXPECT_EQ(rig.info().sn(), s.sn) << s.chunk;
        EXPECT_EQ(rig.op->snCodeM2(), s.count) << s.chunk;
    }
    // The finished text number means the standard edition. Unlike the scrambled standard chunk
    // below, it ends with neither heartbeat timer running.
    EXPECT_EQ(rig.info().mouseMode(), 1);
    EXPECT_EQ(rig.fakes.log.count(kStatus), 1u);
    EXPECT_FALSE(rig.op->allTimer());
    EXPECT_FALSE(rig.op->velmoraTimer());
    // A chunk that is not UTF-8 changes nothing while the text assembly runs.
    rig.frame(ControllerRig::serial({0xFF, 0xFE, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85}, kTrailer));
    EXPECT_EQ(rig.info().sn(), "KORVANTE12345678112233445566WXYZ");
    EXPECT_EQ(rig.op->snCodeM2(), 0);
    // The tag restarts the number at any time.
    rig.frame(ControllerRig::serial(ControllerRig::text("KORVANTE"), kTrailer));
    EXPECT_EQ(rig.info().sn(), "KORVANTE112233445566");
}

// The chunk is scrambled by XOR with the repeating serial key, so the same operation restores it.
// A 0xF1 among the plain bytes selects mode 2, reloads the page and starts the customer heartbeat
// in place of the standard one.
TEST(FrameDispatcher, ScrambledChunkWithF1IsTheCustomerEdition) {
    ControllerRig rig;
    rig.op->connectDeviceSuccess();
    rig.fakes.log.clear();
    const auto chunk = ControllerRig::scrambled({0x00, 0x00, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00});
    rig.frame(ControllerRig::serial(chunk, kTrailer));
    EXPECT_EQ(rig.info().mouseMode(), 2);
    EXPECT_TRUE(rig.fakes.log.contains("js.reloadWebViewData(1)"));
    // The stored number is the hex of the chunk as received, still scrambled and without the
    // trailer.
    EXPECT_EQ(rig.info().sn(), hexOf(chunk));
    ASSERT_TRUE(rig.op->velmoraTimer());
    // The beat sent at once on recognition is not counted as unanswered.
    EXPECT_EQ(rig.op->velmoraHreatNumber(), 0);
    EXPECT_FALSE(rig.op->allTimer());
    rig.fp.loop.runPending();  // the BLE write queue's first tick
    EXPECT_EQ(rig.bleCommands(), std::vector<int>{0x41});
    // A second such frame changes nothing.
    auto timer = rig.op->velmoraTimer();
    rig.fakes.log.clear();
    rig.frame(ControllerRig::serial(chunk, kTrailer));
    // It must be the same timer object: a replacement would start the heartbeat period afresh with
    // each repeated serial frame.
    EXPECT_EQ(rig.op->velmoraTimer(), timer);
    EXPECT_TRUE(rig.fakes.log.entries().empty());
}

// Eight plain bytes of 0x22 contain no 0xF1, so mode 1 is chosen, with its heartbeat of 40 s.
TEST(FrameDispatcher, ScrambledChunkWithoutF1IsTheStandardEdition) {
    ControllerRig rig;
    rig.op->idrReaderOpened(0xABC9);
    const auto chunk = ControllerRig::scrambled(std::vector<uint8_t>(8, 0x22));
    rig.frame(ControllerRig::serial(chunk, kTrailer));
    EXPECT_EQ(rig.info().mouseMode(), 1);
    EXPECT_EQ(rig.info().sn(), hexOf(chunk));
    EXPECT_FALSE(rig.op->velmoraTimer());
    ASSERT_TRUE(rig.op->allTimer());
    rig.fp.loop.advance(39.9);
    EXPECT_TRUE(rig.fakes.hid->written.empty()) << "no beat before 40 s";
    // Goes on to 40.95 s because the beat passes through the USB output queue, which spaces its
    // writes a second apart and may hold it briefly.
    rig.fp.loop.advance(1.05);
    EXPECT_EQ(rig.hidCommands(), std::vector<int>{0x41});
}

TEST(FrameDispatcher, SerialFrameIsAlsoACommandWhenByte2Is99) {
    for (bool command : {false, true}) {
        SCOPED_TRACE(command);
        ControllerRig rig;
        rig.op->idrReaderOpened(0xABC9);
        rig.fakes.log.clear();
        // A scrambled chunk whose first byte (frame byte 2) is 0x99 when it is a command too;
        // byte 5 is the screenshot key.
        auto chunk = ControllerRig::scrambled(std::vector<uint8_t>(8, 0x22));
        // Set after scrambling because the command check looks at the raw frame, not the restored
        // chunk. The value 0x98 leaves the frame a serial one only.
        chunk[0] = command ? 0x99 : 0x98;
        chunk[3] = 0x25;
        rig.frame(ControllerRig::serial(chunk, kTrailer));
        EXPECT_EQ(rig.info().sn(), hexOf(chunk)) << "the serial frame is handled as such";
        EXPECT_EQ(rig.fakes.log.contains("paste.screenshot"), command);
    }
}

// The frame type tells the link: 1 is BLE and 2 is USB. Three beats without an answer mark both
// links down, and the next frame marks up only the one it arrived on.
TEST(FrameDispatcher, AnyFrameAfterThreeUnansweredCustomerBeatsReannouncesTheLinkItCameOver) {
    for (int32_t type : {1, 2}) {
        SCOPED_TRACE(type);
        ControllerRig rig;
        rig.op->idrReaderOpened(0xABC9);
        for (int i = 0; i < 3; ++i) rig.op->velmoraheartData();
        EXPECT_FALSE(rig.info().deviceBleState());
        EXPECT_FALSE(rig.info().hidState());
        rig.fakes.log.clear();
        // A single byte is too short for any kind of frame, so the link must be restored before,
        // and regardless of, recognising the frame.
        const std::vector<uint8_t> noKind = {0x01};
        rig.op->idrData(type, 1, noKind.data());
        EXPECT_EQ(rig.op->velmoraHreatNumber(), 0);
        EXPECT_EQ(rig.info().deviceBleState(), type == 1);
        EXPECT_EQ(rig.info().hidState(), type == 2);
        // The closed receiver's vendor ID has to be remembered so that a USB frame can restore it;
        // a BLE frame leaves it at 0.
        EXPECT_EQ(rig.info().vid(), type == 2 ? 0xABC9 : 0);
        EXPECT_EQ(rig.fakes.log.count("js.mouseConnectView"), 1u);
    }
}

}  // namespace
}  // namespace mc::test

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <thread>

#include "data_operate_fixture.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "platform/main_loop.h"

namespace mc::test {
namespace {

using Calls = std::vector<std::string>;
using nlohmann::json;

// A dictation reply: one word per element of `words`, each with the given candidate texts.
std::shared_ptr<iflyResponseData> reply(int64_t sn, const std::vector<std::vector<std::string>>& words, int64_t status = 1,
                                        std::optional<std::string> pgs = std::nullopt,
                                        std::optional<std::vector<json>> rg = std::nullopt) {
    std::vector<json> ws;
    for (const auto& word : words) {
        json cw = json::array();
        for (const auto& w : word) cw.push_back({{"sc", 0}, {"w", w}});
        ws.push_back({{"bg", 0}, {"cw", cw}});
    }
    auto result = std::make_shared<Result>();
    result->setSn(sn);
    result->setWs(std::vector<WsEntry>(ws.begin(), ws.end()));
    result->setPgs(std::move(pgs));
    if (rg) result->setRg(json(*rg));
    auto data = std::make_shared<Data>();
    data->setStatus(status);
    data->setResult(result);
    auto r = std::make_shared<iflyResponseData>();
    r->setData(data);
    return r;
}

// The log without the USB output queue's writes, which tick on their own.
Calls withoutUsbWrites(const CallLog& log) {
    Calls out;
    for (auto& e : log.entries())
        if (e.rfind("hid.write", 0) != 0) out.push_back(e);
    return out;
}

std::shared_ptr<iflyResponseData> piece(int64_t sn, const std::string& text) { return reply(sn, {{text}}); }

std::shared_ptr<iflyResponseData> replacing(int64_t sn, const std::string& text, std::vector<json> rg) {
    return reply(sn, {{text}}, 1, "rpl", std::move(rg));
}

struct MergeCase {
    std::string name;
    std::vector<std::shared_ptr<iflyResponseData>> replies;
    std::string shown;
};

TEST(TranscriptMerge, RepliesBuildTheOverlayText) {
    const json maxU = json(std::numeric_limits<uint64_t>::max());
    const json minI = json(std::numeric_limits<int64_t>::min());
    auto withoutData = std::make_shared<iflyResponseData>();
    auto withoutResult = std::make_shared<iflyResponseData>();
    withoutResult->setData(std::make_shared<Data>());
    auto blankCandidate = reply(2, {});
    blankCandidate->data()->result()->setWs(
        std::vector<WsEntry>{json{{"cw", {{{"sc", 1}}}}}, json{{"cw", nullptr}}, json(5)});

    const std::vector<MergeCase> cases = {
        {"replacement", {piece(1, "a"), piece(2, "b"), replacing(3, "C", {1, 2})}, "C"},
        {"after a replacement", {piece(1, "a"), piece(2, "b"), replacing(3, "C", {1, 2}), piece(4, "d")}, "Cd"},
        {"reversed range", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {2, 1})}, "abc"},
        {"range without pieces", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {5, 5})}, "abc"},
        {"duplicate sn: first only", {piece(1, "a"), piece(2, "b"), piece(2, "B"), replacing(3, "x", {2, 2})}, "aBx"},
        {"two candidates", {reply(1, {{"x", "y"}, {"z"}})}, "xyz"},
        {"huge float range", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {0, 1e300})}, "c"},
        {"largest unsigned", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {json(0), maxU})}, "c"},
        {"smallest signed", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {minI, json(1)})}, "bc"},
        {"fractions are cut", {piece(1, "a"), piece(2, "b"), piece(3, "c"), replacing(4, "d", {1.7, 2.2})}, "cd"},
        {"range of text", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {"1", "2"})}, "abc"},
        {"one number", {piece(1, "a"), piece(2, "b"), replacing(3, "c", {1})}, "abc"},
        {"rpl without range", {piece(1, "a"), reply(2, {{"b"}}, 1, "rpl")}, "ab"},
        {"range without rpl", {piece(1, "a"), reply(2, {{"b"}}, 1, "apd", std::vector<json>{1, 1})}, "ab"},
        {"never its own piece", {replacing(1, "a", {1, 1})}, "a"},
        {"reply without data", {piece(1, "a"), withoutData, piece(2, "b")}, "ab"},
        {"reply without result", {piece(1, "a"), withoutResult, replacing(2, "b", {0, 0})}, "ab"},
        {"no reply at all", {piece(1, "a"), nullptr}, "a"},
        {"candidates without text", {piece(1, "a"), blankCandidate}, "a"},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        rig.op->setRecordStatus(1);
        for (const auto& r : c.replies) rig.op->recordData(r);
        EXPECT_EQ(rig.fakes.view->text, c.shown) << c.name;
        EXPECT_EQ(rig.op->iFlyTextArray().size(), c.replies.size()) << c.name << ": one piece per reply";
    }
}

TEST(TranscriptMerge, ReplyWithoutDataAddsAnEmptyPieceWithSnZero) {
    ControllerRig rig;
    rig.op->recordData(std::make_shared<iflyResponseData>());
    ASSERT_EQ(rig.op->iFlyTextArray().size(), 1u);
    EXPECT_EQ(rig.op->iFlyTextArray()[0]->sn(), 0);
    EXPECT_EQ(rig.op->iFlyTextArray()[0]->text(), "");
    EXPECT_FALSE(rig.op->iFlyTextArray()[0]->deleted());
}

// ---- final replies ----

TEST(DictationSession, FinalReplyWhileTheKeyIsHeldTypesAtOnceAndConnectsAgain) {
    ControllerRig rig;
    rig.frame(ControllerRig::command(0x21));
    const uint8_t pcm[4] = {1, 2, 3, 4};
    rig.op->kqzAQRecorder(nullptr, pcm, 4, 0);
    rig.fakes.log.clear();
    rig.op->recordData(reply(1, {{"hello"}}, 2));
    EXPECT_EQ(rig.fakes.log.entries(),
              (Calls{"view.text(hello)", "paste.type(hello)", "view.text()", "speech.connect"}));
    EXPECT_TRUE(rig.op->iFlyTextArray().empty());
    // The next connection's first frame carries status 1.
    rig.op->kqzAQRecorder(nullptr, pcm, 4, 0);
    EXPECT_EQ(rig.fakes.speech->sent().back().status, 1);
    rig.fp.loop.advance(1.0);
    EXPECT_FALSE(rig.fakes.log.contains("speech.close"));
}

TEST(DictationSession, FinalReplyAfterTheReleaseEndsTheDictationATenthLater) {
    ControllerRig rig;
    rig.frame(ControllerRig::command(0x21));
    rig.op->recordData(reply(1, {{"hel"}}));
    rig.frame(ControllerRig::command(0x22));
    rig.fakes.log.clear();
    rig.op->recordData(reply(2, {{"lo"}}, 2));
    EXPECT_EQ(rig.fakes.log.entries(), Calls{"view.text(hello)"});
    rig.fp.loop.advance(0.1);
    EXPECT_EQ(rig.fakes.log.entries(), (Calls{"view.text(hello)", "view.hide", "speech.close", "paste.type(hello)",
                                              "view.text()"}));
    EXPECT_TRUE(rig.op->iFlyTextArray().empty());
}

TEST(DictationSession, TranslationModeSendsTheTextToThePageInsteadOfTyping) {
    for (int how : {0, 1}) {
        ControllerRig rig;
        if (how == 0) rig.info().setInputModeType(2);
        rig.frame(ControllerRig::command(how == 0 ? 0x21 : 0x2A));
        rig.frame(ControllerRig::command(0x22));
        rig.fakes.log.clear();
        rig.op->recordData(reply(1, {{"bonjour"}}, 2));
        EXPECT_EQ(rig.fakes.log.entries(), (Calls{"view.text(bonjour)", "js.sendTranslateRequest(bonjour)"}));
        rig.fp.loop.advance(0.1);
        EXPECT_EQ(rig.fakes.log.entries().back(), "view.hide");
        rig.fp.loop.advance(5.0);
        EXPECT_TRUE(rig.fakes.paste->typed.empty());
        EXPECT_FALSE(rig.fakes.log.contains("speech.close"));
        EXPECT_EQ(rig.op->iFlyTextArray().size(), 1u) << "the transcript stays until the next dictation";
        // The page's answer is typed through the controller.
        rig.op->pasteboardWord("hello");
        EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{"hello"});
    }
}

// Dictations in a burst, each named by a letter. Steps: "A+" voice key down for A, "A*"
// translate key down for A, "-" key up, "~" the page answers the last translation (translation
// mode off), "A:x" a partial reply "x" of A's connection, "A=x" its final reply "x", "A!" the
// speech client gives A up, "." 0.2 s pass. What goes out must be each dictation's own text, once,
// in press order.
TEST(DictationBurst, TextsGoOutInPressOrderEachWithItsOwnTextAndMode) {
    const struct {
        const char* name;
        std::vector<std::string> steps;
        Calls out;
    } cases[] = {
        {"LateFinalAfterTheNextOnesFinal", {"A+", "-", "B+", "-", "B=b", ".", "A=a", "."}, {"type:a", "type:b"}},
        {"FinalsInPressOrder", {"A+", "-", "B+", "-", "A=a", ".", "B=b", "."}, {"type:a", "type:b"}},
        {"ThreeWithPartialsFinalsReversed",
         {"A+", "A:p", "-", "B+", "B:q", "-", "C+", "C:r", "-", "C=c", ".", "B=b", ".", "A=a", "."},
         {"type:pa", "type:qb", "type:rc"}},
        {"MiddleTranslated",
         {"A+", "-", "B*", "-", "~", "C+", "-", "C=c", ".", "B=b", ".", "A=a", "."},
         {"type:a", "translate:b", "type:c"}},
        {"GivenUpHeadReleasesTheNext", {"A+", "-", "B+", "-", "B=b", ".", "A!", ".", "A=late", "."}, {"type:b"}},
        {"GivenUpMiddle", {"A+", "-", "B+", "-", "C+", "-", "C=c", "B!", ".", "A=a", "."}, {"type:a", "type:c"}},
        {"SentenceOfAHeldKeyWaits", {"A+", "-", "B+", "B=b", ".", "A=a", "-", "B=c", "."}, {"type:a", "type:b", "type:c"}},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        std::map<char, uint64_t> ids;
        char last = 0;
        for (const auto& step : c.steps) {
            if (step == "-") {
                rig.frame(ControllerRig::command(0x22));
            } else if (step == "~") {
                rig.info().setMInputTranslate(false);
            } else if (step == ".") {
                rig.fp.loop.advance(0.2);
            } else if (step[1] == '+' || step[1] == '*') {
                rig.frame(ControllerRig::command(step[1] == '+' ? 0x21 : 0x2A));
                ASSERT_FALSE(rig.fakes.speech->dictations.empty()) << c.name;
                last = step[0];
                ids[last] = rig.fakes.speech->dictations.back();
                if (step[1] == '+') continue;
            } else if (step[1] == '!') {
                rig.op->dictationGaveUp(ids.at(step[0]));
            } else {
                const int status = step[1] == '=' ? 2 : 1;
                rig.op->recordData(ids.at(step[0]), reply(status == 2 ? 2 : 1, {{step.substr(2)}}, status));
                if (step[0] != last) {
                    EXPECT_EQ(rig.fakes.view->text.find(step.substr(2)), std::string::npos)
                        << c.name << ": " << step << " showed in another dictation's overlay";
                }
            }
        }
        Calls out;
        for (const auto& e : rig.fakes.log.entries()) {
            if (e.rfind("paste.type(", 0) == 0) out.push_back("type:" + e.substr(11, e.size() - 12));
            if (e.rfind("js.sendTranslateRequest(", 0) == 0) out.push_back("translate:" + e.substr(24, e.size() - 25));
        }
        EXPECT_EQ(out, c.out) << c.name;
        std::set<uint64_t> distinct;
        for (const auto& [letter, id] : ids) distinct.insert(id);
        EXPECT_EQ(distinct.size(), ids.size()) << c.name << ": each dictation has its own number";
    }
}

// The text a dictation types or translates at its end is the one its overlay shows then, in
// every kind of session (a dictation set aside for its late final text aside: DictationBurst). Steps: "A+" voice key down for A, "A*" translate key down, "A^" AI key
// down (and its delayed start), "-" key up, "M" a meeting starts, "A:x" / "A=x" a partial / final
// reply "x" of A's connection ("0:x" / "0=x": of no dictation's), "A!" the speech client gives A
// up, "T:x" the second service shows "x", "T" it ends, "." 0.2 s pass.
TEST(DictationSession, WhatGoesOutIsWhatTheOverlayShowedLast) {
    const struct {
        const char* name;
        std::vector<std::string> steps;
        Calls out;
    } cases[] = {
        {"AI key", {"A^", "A:hel", "-", "A=lo", "."}, {"type:hello"}},
        {"two sentences of a held key", {"A+", "A:x", "A=y", "A:z", "-", "A=w", "."}, {"type:xy", "type:zw"}},
        {"a held key's words are dropped by the next press", {"A+", "A:x", "B+", "B:y", "-", "B=z", "."}, {"type:yz"}},
        {"a reply of no dictation, then a press", {"0:zz", "A+", "-", "A=a", "."}, {"type:a"}},
        {"replies of no dictation", {"0:ab", "0=c", "."}, {"type:abc"}},
        {"a meeting's connection with dictation replies", {"A+", "A:hi", "-", "A=!", ".", "M", "0:x", "0=y", "."},
         {"type:hi!", "type:xy"}},
        {"translated", {"A*", "A:bon", "-", "A=jour", "."}, {"translate:bonjour"}},
        {"the second service after a give-up", {"A+", "A:x", "-", "A!", "T:sun", "T", "."}, {"type:sun"}},
        {"the second service over a held key's replies", {"A+", "A:x", "T:rain", "T", "."}, {"type:rain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        std::map<char, uint64_t> ids;
        int64_t sn = 0;
        for (const auto& step : c.steps) {
            if (step == "-") {
                rig.frame(ControllerRig::command(0x22));
            } else if (step == ".") {
                rig.fp.loop.advance(0.2);
            } else if (step == "M") {
                rig.op->startMeeting();
            } else if (step == "T") {
                rig.op->recordTlData(R"({"errCode":"0","result":"nothing"})");
            } else if (step[0] == 'T') {
                rig.op->recordTlData(json{{"errCode", "3"}, {"result", step.substr(2)}}.dump());
            } else if (step[1] == '+' || step[1] == '*' || step[1] == '^') {
                rig.frame(ControllerRig::command(step[1] == '+' ? 0x21 : step[1] == '*' ? 0x2A : 0x23));
                if (step[1] == '^') rig.fp.loop.advance(0.6);
                ASSERT_FALSE(rig.fakes.speech->dictations.empty());
                ids[step[0]] = rig.fakes.speech->dictations.back();
            } else if (step[1] == '!') {
                rig.op->dictationGaveUp(ids.at(step[0]));
            } else {
                const int status = step[1] == '=' ? 2 : 1;
                rig.op->recordData(step[0] == '0' ? 0 : ids.at(step[0]), reply(++sn, {{step.substr(2)}}, status));
            }
        }
        Calls out;
        std::string shown;
        for (const auto& e : rig.fakes.log.entries()) {
            std::string text;
            if (e.rfind("view.text(", 0) == 0) shown = e.substr(10, e.size() - 11);
            if (e.rfind("paste.type(", 0) == 0) out.push_back("type:" + (text = e.substr(11, e.size() - 12)));
            if (e.rfind("js.sendTranslateRequest(", 0) == 0)
                out.push_back("translate:" + (text = e.substr(24, e.size() - 25)));
            if (e.rfind("paste.type(", 0) == 0 || e.rfind("js.sendTranslateRequest(", 0) == 0) {
                EXPECT_EQ(text, shown) << "went out: " << e;
            }
        }
        EXPECT_EQ(out, c.out);
    }
}

TEST(DictationSession, KeyReleasedBeforeTheConnectionOpensTypesNothing) {
    ControllerRig rig;
    rig.op->idrReaderOpened(0xABC8);
    rig.frame(ControllerRig::command(0x21));
    rig.frame(ControllerRig::command(0x22));
    EXPECT_EQ(rig.fakes.speech->sent().back().status, 2);
    EXPECT_TRUE(rig.fakes.speech->sent().back().data.empty());
    rig.fp.loop.advance(10.0);
    EXPECT_TRUE(rig.fakes.paste->typed.empty());
    EXPECT_FALSE(rig.fakes.view->shown);
}

// ---- audio sink ----

TEST(AudioSink, FirstChunkCarriesStatusZeroThenStreams) {
    ControllerRig rig;
    rig.op->setRecordStatus(0);
    const uint8_t pcm[6] = {1, 2, 3, 4, 5, 6};
    rig.op->kqzAQRecorder(nullptr, pcm, 6, 7);
    rig.op->kqzAQRecorder(nullptr, pcm, 2, 7);
    auto sent = rig.fakes.speech->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, std::vector<uint8_t>(pcm, pcm + 6));
    EXPECT_EQ(sent[0].status, 0);
    EXPECT_EQ(sent[1].status, 1);
    EXPECT_EQ(rig.op->recordStatus(), 1);
}

TEST(AudioSink, AfterTheReleaseChunksAreDroppedAndTheMicrophoneStopsOnTheMainThread) {
    ControllerRig rig;
    rig.op->idrReaderOpened(0xABC8);
    rig.op->setRecordStatus(2);
    rig.fakes.log.clear();
    const uint8_t pcm[2] = {1, 2};
    rig.op->kqzAQRecorder(nullptr, pcm, 2, 0);
    EXPECT_TRUE(rig.fakes.speech->sent().empty());
    EXPECT_FALSE(rig.fakes.log.contains("recorder.stop")) << "requested, not run in the audio path";
    rig.fp.loop.runPending();
    EXPECT_EQ(rig.fakes.log.entries(), Calls{"recorder.stop"});
}

TEST(AudioSink, SixteenByteBleValuesAreDispatchedOnTheMainThreadLater) {
    ControllerRig rig;
    auto value = std::make_shared<const std::vector<uint8_t>>(ControllerRig::command(0x25));
    rig.op->fileData(1, 16, value);
    EXPECT_TRUE(rig.fakes.log.entries().empty());
    rig.fp.loop.runPending();
    EXPECT_EQ(rig.fakes.log.entries(), Calls{"paste.screenshot"});
    // A length beyond the value is cut to the value.
    rig.op->fileData(1, 1000, value);
    rig.fp.loop.runPending();
    EXPECT_EQ(rig.fakes.log.count("paste.screenshot"), 2u);
}

TEST(AudioSink, SbcDataIsDecodedAndStreamed) {
    ControllerRig rig;
    rig.op->setRecordStatus(1);
    std::vector<uint8_t> sbc(80, 0x9C);
    rig.op->fileData(2, 80, std::make_shared<const std::vector<uint8_t>>(sbc));
    // The fake decoder yields one chunk per 32 bytes and keeps the rest.
    EXPECT_EQ(rig.fakes.speech->sent().size(), 2u);
}

// Waits until `flag` is set, at most `seconds`; true when it was set.
bool waitFor(const std::atomic<bool>& flag, double seconds = 5.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return flag;
}

// What the speech client got: the chunk {1, 2, 3, 4} with status 1, then the empty end frame.
void expectTheChunkThenTheEndFrame(const std::vector<SentChunk>& sent) {
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, 1);
    EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(sent[1].status, 2);
    EXPECT_TRUE(sent[1].data.empty());
}

// A chunk whose sink read the status just before the release stored 2 is still being handed
// over when the release comes: it must go first, and nothing may follow the end frame. The fake
// holds that hand-over until the end frame arrives (or 0.3 s pass).
TEST(SessionEndThreads, AChunkThatReadTheStatusBeforeTheReleaseGoesBeforeTheEndFrame) {
    ControllerRig rig;
    rig.op->setRecordStatus(1);
    std::atomic<bool> handingOver{false};
    std::atomic<bool> endSent{false};
    rig.fakes.speech->onSend = [&](const std::vector<uint8_t>&, int32_t status) {
        if (status == 2) {
            endSent = true;
            return;
        }
        handingOver = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!endSent && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    };
    std::jthread capture([&] {
        const uint8_t pcm[4] = {1, 2, 3, 4};
        rig.op->kqzAQRecorder(nullptr, pcm, 4, 1);
    });
    ASSERT_TRUE(waitFor(handingOver)) << "the chunk never reached the speech client";
    rig.op->sendEndData();
    capture.join();
    expectTheChunkThenTheEndFrame(rig.fakes.speech->sent());
    // From now on the sink drops every chunk.
    const uint8_t more[2] = {5, 6};
    rig.op->kqzAQRecorder(nullptr, more, 2, 1);
    EXPECT_EQ(rig.fakes.speech->sent().size(), 2u);
}

// The release never waits on the main thread for an audio thread: while a chunk that read the
// status before it is still being handed over (a slow hand-over, held here until the test lets
// it go), the release stops the microphone, hides the overlay and returns; the end frame goes
// out from the audio thread when that hand-over is done, after its chunk.
TEST(SessionEndThreads, TheReleaseReturnsAtOnceAndASlowHandOverStillGoesBeforeTheEndFrame) {
    ControllerRig rig;
    rig.op->setRecordStatus(1);
    std::atomic<bool> handingOver{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> handedOver{false};
    rig.fakes.speech->onSend = [&](const std::vector<uint8_t>&, int32_t status) {
        if (status == 2) return;
        handingOver = true;
        waitFor(letGo, 2.0);
        handedOver = true;
    };
    std::jthread capture([&] {
        const uint8_t pcm[4] = {1, 2, 3, 4};
        rig.op->kqzAQRecorder(nullptr, pcm, 4, 1);
    });
    ASSERT_TRUE(waitFor(handingOver)) << "the chunk never reached the speech client";
    rig.fakes.log.clear();
    rig.op->sendEndData();
    EXPECT_FALSE(handedOver) << "the release waited for the hand-over under way";
    EXPECT_TRUE(rig.fakes.speech->sent().empty()) << "a frame went out while the chunk was still being handed over";
    EXPECT_EQ(rig.fakes.log.entries(), (Calls{"speech.finish", "recorder.stop", "view.hide"}));
    letGo = true;
    capture.join();
    expectTheChunkThenTheEndFrame(rig.fakes.speech->sent());
    EXPECT_EQ(rig.fakes.log.count("speech.send(0,2)"), 1u);
}

// A speech client that throws while a chunk is handed over (once) must not hold back any end
// frame: neither the one of a release that waits for that very hand-over, nor those of every
// later release.
TEST(AudioSink, AHandOverThatThrowsHoldsNoEndFrameBack) {
    const struct {
        const char* name;
        bool releasedDuringTheHandOver;
    } cases[] = {{"no release waiting", false}, {"the release waits for the throwing hand-over", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.frame(ControllerRig::command(0x21));
        bool thrown = false;
        rig.fakes.speech->onSend = [&](const std::vector<uint8_t>&, int32_t status) {
            if (thrown || status == 2) return;
            thrown = true;
            // A release handled while this hand-over is under way (as on another thread).
            if (c.releasedDuringTheHandOver) rig.op->sendEndData();
            throw std::runtime_error("send failed");
        };
        const uint8_t pcm[4] = {1, 2, 3, 4};
        EXPECT_ANY_THROW(rig.op->kqzAQRecorder(nullptr, pcm, 4, 1));
        if (!c.releasedDuringTheHandOver) rig.frame(ControllerRig::command(0x22));
        EXPECT_EQ(rig.fakes.log.count("speech.send(0,2)"), 1u) << "the release sent no end frame";
        // Every later dictation ends with its end frame too.
        for (int round = 0; round < 2; ++round) {
            rig.frame(ControllerRig::command(0x21));
            rig.op->kqzAQRecorder(nullptr, pcm, 4, 1);
            rig.frame(ControllerRig::command(0x22));
        }
        EXPECT_EQ(rig.fakes.log.count("speech.send(0,2)"), 3u) << "a later release sent no end frame";
        EXPECT_EQ(rig.fakes.speech->sent().back().status, 2);
    }
}

// Dictations start (on the main thread) while the BLE receive worker decodes SBC: a new stream
// never starts in the middle of a decode.
TEST(SbcStreamThreads, ANewStreamNeverStartsDuringADecode) {
    ControllerRig rig;
    rig.fakes.sbc->slow = true;
    std::atomic<bool> done{false};
    std::jthread worker([&] {
        const auto value = std::make_shared<const std::vector<uint8_t>>(48, 0x9C);
        while (!done) rig.op->fileData(2, 48, value);
    });
    for (int i = 0; i < 300; ++i) {
        rig.frame(ControllerRig::command(0x21));
        rig.frame(ControllerRig::command(0x22));
    }
    done = true;
    worker.join();
    EXPECT_EQ(rig.fakes.sbc->streamsStarted, 300);
    EXPECT_EQ(rig.fakes.sbc->overlaps, 0);
}

// ---- meetings ----

TEST(MeetingSession, WholeCycle) {
    ControllerRig rig;
    rig.info().setStreamType(1);
    rig.op->startMeeting();
    EXPECT_EQ(rig.fakes.log.entries(), (Calls{"js.echoMeetingRecordingStatus(1)", "speech.connect"}));
    EXPECT_EQ(rig.queuedCommands(), std::vector<int>{0x2A});
    EXPECT_EQ(rig.op->recordStatus(), 1);
    rig.fp.loop.advance(30.0);
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0x2A, 0x41})) << "frame and the 30 s heartbeat";

    rig.info().setStreamType(0);
    rig.op->pauseMeeting();
    rig.fp.loop.advance(2.95);
    EXPECT_FALSE(rig.op->meetingPauseTimer());
    rig.fp.loop.advance(0.05);
    ASSERT_TRUE(rig.op->meetingPauseTimer()) << "the filler starts 3 s after the pause";
    const auto before = rig.fakes.speech->sent().size();
    rig.fp.loop.advance(0.3);
    auto sent = rig.fakes.speech->sent();
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(sent.back().data, std::vector<uint8_t>(3200, 0));
    EXPECT_EQ(sent.back().status, 1);

    // SBC audio does not stop the filler; an ADPCM block does.
    rig.op->fileData(2, 32, std::make_shared<const std::vector<uint8_t>>(32, 0x9C));
    EXPECT_TRUE(rig.op->meetingPauseTimer());
    rig.op->fileData(3, 128, std::make_shared<const std::vector<uint8_t>>(128, 1));
    EXPECT_FALSE(rig.op->meetingPauseTimer());

    rig.info().setStreamType(1);
    rig.op->continueMeeting();
    EXPECT_EQ(rig.op->recordStatus(), 1);
    rig.op->pauseMeeting();
    rig.fp.loop.advance(3.5);
    rig.op->continueMeeting();
    EXPECT_TRUE(rig.op->meetingPauseTimer()) << "the filler runs on after continue";

    rig.info().setStreamType(0);
    rig.fakes.log.clear();
    rig.op->stopMeeting();
    EXPECT_FALSE(rig.op->meetingPauseTimer());
    EXPECT_FALSE(rig.op->meetingTimer());
    rig.fp.loop.advance(0.95);
    EXPECT_TRUE(withoutUsbWrites(rig.fakes.log).empty());
    rig.fp.loop.advance(0.05);
    EXPECT_EQ(withoutUsbWrites(rig.fakes.log),
              (Calls{"speech.send(13,1)", "speech.send(13,1)", "speech.close", "js.echoMeetingRecordingStatus(2)"}));
    sent = rig.fakes.speech->sent();
    EXPECT_EQ(std::string(sent.back().data.begin(), sent.back().data.end()), "{\"end\": true}");
    EXPECT_EQ(rig.op->meetingStatus(), 0);
    rig.fp.loop.advance(20.0);
    EXPECT_EQ(rig.hidCommands(), (std::vector<int>{0x2A, 0x41, 0x52, 0x51, 0x52, 0x51, 0x2B}));
}

TEST(MeetingSession, StopWithinThreeSecondsOfAPauseSendsNoSilence) {
    ControllerRig rig;
    rig.op->startMeeting();
    rig.op->pauseMeeting();
    rig.fp.loop.advance(1.0);
    rig.op->pauseMeeting();
    rig.fp.loop.advance(1.0);
    rig.op->stopMeeting();
    rig.fp.loop.advance(10.0);
    for (const auto& chunk : rig.fakes.speech->sent()) EXPECT_NE(chunk.data.size(), 3200u);
    EXPECT_FALSE(rig.op->meetingPauseTimer());
}

TEST(MeetingSession, VoiceKeyReleaseDuringAMeetingDropsItsAudioUntilContinue) {
    ControllerRig rig;
    rig.info().setStreamType(1);
    rig.op->startMeeting();
    rig.frame(ControllerRig::command(0x22));
    EXPECT_EQ(rig.op->recordStatus(), 2);
    EXPECT_FALSE(rig.fakes.view->shown);
    EXPECT_FALSE(rig.fakes.log.contains("speech.finish")) << "the meeting's connection would not come back";
    const uint8_t pcm[2] = {1, 2};
    const auto before = rig.fakes.speech->sent().size();
    rig.op->kqzAQRecorder(nullptr, pcm, 2, 0);
    EXPECT_EQ(rig.fakes.speech->sent().size(), before);
    rig.op->continueMeeting();
    rig.op->kqzAQRecorder(nullptr, pcm, 2, 0);
    EXPECT_EQ(rig.fakes.speech->sent().back().status, 1);
}

TEST(MeetingSession, ResultsAndConnectionReports) {
    ControllerRig rig;
    rig.op->recordLongData(R"({"seg_id":1,"text":"hi"})");
    rig.op->connectNQSocket(true);
    EXPECT_EQ(rig.fakes.log.entries(), Calls{R"(js.echoMeetingResult({"seg_id":1,"text":"hi"}))"});
    EXPECT_TRUE(rig.op->allSendDataList().empty());
    rig.op->connectNQSocket(false);
    EXPECT_EQ(rig.queuedCommands(), std::vector<int>{0x2B});
}

// ---- second-service results ----

struct TlCase {
    std::string name;
    std::string text;
    Calls calls;       // at once
    Calls afterTenth;  // added 0.1 s later
};

TEST(SecondServiceResult, ErrorCodeDecides) {
    const std::vector<TlCase> cases = {
        {"not JSON", "{oops", {}, {}},
        {"shows the text", R"({"errCode":"3","result":"weather"})", {"view.text(weather)"}, {}},
        {"numeric code", R"({"errCode":3,"result":"x"})", {"view.text(x)"}, {}},
        {"opens a trigger", R"({"errCode":"0","result":"open maps please"})", {"js.sendTlUrl(https://maps.test/)"}, {}},
        {"ends without a trigger", R"({"errCode":"0","result":"nothing"})", {},
         {"view.hide", "speech.close", "paste.type()", "view.text()"}},
        {"other code", R"({"errCode":"1","result":"maps"})", {}, {}},
        {"not an object", R"([1,2])", {}, {}},
        {"nested to the depth limit",
         R"({"errCode":"3","result":"weather","more":)" + nestedArrays(kJsonDepthLimit - 1) + "}",
         {"view.text(weather)"}, {}},
        {"nested beyond the depth limit",
         R"({"errCode":"3","result":"weather","more":)" + nestedArrays(kJsonDepthLimit) + "}", {}, {}},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        rig.fakes.triggers->match = "maps";
        rig.fakes.triggers->url = "https://maps.test/";
        rig.op->recordTlData(c.text);
        EXPECT_EQ(rig.fakes.log.entries(), c.calls) << c.name;
        rig.fp.loop.advance(0.1);
        Calls all = c.calls;
        all.insert(all.end(), c.afterTenth.begin(), c.afterTenth.end());
        EXPECT_EQ(rig.fakes.log.entries(), all) << c.name;
    }
}


// What the overlay showed last of the dictation under way is what the second service's end
// types: its own text, or the dictation's replies merged after it. Steps: "3:x" the second
// service shows "x", "0" it ends (no trigger), ":x" a partial reply "x" of the current dictation.
TEST(SecondServiceResult, ItsEndTypesTheTextShownLast) {
    const struct {
        const char* name;
        std::vector<std::string> steps;
        std::string typed;
    } cases[] = {
        {"its own text", {"3:weather", "0"}, "weather"},
        {"its text replaces the replies'", {":hel", ":lo", "3:weather", "0"}, "weather"},
        {"a reply after its text", {"3:weather", ":hel", "0"}, "hel"},
        {"its later text", {"3:rain", "3:sun", "0"}, "sun"},
        {"nothing shown", {"0"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool pressed : {false, true}) {
            ControllerRig rig;
            if (pressed) rig.frame(ControllerRig::command(0x21));
            int64_t sn = 0;
            for (const auto& step : c.steps) {
                if (step == "0") rig.op->recordTlData(R"({"errCode":"0","result":"nothing"})");
                else if (step[0] == '3') rig.op->recordTlData(json{{"errCode", "3"}, {"result", step.substr(2)}}.dump());
                else rig.op->recordData(piece(++sn, step.substr(1)));
            }
            rig.fp.loop.advance(0.1);
            EXPECT_EQ(rig.fakes.paste->typed, std::vector<std::string>{c.typed}) << (pressed ? "pressed" : "no press");
        }
    }
}

// A dictation whose final text has not come when a meeting starts keeps its words to itself:
// the second service's end during the meeting types what it showed (nothing here), never the
// earlier dictation's words, which go out once, with that dictation's final text.
TEST(SecondServiceResult, ItsEndDuringAMeetingNeverTypesAnEarlierDictationsWords) {
    ControllerRig rig;
    rig.frame(ControllerRig::command(0x21));
    ASSERT_FALSE(rig.fakes.speech->dictations.empty());
    const uint64_t earlier = rig.fakes.speech->dictations.back();
    rig.op->recordData(earlier, piece(1, "hel"));
    rig.frame(ControllerRig::command(0x22));
    rig.op->startMeeting();
    rig.op->recordTlData(R"({"errCode":"0","result":"nothing"})");
    rig.fp.loop.advance(0.1);
    rig.op->recordData(earlier, reply(2, {{"lo"}}, 2));
    EXPECT_EQ(rig.fakes.paste->typed, (std::vector<std::string>{"hello", ""}));
}

}  // namespace
}  // namespace mc::test

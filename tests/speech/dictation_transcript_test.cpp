/*
 * Replays scripted speech-service replies through a DictationTranscript and checks the text, the
 * pieces and which reply was final. Each Reply becomes a JSON message in wire() and is parsed by
 * iflyResponseData::modelWithJSON, so the parser is exercised along with the merging. The first
 * test is a table of whole dictations, each on a fresh transcript; the other two look at single
 * pieces, a null reply, replaced text and clearing. Pieces stay in arrival order, and a replaced
 * one is marked deleted rather than removed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "speech/DictationTranscript.h"
#include "speech/iFlyText.h"
#include "speech/iflyResponseData.h"

namespace mc {
namespace {

using nlohmann::json;

// One reply as the speech service sends it: "w" the words of result number `sn`; `status` 2 is
// the last; `pgs` and `rg` as given. `sn` < 0: a reply without data; `w` null: data without a
// result.
struct Reply {
    // The tables fill these members by position, as in {2, "b", 1, "rpl"}, so changing their order
    // changes what the rows mean.
    int sn = 1;
    std::optional<std::string> w;
    int status = 1;
    std::optional<std::string> pgs = std::nullopt;
    json rg = nullptr;
};

std::shared_ptr<iflyResponseData> wire(const Reply& r) {
    json message = {{"code", 0}, {"sid", "s"}};
    if (r.sn >= 0) {
        json data = {{"status", r.status}};
        if (r.w) {
            // nlohmann::json makes an object of a braced list whose elements are all pairs
            // starting with a string, and an array otherwise, so the outermost braces after "ws"
            // and "cw" make one-element arrays. part(1, "a") gives
            // {"sn":1,"ls":false,"ws":[{"bg":0,"cw":[{"sc":0,"w":"a"}]}]}.
            json result = {{"sn", r.sn}, {"ls", r.status == 2}, {"ws", {{{"bg", 0}, {"cw", {{{"sc", 0}, {"w", *r.w}}}}}}}};
            if (r.pgs) result["pgs"] = *r.pgs;
            if (!r.rg.is_null()) result["rg"] = r.rg;
            data["result"] = result;
        }
        message["data"] = data;
    }
    return iflyResponseData::modelWithJSON(message);
}

Reply part(int sn, std::string w) { return {sn, std::move(w)}; }
Reply last(int sn, std::string w) { return {sn, std::move(w), 2}; }
Reply replacing(int sn, std::string w, json rg, int status = 1) { return {sn, std::move(w), status, "rpl", std::move(rg)}; }

// The replies of one dictation, in arrival order, and what the transcript makes of them: its
// text after each reply, which replies were final, and which pieces end up replaced.
TEST(DictationTranscript, RepliesMergeIntoTheDictationsText) {
    // A range includes both ends and is matched against a piece's number, not its position. In the
    // chain, reply 2 with [1,1] marks piece 1 and leaves "ab", reply 3 with [1,2] marks pieces 1
    // and 2 and leaves "abc", and reply 4 then adds "!".
    const struct {
        const char* name;
        std::vector<Reply> replies;
        std::vector<std::string> texts;  // text() after each reply
        std::vector<bool> finals;        // merge's answer for each reply
        std::vector<bool> replaced;      // each piece, at the end
    } cases[] = {
        {"partials are appended", {part(1, "今天"), part(2, "天气"), part(3, "不错")},
         {"今天", "今天天气", "今天天气不错"}, {false, false, false}, {false, false, false}},
        {"the last reply is final", {{1, "hello", 0}, part(2, " wor"), last(3, "ld")},
         {"hello", "hello wor", "hello world"}, {false, false, true}, {false, false, false}},
        {"a range replaces the pieces of its numbers", {part(1, "to"), part(2, "day"), replacing(3, "today", {1, 2})},
         {"to", "today", "today"}, {false, false, false}, {true, true, false}},
        {"replacements in a chain", {part(1, "a"), replacing(2, "ab", {1, 1}), replacing(3, "abc", {1, 2}), part(4, "!")},
         {"a", "ab", "abc", "abc!"}, {false, false, false, false}, {true, true, false, false}},
        {"a final replacement", {part(1, "helo"), part(2, " wrld"), replacing(3, "hello world", {1, 2}, 2)},
         {"helo", "helo wrld", "hello world"}, {false, false, true}, {true, true, false}},
        {"a range of later numbers only", {part(1, "a"), part(2, "b"), replacing(3, "c", {2, 9})},
         {"a", "ab", "ac"}, {false, false, false}, {false, true, false}},
        {"out of order: arrival order, not number order", {part(2, "b"), part(1, "a"), part(3, "c")},
         {"b", "ba", "bac"}, {false, false, false}, {false, false, false}},
        {"out of order: a range reaches a piece that came first", {part(3, "c"), part(1, "a"), replacing(2, "X", {3, 3})},
         {"c", "ca", "aX"}, {false, false, false}, {true, false, false}},
        {"out of order: the final before a late partial", {part(1, "a"), last(3, "c"), part(2, "b")},
         {"a", "ac", "acb"}, {false, true, false}, {false, false, false}},
        {"empty replies add empty pieces", {part(1, "a"), {-1}, {1, std::nullopt}, part(2, "")},
         {"a", "a", "a", "a"}, {false, false, false, false}, {false, false, false, false}},
        {"an empty piece of number 0 is never replaced by a range from 1", {{-1}, part(1, "a"), replacing(2, "b", {1, 1})},
         {"", "a", "b"}, {false, false, false}, {false, true, false}},
        {"a last reply without a result is final", {part(1, "a"), {1, std::nullopt, 2}},
         {"a", "a"}, {false, true}, {false, false}},
        {"a replacement without range, and a range without replacement", {part(1, "a"), {2, "b", 1, "rpl"}, {3, "c", 1, "apd", json{1, 2}}},
         {"a", "ab", "abc"}, {false, false, false}, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationTranscript transcript;
        std::vector<std::string> texts;
        std::vector<bool> finals;
        for (const auto& r : c.replies) {
            // The answer is about this reply alone: when number 2 arrives after the final number
            // 3, merge answers true for 3 and then false for 2, and the late words are still
            // appended.
            finals.push_back(transcript.merge(wire(r)));
            texts.push_back(transcript.text());
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(finals, c.finals);
        std::vector<bool> replaced;
        for (const auto& piece : transcript.pieces()) replaced.push_back(piece->deleted());
        EXPECT_EQ(replaced, c.replaced);
        // With no replaceText in play, text() is the join of the pieces that are not deleted:
        // "to", "day" and "today" with the first two marked give "today".
        EXPECT_EQ(transcript.text(), DictationTranscript::joined(transcript.pieces()));
    }
}

TEST(DictationTranscript, EachReplyIsOnePieceWithItsNumberAndWords) {
    DictationTranscript transcript;
    EXPECT_FALSE(transcript.merge(nullptr));
    transcript.merge(wire({-1}));
    transcript.merge(wire(part(7, "seven")));
    // The lines below index pieces 0 to 2, so a shorter list has to end the test here. The null
    // reply and the one without data each count as a piece.
    ASSERT_EQ(transcript.pieces().size(), 3u);
    const std::vector<int32_t> sns = {transcript.pieces()[0]->sn(), transcript.pieces()[1]->sn(), transcript.pieces()[2]->sn()};
    EXPECT_EQ(sns, (std::vector<int32_t>{0, 0, 7}));
    EXPECT_EQ(transcript.pieces()[0]->text(), "");
    EXPECT_EQ(transcript.pieces()[2]->text(), "seven");
}

// A second service's text stands in for the replies' until the next reply; clearing empties
// both.
TEST(DictationTranscript, ReplacedTextLastsUntilTheNextReply) {
    DictationTranscript transcript;
    transcript.merge(wire(part(1, "hel")));
    transcript.replaceText("weather");
    EXPECT_EQ(transcript.text(), "weather");
    EXPECT_EQ(transcript.pieces().size(), 1u) << "the pieces stay";
    transcript.merge(wire(part(2, "lo")));
    EXPECT_EQ(transcript.text(), "hello");
    // An empty replacement is still a replacement: the text becomes empty although the pieces
    // "hel" and "lo" remain.
    transcript.replaceText("");
    EXPECT_EQ(transcript.text(), "");
    transcript.clear();
    EXPECT_TRUE(transcript.pieces().empty());
    EXPECT_EQ(transcript.text(), "");
    transcript.replaceText("sun");
    transcript.clear();
    EXPECT_EQ(transcript.text(), "");
    // The range 0 to 9 also covers this reply's own number 1, yet its text stays: a reply does not
    // replace itself.
    transcript.merge(wire(replacing(1, "x", {0, 9})));
    EXPECT_EQ(transcript.text(), "x") << "nothing of before the clear is left to replace or join";
}

}  // namespace
}  // namespace mc

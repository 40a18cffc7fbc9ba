#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "nested_json.h"
#include "platform/json_text.h"
#include "speech/Cw.h"
#include "speech/KeyedCoder.h"
#include "speech/Data.h"
#include "speech/Result.h"
#include "speech/TolvaneInfo.h"
#include "speech/Vad.h"
#include "speech/Ws.h"
#include "speech/iflyResponseData.h"

namespace mc {
namespace {

using nlohmann::json;

TEST(ResultModels, MapperAndConstructorDifferOnMissingAndNullData) {
    json noData = json::parse(R"({"code":5,"sid":"abc"})");
    auto mapped = iflyResponseData::modelWithJSON(noData);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->code(), 5);
    EXPECT_EQ(mapped->sid().value_or(""), "abc");
    EXPECT_FALSE(mapped->data());

    iflyResponseData built(noData);
    ASSERT_TRUE(built.data());
    ASSERT_TRUE(built.data()->result());
    EXPECT_EQ(built.data()->result()->sn(), 0);
    EXPECT_FALSE(built.data()->result()->ws());

    json nullData = json::parse(R"({"data":null})");
    EXPECT_FALSE(iflyResponseData::modelWithJSON(nullData)->data());
    EXPECT_FALSE(iflyResponseData(nullData).data());
    EXPECT_FALSE(iflyResponseData::modelWithJSON(json::array()));
    EXPECT_FALSE(iflyResponseData::modelWithJSON(json("text")));
}

TEST(ResultModels, MapperKeepsWordDictionariesAndConstructorBuildsModels) {
    json reply = json::parse(R"({"data":{"status":1,"audio":7,"result":{"sn":"9","ls":true,"bg":1.9,
        "ws":[{"bg":4,"cw":[{"w":"a"},{"w":"b","sc":0.97}]},{"cw":null},5]}}})");
    auto mapped = iflyResponseData::modelWithJSON(reply);
    ASSERT_TRUE(mapped && mapped->data() && mapped->data()->result());
    const auto& result = *mapped->data()->result();
    EXPECT_EQ(mapped->data()->audio().value_or(""), "7") << "a number for a text becomes its decimal text";
    EXPECT_EQ(result.sn(), 0) << "the mapper puts only numbers into number fields";
    EXPECT_TRUE(result.ls());
    EXPECT_EQ(result.bg(), 1);
    ASSERT_TRUE(result.ws());
    ASSERT_EQ(result.ws()->size(), 3u);
    EXPECT_TRUE(std::holds_alternative<json>(result.ws()->at(0))) << "elements stay dictionaries";

    auto words = result.words();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0]->bg(), 4);
    ASSERT_TRUE(words[0]->cw());
    ASSERT_EQ(words[0]->cw()->size(), 2u);
    EXPECT_EQ(words[0]->cw()->at(1)->w().value_or(""), "b");
    EXPECT_EQ(words[0]->cw()->at(1)->sc(), 0);
    EXPECT_FALSE(words[1]->cw()) << "a null cw gives none";
    EXPECT_FALSE(words[2]->cw()) << "an element that is not an object gives defaults";

    Result built(reply["data"]["result"]);
    EXPECT_EQ(built.sn(), 9) << "the constructor reads a text's integer value";
    ASSERT_TRUE(built.ws());
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Ws>>(built.ws()->at(0)));
}

struct WordCase {
    const char* json;
    bool hasCw;
    size_t cwCount;
    double eg;
};

class WordModels : public testing::TestWithParam<WordCase> {};

TEST_P(WordModels, WsConstructorReadsCandidatesAndPrecision) {
    Ws ws(json::parse(GetParam().json));
    EXPECT_EQ(ws.cw().has_value(), GetParam().hasCw);
    if (ws.cw()) {
        EXPECT_EQ(ws.cw()->size(), GetParam().cwCount);
    }
    EXPECT_EQ(ws.eg(), GetParam().eg);
}

INSTANTIATE_TEST_SUITE_P(ResultModels, WordModels,
                         testing::Values(WordCase{R"({"cw":null})", false, 0, 0.0},
                                         WordCase{R"({"cw":3})", false, 0, 0.0},
                                         WordCase{R"({})", false, 0, 0.0},
                                         WordCase{R"({"cw":[]})", true, 0, 0.0},
                                         WordCase{R"({"cw":[{"w":"x"}],"eg":0.1})", true, 1, 0.10000000149011612},
                                         WordCase{R"({"eg":"2.5"})", false, 0, 2.5},
                                         WordCase{R"({"eg":[1]})", false, 0, 0.0}));

TEST(ResultModels, ReplacementPieceFields) {
    Result r(json::parse(R"({"pgs":"rpl","rg":[2,3],"sn":4})"));
    EXPECT_EQ(r.pgs().value_or(""), "rpl");
    EXPECT_EQ(r.rg().value_or(json()), json::parse("[2,3]"));
    EXPECT_EQ(r.sn(), 4);
    EXPECT_FALSE(r.ws());
    Result wrongKinds(json::parse(R"({"pgs":5,"rg":"x","sn":[1],"ls":"yes"})"));
    EXPECT_FALSE(wrongKinds.pgs());
    EXPECT_FALSE(wrongKinds.rg());
    EXPECT_EQ(wrongKinds.sn(), 0);
    EXPECT_TRUE(wrongKinds.ls());
}

TEST(ResultModels, OutOfRangeNumbersSaturate) {
    Result r(json::parse(R"({"sn":1e300,"bg":-1e300,"ed":"99999999999999999999999"})"));
    EXPECT_EQ(r.sn(), INT64_MAX);
    EXPECT_EQ(r.bg(), INT64_MIN);
    EXPECT_EQ(r.ed(), INT64_MAX);
    EXPECT_EQ(Result::modelWithJSON(json::parse(R"({"sn":18446744073709551615})"))->sn(), INT64_MAX);
}

TEST(ResultModels, TolvaneInfoKeysDependOnThePath) {
    json j = json::parse(R"({"Begin":5,"End":9,"errCode":"0","result":"abc"})");
    auto mapped = TolvaneInfo::modelWithJSON(j);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->begin(), 0);
    EXPECT_EQ(mapped->end(), 0);
    EXPECT_EQ(mapped->errCode().value_or(""), "0");
    EXPECT_EQ(mapped->result().value_or(""), "abc");
    TolvaneInfo built(j);
    EXPECT_EQ(built.begin(), 5);
    EXPECT_EQ(built.end(), 9);
    EXPECT_EQ(built.toDictionary().dump(), R"({"Begin":5,"End":9,"errCode":"0","result":"abc"})");
}

TEST(ResultModels, ToDictionaryWritesNumbersAlwaysAndObjectsWhenSet) {
    EXPECT_EQ(Cw().toDictionary().dump(), R"({"sc":0})");
    EXPECT_EQ(Data().toDictionary().dump(), R"({"status":0})");
    json reply = json::parse(R"({"code":1,"data":{"result":{"sn":2,"ws":[{"cw":[{"w":"x","sc":1}]}]}}})");
    EXPECT_EQ(iflyResponseData(reply).toDictionary().dump(),
              R"({"code":1,"data":{"result":{"bg":0,"ed":0,"ls":false,"sn":2,"ws":[{"bg":0,"ed":0,"eg":0.0,)"
              R"("cw":[{"sc":1,"w":"x"}]}]},"status":0}})");
    Vad vad(json::parse(R"({"ws":[{"bg":1}]})"));
    ASSERT_TRUE(vad.ws());
    EXPECT_EQ(vad.ws()->at(0)->bg(), 1);
}

TEST(ResultModels, CopiesAreIndependentOfTheOriginal) {
    iflyResponseData original(json::parse(R"({"data":{"status":1,"result":{"sn":3}}})"));
    auto copy = original.copy();
    copy->data()->setStatus(2);
    copy->data()->result()->setSn(8);
    EXPECT_EQ(original.data()->status(), 1);
    EXPECT_EQ(original.data()->result()->sn(), 3);
}

// --- keyed archives

// Encodes the model, turns the archive into bytes and back, and makes the model again.
template <class Model>
Model throughArchive(const Model& model) {
    KeyedCoder coder;
    model.encodeWithCoder(coder);
    auto read = KeyedCoder::unarchive(coder.archivedData());
    EXPECT_TRUE(read) << coder.archivedData();
    return Model(read ? *read : KeyedCoder());
}

struct ArchiveCase {
    const char* name;
    // Dictionary of the model before and after a trip through an archive.
    std::function<std::pair<std::string, std::string>()> trip;
};

template <class Model>
ArchiveCase archiveCase(const char* name, Model model) {
    return {name, [model] { return std::make_pair(model.toDictionary().dump(), throughArchive(model).toDictionary().dump()); }};
}

const char* const kFullReply = R"({"code":10165,"message":"ok","sid":"iat0001","data":{"status":2,"audio":"AAE=",
    "result":{"sn":4,"ls":true,"bg":-3,"ed":9007199254740993,"pgs":"rpl","rg":[2,3],
    "ws":[{"bg":1,"ed":2,"eg":0.1,"cw":[{"w":"你好","sc":7},{"sc":1}]},{"cw":[]},{"eg":1e300}]}}})";

TEST(ResultModels, EveryModelComesBackFromItsArchive) {
    json reply = json::parse(kFullReply);
    const json& result = reply["data"]["result"];
    std::vector<ArchiveCase> cases = {
        archiveCase("reply", iflyResponseData(reply)),
        archiveCase("mapped reply", *iflyResponseData::modelWithJSON(reply)),
        archiveCase("empty reply", iflyResponseData()),
        archiveCase("data", Data(reply["data"])),
        archiveCase("empty data", Data()),
        archiveCase("result", Result(result)),
        archiveCase("mapped result with odd words", *Result::modelWithJSON(json::parse(
                                                       R"({"sn":1,"rg":[1,{"a":[2]}],"ws":[{"bg":1,"cw":[{"w":"x"}]},5,null,"t"]})"))),
        archiveCase("empty result", Result()),
        archiveCase("word", Ws(result["ws"][0])),
        archiveCase("word without candidates", Ws(result["ws"][2])),
        archiveCase("empty word", Ws()),
        archiveCase("candidate", Cw(result["ws"][0]["cw"][0])),
        archiveCase("empty candidate", Cw()),
        archiveCase("vad", Vad(json::parse(R"({"ws":[{"bg":5,"cw":[{"w":"y"}]},{}]})"))),
        archiveCase("empty vad", Vad()),
        archiveCase("second-service result", TolvaneInfo(json::parse(R"({"Begin":-5,"End":9,"errCode":"0","result":"abc","sid":"s"})"))),
        archiveCase("empty second-service result", TolvaneInfo()),
    };
    for (const auto& c : cases) {
        auto [before, after] = c.trip();
        EXPECT_EQ(after, before) << c.name;
    }
}

TEST(ResultModels, ArchivesKeepNumbersAlwaysAndObjectsOnlyWhenSet) {
    struct Case {
        const char* name;
        std::function<void(KeyedCoder&)> encode;
        std::set<std::string> present;
    };
    const std::set<std::string> allKeys = {"code", "message", "sid", "data", "status", "audio", "result", "bg", "ed",
                                           "ls", "pgs", "rg", "sn", "ws", "eg", "cw", "sc", "w", "Begin", "End",
                                           "errCode", "begin", "end"};
    std::vector<Case> cases = {
        {"reply", [](KeyedCoder& c) { iflyResponseData().encodeWithCoder(c); }, {"code"}},
        {"data", [](KeyedCoder& c) { Data().encodeWithCoder(c); }, {"status"}},
        {"result", [](KeyedCoder& c) { Result().encodeWithCoder(c); }, {"bg", "ed", "ls", "sn"}},
        {"word", [](KeyedCoder& c) { Ws().encodeWithCoder(c); }, {"bg", "ed", "eg"}},
        {"candidate", [](KeyedCoder& c) { Cw().encodeWithCoder(c); }, {"sc"}},
        {"vad", [](KeyedCoder& c) { Vad().encodeWithCoder(c); }, {}},
        {"second-service result", [](KeyedCoder& c) { TolvaneInfo().encodeWithCoder(c); }, {"Begin", "End"}},
        {"reply with data", [](KeyedCoder& c) { iflyResponseData(json::object()).encodeWithCoder(c); }, {"code", "data"}},
        {"word with empty candidates", [](KeyedCoder& c) { Ws(json::parse(R"({"cw":[]})")).encodeWithCoder(c); },
         {"bg", "ed", "eg", "cw"}},
    };
    for (const auto& c : cases) {
        KeyedCoder coder;
        c.encode(coder);
        auto read = KeyedCoder::unarchive(coder.archivedData());
        ASSERT_TRUE(read) << c.name;
        for (const auto& key : allKeys)
            EXPECT_EQ(read->containsValueForKey(key), c.present.count(key) == 1) << c.name << ": " << key;
    }

    // Unset object fields stay unset after the trip; set ones hold models again.
    auto reply = throughArchive(iflyResponseData());
    EXPECT_FALSE(reply.data());
    EXPECT_FALSE(reply.message());
    EXPECT_FALSE(reply.sid());
    auto withData = throughArchive(iflyResponseData(json::object()));
    ASSERT_TRUE(withData.data());
    ASSERT_TRUE(withData.data()->result());
    EXPECT_FALSE(withData.data()->result()->ws());
    EXPECT_FALSE(withData.data()->result()->rg());
    EXPECT_FALSE(withData.data()->audio());
    EXPECT_FALSE(throughArchive(Ws()).cw());
    EXPECT_FALSE(throughArchive(Cw()).w());
    EXPECT_FALSE(throughArchive(Vad()).ws());
    EXPECT_FALSE(throughArchive(TolvaneInfo()).errCode());

    // A word list keeps its kind of element: built words stay models, mapped ones dictionaries.
    auto built = throughArchive(Result(json::parse(R"({"ws":[{"bg":1}]})")));
    ASSERT_TRUE(built.ws());
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Ws>>(built.ws()->at(0)));
    auto mapped = throughArchive(*Result::modelWithJSON(json::parse(R"({"ws":[{"bg":1}]})")));
    ASSERT_TRUE(mapped.ws());
    EXPECT_TRUE(std::holds_alternative<json>(mapped.ws()->at(0)));
    EXPECT_EQ(mapped.words().at(0)->bg(), 1);
}

// An archive nested deeper than outside JSON may be is no archive, like bytes that are not JSON.
TEST(ResultModels, ArchivesNestedBeyondTheDepthLimitAreNoArchives) {
    auto atLimit = KeyedCoder::unarchive(R"({"rg":)" + test::nestedArrays(kJsonDepthLimit - 1) + "}");
    ASSERT_TRUE(atLimit);
    EXPECT_TRUE(atLimit->decodeListForKey("rg"));
    EXPECT_FALSE(KeyedCoder::unarchive(R"({"rg":)" + test::nestedArrays(kJsonDepthLimit) + "}"));
}

TEST(ResultModels, DecodingTakesNumbersByTheirValue) {
    KeyedCoder word;
    word.encodeDouble(0.1, "eg");
    word.encodeObject(std::string("12"), "bg");
    word.encodeDouble(-3.9, "ed");
    word.encodeObject(std::string("x"), "cw");  // not a list: no candidates
    Ws ws(word);
    EXPECT_EQ(ws.eg(), 0.10000000149011612) << "single precision, widened";
    EXPECT_EQ(ws.bg(), 12);
    EXPECT_EQ(ws.ed(), -3);
    EXPECT_FALSE(ws.cw());

    KeyedCoder result;
    result.encodeInteger(2, "ls");
    result.encodeBool(true, "sn");
    result.encodeInteger(5, "pgs");  // not a text
    result.encodeObject(std::string("x"), "rg");  // not a list
    Result r(result);
    EXPECT_TRUE(r.ls());
    EXPECT_EQ(r.sn(), 1);
    EXPECT_FALSE(r.pgs());
    EXPECT_FALSE(r.rg());

    KeyedCoder reply;
    reply.encodeObject(std::string("data"), "data");  // not an encoded object
    reply.encodeObject(json::parse(R"({"status":2})"), "data");
    EXPECT_FALSE(iflyResponseData(reply).data()) << "a dictionary is no encoded model";

    KeyedCoder infinite;
    infinite.encodeDouble(std::numeric_limits<double>::infinity(), "eg");
    auto read = KeyedCoder::unarchive(infinite.archivedData());
    ASSERT_TRUE(read);
    EXPECT_EQ(Ws(*read).eg(), std::numeric_limits<double>::infinity());

    for (const char* bad : {"", "[]", "{", "\"text\"", "{\"a\":1} x"})
        EXPECT_FALSE(KeyedCoder::unarchive(bad)) << bad;
}

}  // namespace
}  // namespace mc

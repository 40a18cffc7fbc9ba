#include <gtest/gtest.h>

#include "speech/Cw.h"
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

}  // namespace
}  // namespace mc

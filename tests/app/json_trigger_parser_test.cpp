#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "app/ISJSObject.h"
#include "app/JsonTriggerParser.h"
#include "fake_platform.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "platform/settings.h"
#include "platform/workspace.h"

namespace mc::test {
namespace {

std::string fixture(const char* name) { return std::string(MC_TEST_DATA_DIR) + "/triggers/" + name; }

TEST(JsonTriggerParser, MatchesInListOrderWithTheFirstMatchingExpressionDeciding) {
    JsonTriggerParser parser(fixture("ordered.json"));
    ASSERT_EQ(parser.jsonArray().size(), 10u) << "every element of the array is kept, usable or not";
    const struct {
        const char* text;
        std::optional<std::string> url;
    } cases[] = {
        // Both the weather and the forecast entries match: the one listed first wins.
        {"明天的天气预报", "https://weather.test/"},
        // Its first expression does not compile and is skipped; the second one finds it.
        {"今天天气怎么样", "https://weather.test/"},
        {"明天见", "https://forecast.test/"},
        // A non-text expression is skipped, the next one is tried.
        {"Hello there", "https://hello.test/"},
        // Case-sensitive unless the expression says otherwise.
        {"hello there", std::nullopt},
        {"Check MAIL now", "https://mail.test/"},
        // The matching entry has no address: none, although a later entry matches too.
        {"我的日程", std::nullopt},
        {"打开日历", "https://calendar.test/"},
        // Anchors apply to the whole text; "\d" is ICU's digit class (full-width digits too).
        {"123", "https://digits.test/"},
        {"１２３", "https://digits.test/"},
        {"1234", std::nullopt},
        {"nothing here", std::nullopt},
        {"", std::nullopt},
        // An entry whose "pattern" is missing or not a list contributes nothing.
        {"a text, not a list", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parser.isRegexData(c.text), c.url);
    }
}

TEST(JsonTriggerParser, UnreadableListsLeaveItEmpty) {
    for (const char* name : {"missing.json", "truncated.json", "object.json"}) {
        SCOPED_TRACE(name);
        JsonTriggerParser parser(fixture(name));
        EXPECT_TRUE(parser.jsonArray().empty());
        EXPECT_EQ(parser.isRegexData("天气"), std::nullopt);
    }
}

// A list nested deeper than outside JSON may be leaves the list empty, like a file that is not
// JSON; the same list one level less deep is read.
TEST(JsonTriggerParser, ListsNestedBeyondTheDepthLimitLeaveItEmpty) {
    const std::string path = testing::TempDir() + "mc-trigger-list-depth.json";
    for (int depth : {kJsonDepthLimit, kJsonDepthLimit - 1}) {
        SCOPED_TRACE(depth);
        const bool read = depth < kJsonDepthLimit;
        std::ofstream(path, std::ios::trunc) << R"([{"pattern":["天气"],"url":"https://weather.test/"},)"
                                             << nestedArrays(depth) << "]";
        JsonTriggerParser parser(path);
        EXPECT_EQ(parser.jsonArray().size(), read ? 2u : 0u);
        EXPECT_EQ(parser.isRegexData("天气"), read ? std::optional<std::string>("https://weather.test/") : std::nullopt);
    }
    std::remove(path.c_str());
}

TEST(JsonTriggerParser, RereadingReplacesTheList) {
    JsonTriggerParser parser(fixture("ordered.json"));
    parser.setDataFromJsonFile();
    EXPECT_EQ(parser.jsonArray().size(), 10u);
}

TEST(JsonTriggerParser, ShippedListLoadsOnceAndEveryExpressionCompiles) {
    FakePlatform fp;
    fp.install();
    JsonTriggerParser& parser = JsonTriggerParser::shareInfo();
    EXPECT_EQ(&parser, &JsonTriggerParser::shareInfo());
    ASSERT_FALSE(parser.jsonArray().empty());
    for (const auto& entry : parser.jsonArray()) {
        ASSERT_TRUE(entry.contains("url")) << entry.dump();
        EXPECT_TRUE(isWebUrl(entry["url"].get<std::string>())) << entry.dump();
        for (const auto& pattern : entry["pattern"]) {
            // A shipped expression that does not compile would be skipped without a word.
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(pattern.get<std::string>()), 0, parseError, status));
            EXPECT_TRUE(U_SUCCESS(status)) << pattern.dump() << ": " << u_errorName(status);
        }
    }
    EXPECT_EQ(parser.isRegexData("帮我打开今天的天气"), "https://weather.example.com/today");
    EXPECT_EQ(parser.isRegexData("Open browser"), "https://www.example.com/");
    EXPECT_EQ(parser.isRegexData("打开浏览器吧"), std::nullopt);
}

class RecordingController final : public ISJSObject::ContentController {
public:
    std::map<std::string, std::shared_ptr<ISJSObject::MessageHandler>> handlers;
    void addScriptMessageHandler(std::shared_ptr<ISJSObject::MessageHandler> handler,
                                 const std::string& name) override {
        handlers[name] = std::move(handler);
    }
    void removeScriptMessageHandler(const std::string& name) override { handlers.erase(name); }
};

class NullHandler final : public ISJSObject::MessageHandler {
public:
    void didReceiveScriptMessage(const ISJSObject::Message&) override {}
};

TEST(ISJSObject, RegistersAndRemovesUnderTheAlertName) {
    FakePlatform fp;
    fp.install();
    RecordingController controller;
    ISJSObject::registHandlerWith(controller, std::make_shared<NullHandler>());
    ASSERT_EQ(controller.handlers.size(), 1u);
    EXPECT_TRUE(controller.handlers.count("onJsAlert"));
    ISJSObject::removeHandlerWith(controller);
    EXPECT_TRUE(controller.handlers.empty());

    ISJSObject& object = ISJSObject::shareISJsObject();
    EXPECT_EQ(&object, &ISJSObject::shareISJsObject());
    object.onJsAlert("anything");
    EXPECT_EQ(fp.loop.runPending(), 1);
    EXPECT_EQ(object.webView(), nullptr);
}

}  // namespace
}  // namespace mc::test

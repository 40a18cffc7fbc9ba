#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "nested_json.h"
#include "platform/json_text.h"

namespace mc {
namespace {

using test::nestedArrays;

// `depth` objects inside each other: {"a":{"a":...1...}}.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    text.append(static_cast<size_t>(depth), '}');
    return text;
}

struct DepthCase {
    const char* name;
    std::string text;
    bool accepted;
};

// Nesting counts arrays and objects alike, and only outside strings; a text deeper than the
// limit is refused like one that is not JSON, by both parsing functions.
TEST(JsonText, TextsNestedBeyondTheLimitAreRefusedLikeTextsThatAreNotJson) {
    const int limit = kJsonDepthLimit;
    const std::string brackets(100000, '[');
    const DepthCase cases[] = {
        {"arrays at the limit", nestedArrays(limit), true},
        {"arrays beyond the limit", nestedArrays(limit + 1), false},
        {"objects at the limit", nestedObjects(limit), true},
        {"objects beyond the limit", nestedObjects(limit + 1), false},
        {"mixed at the limit", nestedArrays(limit / 2, nestedObjects(limit - limit / 2)), true},
        {"mixed beyond the limit", nestedArrays(limit / 2, nestedObjects(limit - limit / 2 + 1)), false},
        {"stack-breaking depth", nestedArrays(test::kStackBreakingDepth), false},
        // Brackets inside strings are text.
        {"brackets in a string", R"(["a)" + brackets + R"(", {"k)" + brackets + R"(": 1}])", true},
        {"brackets after an escaped quotation mark", R"(["\")" + brackets + R"("])", true},
        // An escaped backslash does not escape the quotation mark after it: the string ends there.
        {"brackets after an escaped backslash", R"(["\\",)" + nestedArrays(limit - 1) + "]", true},
        {"too deep after an escaped backslash", R"(["\\",)" + nestedArrays(limit) + "]", false},
        // Closed levels are no longer counted.
        {"many levels one after another", "[" + [] {
             std::string s;
             for (int i = 0; i < 10000; ++i) s += nestedArrays(3) + ",";
             return s;
         }() + "1]", true},
        {"not JSON", "{not json", false},
        {"brackets that never close", brackets, false},
        {"empty", "", false},
        {"a scalar", "\"text\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json plain = parseJson(c.text);
        const nlohmann::ordered_json ordered = parseOrderedJson(c.text);
        EXPECT_EQ(!plain.is_discarded(), c.accepted);
        EXPECT_EQ(!ordered.is_discarded(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(plain, nlohmann::json::parse(c.text));
            EXPECT_EQ(ordered, nlohmann::ordered_json::parse(c.text));
        }
    }
}

TEST(JsonText, OrderedParsingKeepsTheKeysInTheirOrder) {
    EXPECT_EQ(parseOrderedJson(R"({"z":1,"a":{"y":2,"b":3}})").dump(), R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_EQ(parseJson(R"({"z":1,"a":{"y":2,"b":3}})").dump(), R"({"a":{"b":3,"y":2},"z":1})");
}

}  // namespace
}  // namespace mc

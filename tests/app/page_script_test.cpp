/*
 * Checks how the page functions turn text and JSON into script literals, integers and stored text.
 * Literals are tested by round trip: each sample is encoded, parsed back as JSON and compared,
 * then scanned byte by byte for anything that could end the literal early. The remaining tests
 * compare fixed inputs with exact outputs, and the tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <climits>

#include "app/PageScript.h"
#include "nested_json.h"
#include "platform/json_text.h"

namespace mc {
namespace {

using nlohmann::ordered_json;

struct LiteralCase {
    const char* name;
    // A std::string rather than a char pointer, so that the "nul" sample keeps all 3 bytes of a,
    // NUL, b.
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LiteralCase.
void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class PageLiteral : public testing::TestWithParam<LiteralCase> {};

// Whatever the text holds, the literal is one script string: it decodes to the same text and
// holds no raw character that ends a line (or a literal) in a script engine.
TEST_P(PageLiteral, DecodesToTheSameTextAndCannotEndTheLiteral) {
    const std::string& text = GetParam().text;
    const std::string lit = page::literal(text);
    ASSERT_GE(lit.size(), 2u);
    EXPECT_EQ(lit.front(), '"');
    EXPECT_EQ(lit.back(), '"');
    // With exceptions off, bad JSON gives a discarded value, which fails the is_string check below
    // and prints the literal.
    auto decoded = nlohmann::json::parse(lit, nullptr, false);
    ASSERT_TRUE(decoded.is_string()) << lit;
    EXPECT_EQ(decoded.get<std::string>(), text);
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and fail the
    // comparison.
    for (unsigned char c : lit) EXPECT_GE(c, 0x20) << "raw control character in " << lit;
    EXPECT_EQ(lit.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(lit.find("\xE2\x80\xA9"), std::string::npos);
    // Every double quote inside is escaped.
    for (size_t i = 1; i + 1 < lit.size(); ++i)
        if (lit[i] == '"') {
            // Backslashes pair up from the left, so only an odd run escapes the quote: one before
            // it does, while two are an escaped backslash followed by a bare quote.
            size_t backslashes = 0;
            for (size_t j = i; j > 0 && lit[j - 1] == '\\'; --j) ++backslashes;
            EXPECT_EQ(backslashes % 2, 1u) << lit;
        }
}

// The last argument supplies test name suffixes, which must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, PageLiteral,
    testing::Values(LiteralCase{"plain", "mac_null"}, LiteralCase{"singleQuote", "it's');alert(1);//"},
                    LiteralCase{"doubleQuote", "say \"hi\""}, LiteralCase{"backslash", "C:\\temp\\"},
                    LiteralCase{"trailingBackslash", "end\\"}, LiteralCase{"lineBreaks", "a\nb\r\nc\td"},
                    LiteralCase{"lineSeparators", "x\xE2\x80\xA8y\xE2\x80\xA9z"},
                    LiteralCase{"nul", std::string("a\0b", 3)}, LiteralCase{"chinese", "语音打字@@@##"},
                    LiteralCase{"scriptTag", "</script><script>x()</script>"}, LiteralCase{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageLiteralEscapes, LineSeparatorsAndQuotesAreWrittenAsEscapes) {
    // The input is split before "b" because a hex escape would otherwise swallow it as another
    // digit.
    EXPECT_EQ(page::literal("a\xE2\x80\xA8" "b"), "\"a\\u2028b\"");
    EXPECT_EQ(page::literal("q\"\\\n"), "\"q\\\"\\\\\\n\"");
}

TEST(PageLiteralEscapes, IllFormedUtf8IsReplacedNotThrown) {
    // Neither byte can occur in UTF-8, and each becomes its own U+FFFD, so two are expected.
    const std::string lit = page::literal("ab\xFF\xFE" "c");
    auto decoded = nlohmann::json::parse(lit);
    EXPECT_EQ(decoded.get<std::string>(), "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

TEST(PageJson, KeepsKeyOrderAndWritesNonAsciiAsIs) {
    ordered_json o;
    o["z"] = 1;
    o["a"] = "语音";
    o["m"]["k"] = "v\xE2\x80\xA8";
    EXPECT_EQ(page::compactJson(o), "{\"z\":1,\"a\":\"语音\",\"m\":{\"k\":\"v\xE2\x80\xA8\"}}");
    // Differs from the compact form only in U+2028, which is escaped here and raw there.
    EXPECT_EQ(page::scriptJson(o), "{\"z\":1,\"a\":\"语音\",\"m\":{\"k\":\"v\\u2028\"}}");
}

TEST(PageIntegers, TextRule) {
    // Leading blanks and a sign are accepted, reading stops at the first non-digit, and
    // out-of-range values clamp: 2147483648, one past the maximum, gives INT32_MAX.
    const std::pair<const char*, int32_t> cases[] = {
        {"1200", 1200},  {"  42abc", 42},         {"-7", -7},           {"+9", 9},
        {"abc", 0},      {"", 0},                 {"12.9", 12},         {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN}, {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN}, {"- 5", 0},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(page::integerOfText(text), expected) << text;
}

TEST(PageIntegers, JsonRule) {
    // Fractions truncate toward zero, so -4.9 gives -4, and strings yield their leading number.
    // The largest unsigned 64-bit value must clamp, not wrap to -1.
    const std::pair<const char*, int32_t> cases[] = {
        {"4", 4},          {"4.9", 4},      {"-4.9", -4},        {"\"4\"", 4},         {"\"5 apples\"", 5},
        {"true", 0},       {"null", 0},     {"[1]", 0},          {"1e20", INT32_MAX},  {"-1e20", INT32_MIN},
        {"18446744073709551615", INT32_MAX},
    };
    for (auto [text, expected] : cases) {
        auto value = ordered_json::parse(text);
        EXPECT_EQ(page::integerOfJson(&value), expected) << text;
    }
    EXPECT_EQ(page::integerOfJson(nullptr), 0);
}

TEST(PageStoredText, JsonStringsAreDecodedOtherTextsKept) {
    // Named so that it outlives the table, which keeps only its c_str pointers. One level past the
    // depth limit, the text must come back unchanged.
    const std::string nestedBeyondDepthLimit = test::nestedArrays(kJsonDepthLimit + 1, "\"x\"");
    const std::pair<const char*, const char*> cases[] = {
        {nestedBeyondDepthLimit.c_str(), nestedBeyondDepthLimit.c_str()},
        {"\"1200\"", "1200"},
        {"1200", "1200"},
        {"abc", "abc"},
        {"\"say \\\"hi\\\"\"", "say \"hi\""},  // quotes inside a stored string survive
        {"a\"b", "a\"b"},                      // a stray quote is data, not removed
        {"\"unterminated", "\"unterminated"},
        {"{\"k\":1}", "{\"k\":1}"},
        {"\"\"", ""},
    };
    for (auto [raw, expected] : cases) EXPECT_EQ(page::storedText(raw), expected) << raw;
}

}  // namespace
}  // namespace mc

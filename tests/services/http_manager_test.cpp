/*
 * Drives HttpManager against a fake HTTP client, a fake platform with its event loop, and a clock
 * that can be fixed. A request made by a test is recorded in http.calls and stays open; the test
 * inspects it there, then answers, fails or starts it by its index, and the handlers of an Outcome
 * count what comes back. How a reply is read and how credentials are taken from it are tested
 * without any request, as tables of cases fed straight to readReply and credentialsFromReply.
 * Deadlines run on fp.loop, which a test advances by hand, while time stamps follow
 * TimeOperateTools, so the two clocks are set separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/DataOperateTools.h"
#include "fake_http_client.h"
#include "fake_log.h"
#include "fake_platform.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "services/HttpManager.h"
#include "services/TimeOperateTools.h"

namespace mc::test {
namespace {

using nlohmann::json;

// Counts handler calls instead of setting flags, so a handler called twice shows up as 2. Both
// handlers capture this: an Outcome must stay where it is, and alive, for as long as its request
// can still be answered.
struct Outcome {
    int successes = 0;
    int failures = 0;
    // Empty both before a success and after a success whose reply held no JSON, so it tells
    // something only together with successes.
    std::optional<json> object;
    std::optional<HttpError> error;
    HttpSuccess success() {
        return [this](const HttpOperation&, const std::optional<json>& reply) {
            ++successes;
            object = reply;
        };
    }
    HttpFailure failure() {
        return [this](const HttpOperation&, const HttpError& e) {
            ++failures;
            error = e;
        };
    }
};

class HttpManagerTest : public testing::Test {
protected:
    // The root URL ends in a slash and the tests pass relative paths without a leading one, so the
    // two join directly. The app id comes back in the appId header and inside the sign, which is
    // why tests repeat it literally.
    HttpManagerTest() {
        fp.settings.set("backend_root_url", "https://backend.test/api/");
        fp.settings.set("backend_app_id", "0a1b2c3d");
        fp.platform.http = &http;
        fp.install();
    }
    // The fixed time is set through a static call and would outlast the fixture, so it is cleared
    // here for tests that that fix no clock of their own.
    ~HttpManagerTest() override { TimeOperateTools::setFixedTime(std::nullopt); }
    FakePlatform fp;
    // Declared after fp, so it is destroyed first; the constructor body runs once both exist,
    // which makes the pointer it stores in the platform point at a live client.
    FakeHttpClient http;
};

TEST_F(HttpManagerTest, SignedPostCarriesCompactJsonBodyAndConsistentSignHeaders) {
    Outcome out;
    HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}}, out.success(),
                             out.failure());
    ASSERT_EQ(http.calls.size(), 1u);
    const HttpRequest& r = http.calls[0].request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://backend.test/api/appapi/system/getAppConfig");
    EXPECT_EQ(r.contentType.value_or(""), "application/json");
    EXPECT_EQ(FakeHttpClient::body(r), R"({"name":"voiceDictation"})");
    // The clock is not fixed in this test, so the value cannot be known beforehand; the checks
    // below rest on the stamp the request itself carries.
    const std::string ts = FakeHttpClient::header(r, "timeStamp");
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
    EXPECT_EQ(FakeHttpClient::header(r, "appId"), "0a1b2c3d");
    // The sign is the Base64 of stamp, app id, stamp. Decoding it and comparing with the header's
    // own stamp proves that both were made from one reading of the clock, even if a second passes
    // during the test.
    EXPECT_EQ(DataOperateTools::base64decode(FakeHttpClient::header(r, "sign")).value_or(""), ts + "0a1b2c3d" + ts);
    // The fake client holds the call until the test replies, so a handler that ran by now was
    // called from inside postSignUrl.
    EXPECT_EQ(out.successes + out.failures, 0) << "nothing is reported before the reply";
    EXPECT_TRUE(r.idempotent) << "the credential request could not reuse an idle connection";
}

// Only the signed request, which fetches and changes nothing, may go over an idle connection and
// be sent again; a plain POST or an upload never is (it might change something twice).
TEST_F(HttpManagerTest, OnlyTheSignedFetchIsMarkedSafeToRepeat) {
    Outcome out;
    HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}}, out.success(),
                             out.failure());
    HttpManager::postUrl("a", json{{"k", 1}}, out.success(), out.failure());
    // The overload with a list of images sends a multipart upload, the third kind of request to
    // compare.
    HttpManager::postUrl("form", json{{"a", "1"}}, std::vector<Bytes>{Bytes{9}}, out.success(), out.failure());
    ASSERT_EQ(http.calls.size(), 3u);
    EXPECT_EQ((std::vector<bool>{http.calls[0].request.idempotent, http.calls[1].request.idempotent,
                                 http.calls[2].request.idempotent}),
              (std::vector<bool>{true, false, false}));
}

// The signed request reads the clock: two requests within one second carry the same timeStamp
// and sign, a request in the next second carries new ones.
TEST_F(HttpManagerTest, SameSecondGivesSameSignAndTheNextSecondANewOne) {
    // The stamp is rounded to the nearest second (604.7 becomes 605 in a later test), so these
    // fractions stay below one half: 593.1 and 593.4 both give ...593, and 594.2 gives ...594.
    const struct {
        double clock;
        const char* timeStamp;
    } requests[] = {{1781558593.1, "1781558593"}, {1781558593.4, "1781558593"}, {1781558594.2, "1781558594"}};
    std::vector<std::pair<std::string, std::string>> sent;  // (timeStamp, sign)
    for (const auto& r : requests) {
        TimeOperateTools::setFixedTime(r.clock);
        // Goes out of scope at the end of each round while its request is still open. That works
        // because this test never answers: a reply added after the loop would call handlers of a
        // dead object.
        Outcome out;
        HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}}, out.success(),
                                 out.failure());
        ASSERT_FALSE(http.calls.empty());
        const HttpRequest& request = http.calls.back().request;
        // The strings are copied out because the next request may move the elements of http.calls,
        // which would leave the reference above dangling.
        sent.emplace_back(FakeHttpClient::header(request, "timeStamp"), FakeHttpClient::header(request, "sign"));
        EXPECT_EQ(sent.back().first, r.timeStamp) << "clock " << r.clock;
        EXPECT_EQ(sent.back().second, DataOperateTools::base64encode(std::string(r.timeStamp) + "0a1b2c3d" + r.timeStamp));
    }
    ASSERT_EQ(sent.size(), 3u);
    // Compares stamp and sign together, since each element is a pair.
    EXPECT_EQ(sent[0], sent[1]) << "same second";
    EXPECT_NE(sent[1].first, sent[2].first) << "next second";
    EXPECT_NE(sent[1].second, sent[2].second) << "next second";
}

// One row of the reply table. The field expect decides which of the last two are read: object for
// Object, kind for Fails, neither for Nothing.
struct ReplyCase {
    // Becomes part of the test's name, so googletest needs it unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    int status;
    const char* contentType;
    std::string body;
    enum { Object, Nothing, Fails } expect;
    // Must be set in a Fails row, because the test dereferences it without looking.
    std::optional<HttpError::Kind> kind;
    // Stays nullptr in the other rows; it is parsed as JSON in the Object branch alone.
    const char* object;  // expected JSON when Object
};

class ReplyRules : public testing::TestWithParam<ReplyCase> {};

// Replies nested to the deepest level outside JSON may have, and one level deeper.
const std::string kReplyAtDepthLimit = R"({"a":)" + nestedArrays(kJsonDepthLimit - 1) + "}";
// The object around the arrays is a level itself: kJsonDepthLimit - 1 arrays inside it just reach
// the limit, and kJsonDepthLimit arrays pass it by one. Both strings live as long as the program,
// so a table row may keep a c_str() pointer into them.
const std::string kReplyBeyondDepthLimit = R"({"a":)" + nestedArrays(kJsonDepthLimit) + "}";

// A reply has three possible results, and the test tells them apart by which of object and error
// is set: object alone, error alone, or neither, which means the reply arrived properly but held
// nothing to read.
TEST_P(ReplyRules, ReplyIsReadAsSpecified) {
    const ReplyCase& c = GetParam();
    HttpReply reply = HttpManager::readReply(HttpResponse{c.status, c.contentType, {c.body.begin(), c.body.end()}});
    switch (c.expect) {
    case ReplyCase::Object:
        // ASSERT, not EXPECT, because the comparison below dereferences the object. The comparison
        // is between parsed values, so key order and spacing play no part.
        ASSERT_FALSE(reply.error) << reply.error->message;
        ASSERT_TRUE(reply.object);
        EXPECT_EQ(*reply.object, json::parse(c.object));
        break;
    case ReplyCase::Nothing:
        EXPECT_FALSE(reply.error);
        EXPECT_FALSE(reply.object);
        break;
    case ReplyCase::Fails:
        ASSERT_TRUE(reply.error);
        EXPECT_FALSE(reply.object);
        EXPECT_EQ(reply.error->kind, *c.kind);
        break;
    }
}

// The rows also fix the order of the checks. The type comes before the status: 500 with
// application/xml fails as ContentType. A missing type counts only when there is a body, so an
// empty 302 fails as Status and an empty 204 is Nothing. Control and format characters are dropped
// before parsing, hence "x\ny\tz\r" reads as "xyz" and a body of line breaks alone is Nothing, not
// a Parse failure. Bytes that are not UTF-8 also end as Nothing, and a bare string fails as Parse
// since the top level must be an object or array.
INSTANTIATE_TEST_SUITE_P(
    HttpManager, ReplyRules,
    testing::Values(
        ReplyCase{"json", 200, "application/json", R"({"a":1})", ReplyCase::Object, {}, R"({"a":1})"},
        ReplyCase{"html", 200, "text/html", R"({"a":1})", ReplyCase::Object, {}, R"({"a":1})"},
        ReplyCase{"plainWithCharset", 201, "text/plain; charset=utf-8", R"([1,2])", ReplyCase::Object, {}, "[1,2]"},
        ReplyCase{"textJsonUpperCase", 200, "Text/JSON", R"({"a":null})", ReplyCase::Object, {}, R"({"a":null})"},
        ReplyCase{"controlsInsideStrings", 200, "application/json", "{\"a\":\"x\ny\tz\r\"}\n", ReplyCase::Object, {},
                  R"({"a":"xyz"})"},
        ReplyCase{"formatCharacters", 200, "application/json", "\xEF\xBB\xBF{\"a\":\"b\xE2\x80\x8B" "c\"}",
                  ReplyCase::Object, {}, R"({"a":"bc"})"},
        ReplyCase{"c1Control", 200, "application/json", "{\"a\":\"b\xC2\x85\"}", ReplyCase::Object, {}, R"({"a":"b"})"},
        ReplyCase{"latin1Charset", 200, "application/json; charset=\"ISO-8859-1\"", "{\"a\":\"\xE9\"}",
                  ReplyCase::Object, {}, "{\"a\":\"\xC3\xA9\"}"},
        ReplyCase{"unknownCharsetIsUtf8", 200, "application/json; charset=x-nothing", "{\"a\":\"\xC3\xA9\"}",
                  ReplyCase::Object, {}, "{\"a\":\"\xC3\xA9\"}"},
        ReplyCase{"oneBlank", 200, "application/json", " ", ReplyCase::Nothing, {}, nullptr},
        ReplyCase{"controlsOnly", 200, "application/json", "\n\t\r\n", ReplyCase::Nothing, {}, nullptr},
        ReplyCase{"empty", 200, "application/json", "", ReplyCase::Nothing, {}, nullptr},
        ReplyCase{"emptyWithoutType", 204, "", "", ReplyCase::Nothing, {}, nullptr},
        ReplyCase{"badUtf8", 200, "application/json", "{\"a\":\"\xFF\"}", ReplyCase::Nothing, {}, nullptr},
        ReplyCase{"status500", 500, "application/json", R"({"a":1})", ReplyCase::Fails, HttpError::Kind::Status, nullptr},
        ReplyCase{"status302Empty", 302, "", "", ReplyCase::Fails, HttpError::Kind::Status, nullptr},
        ReplyCase{"imageType", 200, "image/png", "PNG", ReplyCase::Fails, HttpError::Kind::ContentType, nullptr},
        ReplyCase{"noTypeWithBody", 200, "", R"({"a":1})", ReplyCase::Fails, HttpError::Kind::ContentType, nullptr},
        ReplyCase{"typeBeforeStatus", 500, "application/xml", "<a/>", ReplyCase::Fails, HttpError::Kind::ContentType,
                  nullptr},
        ReplyCase{"scalarTopLevel", 200, "application/json", "\"text\"", ReplyCase::Fails, HttpError::Kind::Parse,
                  nullptr},
        ReplyCase{"notJson", 200, "text/html", "<html></html>", ReplyCase::Fails, HttpError::Kind::Parse, nullptr},
        ReplyCase{"nestedAtTheDepthLimit", 200, "application/json", kReplyAtDepthLimit, ReplyCase::Object, {},
                  kReplyAtDepthLimit.c_str()},
        ReplyCase{"nestedBeyondTheDepthLimit", 200, "application/json", kReplyBeyondDepthLimit, ReplyCase::Fails,
                  HttpError::Kind::Parse, nullptr}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Builds the inner text of a reply: a lead of 32 characters, which the reader skips whatever it
// holds, then the Base64 of the configuration. With a lead of 31 the skip takes the first Base64
// character too, and no credentials come out.
std::string configText(const json& config, const std::string& lead = std::string(32, 'x')) {
    return lead + DataOperateTools::base64encode(config.dump());
}

// The credentials with one more entry nested `depth` arrays deep: the decoded text is depth + 2
// levels deep.
std::string deepConfigText(int depth) {
    // The two levels added to the arrays are the outer object and the one under value, so a depth
    // of kJsonDepthLimit - 2 lands exactly on the limit and one more goes past it.
    return std::string(32, 'x') +
           DataOperateTools::base64encode(R"({"value":{"appId":"a1","apiSecret":"s1","apiKey":"k1","more":)" +
                                          nestedArrays(depth) + "}}");
}

// Each innermost list is a pair that begins with a string, which is what makes nlohmann's
// initialiser lists build objects here and not arrays.
json goodConfig() { return json{{"value", {{"appId", "a1"}, {"apiSecret", "s1"}, {"apiKey", "k1"}}}}; }

struct CredentialCase {
    const char* name;
    // std::nullopt stands for a reply that held no JSON, the Nothing result of readReply.
    std::optional<json> reply;
    bool yields;
};

class CredentialReading : public testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialReading, CredentialsOnlyFromAWellFormedReply) {
    auto credentials = HttpManager::credentialsFromReply(GetParam().reply);
    // Stops the test on a mismatch; after it, has_value() and yields agree, and the fields are
    // compared only in rows that yield credentials.
    ASSERT_EQ(credentials.has_value(), GetParam().yields);
    if (credentials) {
        EXPECT_EQ(credentials->appId, "a1");
        EXPECT_EQ(credentials->apiSecret, "s1");
        EXPECT_EQ(credentials->apiKey, "k1");
    }
    // A reply without credentials says which part of it could not be read, in words of its own
    // (the speech client's log line; the cases there check each reason's text).
    std::string why;
    // The second call passes the optional reason argument; asking for a reason must not change the
    // result.
    EXPECT_EQ(HttpManager::credentialsFromReply(GetParam().reply, &why).has_value(), GetParam().yields);
    if (GetParam().yields) {
        EXPECT_EQ(why, "");
    } else {
        // rfind with position 0 can match at the very start only, so this is a prefix test.
        EXPECT_TRUE(why.rfind("the reply ", 0) == 0 || why.rfind("its ", 0) == 0) << why;
        // The reason ends up in a log, so it may quote none of what the reply held: not the app
        // id, the secret or the key, and not the lead made of x.
        for (const char* held : {"a1", "s1", "k1", "xxxx"}) EXPECT_EQ(why.find(held), std::string::npos) << why;
    }
}

// Takes the code as json, so that a row can pass a number, a text or a boolean and keep its type
// in the reply.
json withData(json code, std::string data) { return json{{"code", std::move(code)}, {"data", {{"data", std::move(data)}}}}; }

// A code counts when it is a number or numeric text other than zero: 200, "1" and -3 pass, while
// 0, "0", 0.5 and -0.9 are turned down, and so is true. The inner text must be longer than the
// lead: 31 characters are too few, and exactly 32 leave no configuration. What follows must pass
// each step in turn, from Base64 without line breaks through UTF-8 and JSON to a value object
// whose three entries are all texts. Each failing row from there on breaks one of these steps and
// leaves the rest intact.
INSTANTIATE_TEST_SUITE_P(
    HttpManager, CredentialReading,
    testing::Values(
        CredentialCase{"good", withData(200, configText(goodConfig())), true},
        CredentialCase{"codeAsText", withData("1", configText(goodConfig())), true},
        CredentialCase{"negativeCode", withData(-3, configText(goodConfig())), true},
        CredentialCase{"leadIsNotRead", withData(1, configText(goodConfig(), std::string(32, '=') )), true},
        // Numbers beyond 64 bits saturate (never zero), as the result models read them.
        CredentialCase{"codeFloatBeyond64Bits", withData(1e19, configText(goodConfig())), true},
        CredentialCase{"codeFloatBelow64Bits", withData(-1e19, configText(goodConfig())), true},
        CredentialCase{"codeFloatHuge", withData(1e300, configText(goodConfig())), true},
        CredentialCase{"codeUnsignedMax", withData(json(UINT64_MAX), configText(goodConfig())), true},
        CredentialCase{"codeTextBeyond64Bits", withData("99999999999999999999999", configText(goodConfig())), true},
        CredentialCase{"codeZero", withData(0, configText(goodConfig())), false},
        CredentialCase{"codeNegativeFraction", withData(-0.9, configText(goodConfig())), false},
        CredentialCase{"codeZeroText", withData("0", configText(goodConfig())), false},
        CredentialCase{"codeFraction", withData(0.5, configText(goodConfig())), false},
        CredentialCase{"codeBoolean", withData(true, configText(goodConfig())), false},
        CredentialCase{"codeMissing", json{{"data", {{"data", configText(goodConfig())}}}}, false},
        CredentialCase{"dataNotObject", json{{"code", 1}, {"data", "x"}}, false},
        CredentialCase{"innerNotText", json{{"code", 1}, {"data", {{"data", 5}}}}, false},
        CredentialCase{"innerOf31", withData(1, std::string(31, 'x')), false},
        CredentialCase{"innerOf32Only", withData(1, std::string(32, 'x')), false},
        CredentialCase{"shortLead", withData(1, configText(goodConfig(), std::string(31, 'x'))), false},
        CredentialCase{"notBase64", withData(1, std::string(32, 'x') + "%%%%"), false},
        CredentialCase{"base64WithLineBreak",
                       withData(1, std::string(32, 'x') + DataOperateTools::base64encode(goodConfig().dump()).insert(8, "\n")),
                       false},
        CredentialCase{"notUtf8", withData(1, std::string(32, 'x') + DataOperateTools::base64encodeBytes(
                                                                      reinterpret_cast<const uint8_t*>("\xFF\xFE{}"), 4)),
                       false},
        CredentialCase{"notJson", withData(1, std::string(32, 'x') + DataOperateTools::base64encode("value")), false},
        CredentialCase{"valueMissing", withData(1, configText(json{{"other", 1}})), false},
        CredentialCase{"keyNotText",
                       withData(1, configText(json{{"value", {{"appId", "a1"}, {"apiSecret", "s1"}, {"apiKey", 7}}}})),
                       false},
        CredentialCase{"secretMissing", withData(1, configText(json{{"value", {{"appId", "a1"}, {"apiKey", "k1"}}}})),
                       false},
        CredentialCase{"configNestedAtTheDepthLimit", withData(1, deepConfigText(kJsonDepthLimit - 2)), true},
        CredentialCase{"configNestedBeyondTheDepthLimit", withData(1, deepConfigText(kJsonDepthLimit - 1)), false},
        CredentialCase{"replyIsArray", json::array({1, 2}), false},
        CredentialCase{"noReply", std::nullopt, false}),
    [](const testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

// Three requests are open at the same time, each with an Outcome of its own, so a reply delivered
// to the wrong request would show in the counts.
TEST_F(HttpManagerTest, EachRequestCallsExactlyOneHandlerAfterItsReply) {
    Outcome ok, bad, transport;
    HttpManager::postUrl("a", json{{"k", 1}}, ok.success(), ok.failure());
    HttpManager::postUrl("b", json{{"k", 1}}, bad.success(), bad.failure());
    HttpManager::getUrl("c", json::object(), transport.success(), transport.failure());
    ASSERT_EQ(http.calls.size(), 3u);
    // Replies arrive out of order; each completes its own request.
    http.fail(2, HttpError{HttpError::Kind::Tls, 0, "bad certificate"});
    // The body is valid JSON, yet the status alone makes this a failure.
    http.reply(1, 500, "application/json", R"({"code":0})");
    http.reply(0, 200, "text/plain", R"({"ok":true})");
    EXPECT_EQ(ok.successes, 1);
    EXPECT_EQ(ok.failures, 0);
    // The reply came as text/plain and still reaches the handler as parsed JSON.
    EXPECT_EQ(ok.object, json({{"ok", true}}));
    EXPECT_EQ(bad.successes, 0);
    EXPECT_EQ(bad.failures, 1);
    EXPECT_EQ(bad.error->kind, HttpError::Kind::Status);
    EXPECT_EQ(transport.failures, 1);
    EXPECT_EQ(transport.error->kind, HttpError::Kind::Tls);
}

TEST_F(HttpManagerTest, WithoutClientTheFailureComesLaterOnTheLoop) {
    // The platform is installed again so that the missing client takes effect.
    fp.platform.http = nullptr;
    fp.install();
    Outcome out;
    HttpManager::postSignUrl("p", json::object(), out.success(), out.failure());
    // The caller is still inside its own call at this point, so a failure reported now would reach
    // it before it had the returned handle. The report waits for the loop's next turn.
    EXPECT_EQ(out.failures, 0);
    fp.loop.runPending();
    EXPECT_EQ(out.failures, 1);
    EXPECT_EQ(out.successes, 0);
}

TEST(HttpManagerQuery, FormEncodingSortsNestsAndEscapes) {
    json params = {{"z", "a b&c=d"}, {"a", 1}, {"n", {{"y", true}, {"x", nullptr}}}, {"l", {"1", 2}}};
    // Keys come out sorted: a, l, n, z. Array items repeat the name with [] and keep their order,
    // so ["1",2] gives l[]=1 and l[]=2, with the brackets escaped as %5B and %5D. Within n, x is
    // null and stands without an equals sign, and y, being true, is written as 1. A space becomes
    // %20, not a plus sign.
    EXPECT_EQ(HttpManager::queryString(params), "a=1&l%5B%5D=1&l%5B%5D=2&n%5Bx%5D&n%5By%5D=1&z=a%20b%26c%3Dd");
    EXPECT_EQ(HttpManager::queryString(json::object()), "");
}

TEST_F(HttpManagerTest, GetOperationsPutParametersInTheQuery) {
    Outcome out;
    HttpManager::getUrl("list", json{{"q", "x y"}}, out.success(), out.failure());
    // This URL is used as it stands, without the back end root. It already has a query, so the
    // parameters are joined on with & where the first request needs a question mark.
    HttpManager::getNoHostUrl("https://other.test/p?k=1", json{{"q", "2"}}, out.success(), out.failure());
    ASSERT_EQ(http.calls.size(), 2u);
    EXPECT_EQ(http.calls[0].request.method, "GET");
    EXPECT_EQ(http.calls[0].request.url, "https://backend.test/api/list?q=x%20y");
    EXPECT_EQ(http.calls[1].request.url, "https://other.test/p?k=1&q=2");
}

TEST_F(HttpManagerTest, WeatherRequestCarriesGatewayKeysFromSettings) {
    // Set after the fixture has installed the platform, so the request must read the keys when it
    // is made.
    fp.settings.set("weather_app_code", "code-from-settings");
    fp.settings.set("weather_app_key", "12345678");
    Outcome out;
    HttpManager::getWeatherUrl("https://weather.test/q", json{{"city", "x"}}, out.success(), out.failure());
    ASSERT_EQ(http.calls.size(), 1u);
    EXPECT_EQ(FakeHttpClient::header(http.calls[0].request, "Authorization"), "APPCODE code-from-settings");
    EXPECT_EQ(FakeHttpClient::header(http.calls[0].request, "X-Ca-Key"), "12345678");
    EXPECT_EQ(http.calls[0].request.url, "https://weather.test/q?city=x");
}

TEST_F(HttpManagerTest, MultipartFormatBuildsPartsInOrder) {
    // A writable array, because mkstemp replaces the six X characters in place. The file has to
    // exist by the time the format is read, and the descriptor is not needed for that.
    char path[] = "/tmp/mc_http_partXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Outcome out;
    HttpFormat format = {{"b.png", Bytes{1, 2, 3}},
                         {"note", std::string("text adds nothing")},
                         {"file", std::string(path)},
                         {"link", HttpUrlValue{"https://x.test/"}}};
    HttpManager::postUrl("https://upload.test/u", format, out.success(), out.failure());
    HttpManager::postUrl("form", json{{"a", "1"}, {"b", 2}}, std::vector<Bytes>{Bytes{9}}, out.success(), out.failure());
    ASSERT_EQ(http.calls.size(), 2u);
    const auto& parts = *http.calls[0].request.multipart;
    // Of the four entries two become parts, the bytes and the path of an existing file; the plain
    // text and the URL add none. The remaining parts keep the order of the format.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "b.png");
    EXPECT_EQ(parts[0].fileName.value_or(""), "b.png");
    // The type follows from the ending of the entry's name: b.png gives image/png, and the name
    // file, which has no ending, gives application/octet-stream. The name is also sent as the file
    // name, so the path on disk appears in neither.
    EXPECT_EQ(parts[0].contentType, "image/png");
    EXPECT_EQ(parts[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].fileName.value_or(""), "file");
    EXPECT_EQ(parts[1].contentType, "application/octet-stream");
    // A file entry is handed over as a path for the client to read, whereas the bytes entry above
    // carries its data in the part.
    EXPECT_EQ(parts[1].filePath.value_or(""), path);
    const auto& fields = *http.calls[1].request.multipart;
    ASSERT_EQ(fields.size(), 2u) << "images add no part";
    EXPECT_EQ(fields[1].name, "b");
    EXPECT_EQ(std::string(fields[1].data.begin(), fields[1].data.end()), "2");
    // Without a file name the part is an ordinary form field; the number 2 went into it as text.
    EXPECT_FALSE(fields[1].fileName);
    ::unlink(path);
}

TEST_F(HttpManagerTest, DownloadReportsProgressAndFailsOnBadStatusOnly) {
    Outcome good, bad;
    std::vector<float> fractions;
    HttpManager::downloadFileWithOption(json{{"id", 7}}, "https://files.test/get", "/tmp/x.bin", good.success(),
                                        good.failure(), [&](float f) { fractions.push_back(f); });
    // An empty progress function is allowed. This download takes none and goes on to fail.
    HttpManager::downloadFileWithOption(json::object(), "https://files.test/get", "/tmp/y.bin", bad.success(),
                                        bad.failure(), {});
    ASSERT_EQ(http.calls.size(), 2u);
    const HttpRequest& r = http.calls[0].request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.downloadPath.value_or(""), "/tmp/x.bin");
    EXPECT_EQ(r.contentType.value_or(""), "application/x-www-form-urlencoded");
    EXPECT_EQ(FakeHttpClient::body(r), "id=7");
    http.calls[0].progress(25, 100);
    // A total of -1 means that the length is not known. The fraction is then reported as 0, where
    // a plain division would have given -50.
    http.calls[0].progress(50, -1);
    EXPECT_EQ(fractions, (std::vector<float>{0.25f, 0.0f}));
    http.reply(0, 200, "application/octet-stream", "");  // any content type is accepted
    http.reply(1, 404, "text/html", "");
    EXPECT_EQ(good.successes, 1);
    // A finished download hands its handler the target path as a JSON string, since the content
    // went to the file.
    EXPECT_EQ(good.object, json("/tmp/x.bin"));
    EXPECT_EQ(bad.successes, 0);
    EXPECT_EQ(bad.failures, 1);
}


// ---- deadline, cancel and fresh time stamps of the signed request ----

// A back end that holds the request (accepts and never answers, or answers a byte a second)
// ends it at the deadline: one failure, Timeout, the HTTP client told to stop, one warning; a
// reply that comes later reaches no handler.
TEST_F(HttpManagerTest, SignedRequestFailsAtItsDeadlineAndHearsNothingLater) {
    CapturingLog log;
    Outcome out;
    // Unlike the calls above, this one keeps the returned handle, through which a caller can
    // cancel the request.
    auto handle = HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
                                           out.success(), out.failure());
    ASSERT_TRUE(handle);
    ASSERT_EQ(http.calls.size(), 1u);
    // Stops one hundredth of a second short of the deadline; the next advance of 0.01 reaches it.
    // Together the two steps pin the moment down from both sides.
    fp.loop.advance(HttpManager::kSignedRequestDeadline - 0.01);
    EXPECT_EQ(out.successes + out.failures, 0) << "failed before its deadline";
    EXPECT_FALSE(http.cancelled(0));
    fp.loop.advance(0.01);
    EXPECT_EQ(out.failures, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, HttpError::Kind::Timeout);
    EXPECT_TRUE(http.cancelled(0)) << "the held request still holds its connection";
    http.reply(0, 200, "application/json", R"({"code":1})");
    // Gives anything still scheduled time to run, so that a second failure or a late success would
    // be counted below.
    fp.loop.advance(30);
    EXPECT_EQ(out.successes, 0);
    EXPECT_EQ(out.failures, 1);
    EXPECT_EQ(log.warnings("appapi/system/getAppConfig"), 1u);
    EXPECT_EQ(log.warnings("timed out"), 1u);
    // Each text was found in one warning and the log has one line in all, so the path and the
    // reason stand on the same line.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(fp.loop.activeTimers(), 0u);
}

// A request cancelled by its caller (the session that asked ended) calls neither handler, now,
// at its deadline or when its reply comes, and leaves no line: nothing failed.
TEST_F(HttpManagerTest, CancelledSignedRequestCallsNoHandler) {
    CapturingLog log;
    struct Case {
        // Names what happens to the request after it was cancelled. The last case does nothing
        // itself and leaves the deadline to the advance in the loop below.
        const char* name;
        std::function<void(FakeHttpClient&)> then;
    } cases[] = {
        {"reply", [](FakeHttpClient& h) { h.reply(h.calls.size() - 1, 200, "application/json", R"({"code":1})"); }},
        {"failure", [](FakeHttpClient& h) { h.fail(h.calls.size() - 1, {HttpError::Kind::Transport, 0, "reset"}); }},
        {"deadline", [](FakeHttpClient&) {}},
    };
    // The client and the log are shared by all rounds. Calls pile up in http.calls, which is why
    // each case addresses the newest one by calls.size() - 1.
    for (const auto& c : cases) {
        Outcome out;
        auto handle = HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}},
                                               out.success(), out.failure());
        // Lets the request run for a second first, so the cancel meets a deadline timer that is
        // already counting.
        fp.loop.advance(1.0);
        handle->cancel();
        EXPECT_TRUE(http.cancelled(http.calls.size() - 1)) << c.name;
        c.then(http);
        fp.loop.advance(HttpManager::kSignedRequestDeadline + 1);
        EXPECT_EQ(out.successes + out.failures, 0) << c.name;
        handle->cancel();  // twice: nothing more
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fp.loop.activeTimers(), 0u);
}

// A request that waited before it went out (behind others to the same host) carries the time it
// went out, and a sign over that time, not the time it was made.
TEST_F(HttpManagerTest, TimeStampAndSignAreTakenWhenTheRequestGoesOut) {
    TimeOperateTools::setFixedTime(1781558593.2);
    Outcome out;
    HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}}, out.success(),
                             out.failure());
    ASSERT_EQ(http.calls.size(), 1u);
    // The request is stamped as soon as it is made, so the later stamp has to replace this one.
    EXPECT_EQ(FakeHttpClient::header(http.calls[0].request, "timeStamp"), "1781558593");
    TimeOperateTools::setFixedTime(1781558604.7);  // 11.5 s later it goes out
    // Stands for the moment the client really sends the request; the stamp and the sign are taken
    // anew here.
    http.start(0);
    const HttpRequest& r = http.calls[0].request;
    // 604.7 rounds up to 605. The sign below must enclose this same new stamp, or the two headers
    // would contradict each other.
    EXPECT_EQ(FakeHttpClient::header(r, "timeStamp"), "1781558605");
    EXPECT_EQ(DataOperateTools::base64decode(FakeHttpClient::header(r, "sign")).value_or(""),
              "1781558605" "0a1b2c3d" "1781558605");
    EXPECT_EQ(FakeHttpClient::header(r, "appId"), "0a1b2c3d");
    // The headers are a list and could hold a name twice, so this makes sure the new stamp took
    // the place of the old one.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const HttpHeader& h) { return h.name == "timeStamp"; }),
              1);
}

// A failed credential request leaves one warning naming the path and its HTTP status or
// transport error, and nothing of its header fields, its body or its reply.
TEST_F(HttpManagerTest, FailedSignedRequestLeavesOneWarningWithItsReason) {
    // With the clock fixed, the stamp and the sign are known beforehand and can be searched for in
    // the log line.
    TimeOperateTools::setFixedTime(1781558593.2);
    const std::string sign = HttpManager::signFor("1781558593", "0a1b2c3d");
    const struct {
        const char* name;
        std::function<void(FakeHttpClient&)> outcome;
        const char* reason;
    } cases[] = {
        {"status 500", [](FakeHttpClient& h) { h.reply(h.calls.size() - 1, 500, "application/json", R"({"secret":"s3"})"); },
         "HTTP status 500"},
        {"refused", [](FakeHttpClient& h) { h.fail(h.calls.size() - 1, {HttpError::Kind::Transport, 0, "Connection refused"}); },
         "transport error: Connection refused"},
        {"tls", [](FakeHttpClient& h) { h.fail(h.calls.size() - 1, {HttpError::Kind::Tls, 0, "Unacceptable TLS certificate"}); },
         "TLS error: Unacceptable TLS certificate"},
    };
    for (const auto& c : cases) {
        // A new log for each case, so that exactly one line belongs to each failure.
        CapturingLog log;
        Outcome out;
        HttpManager::postSignUrl("appapi/system/getAppConfig", json{{"name", "voiceDictation"}}, out.success(),
                                 out.failure());
        c.outcome(http);
        EXPECT_EQ(out.failures, 1) << c.name;
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        const auto [level, line] = log.lines()[0];
        EXPECT_EQ(level, log::Level::Warning) << c.name;
        EXPECT_NE(line.find("POST https://backend.test/api/appapi/system/getAppConfig"), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        // In order: the stamp, the app id and the sign from the headers, the value from the
        // request body, and the value from the body of the 500 reply.
        for (const char* secret : {"1781558593", "0a1b2c3d", sign.c_str(), "voiceDictation", "s3"})
            EXPECT_EQ(line.find(secret), std::string::npos) << "the line gives away " << secret << ": " << line;
    }
}

}  // namespace
}  // namespace mc::test

/*
 * Exercises the bridge that turns native calls into scripts for the web application's page and
 * applies values read from its local storage to the device record. Tests run on the web
 * application fixture: a call on the shared JsParser ends up as an evaluation recorded by the fake
 * page, whose exact text is then checked. For reads, the test plays the page and answers the
 * recorded evaluation, after which the record behind info() and the device calls in op are
 * examined. Evaluations pile up within a test, so indexes into scripts() follow call order unless
 * forgetEvaluations() is used.
 */
#include <regex>

#include "fake_log.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "web_app_fixture.h"

namespace mc::test {
namespace {

using JsParserTest = WebAppTest;

// Pins the literal script for six calls. Numbers go in bare, as in MenuJump(3), while text becomes
// a double-quoted literal. The page function names are case-sensitive: echoMeetingRecordingStatus
// must call EchoMeetingRecordingStatus, with a capital E.
TEST_F(JsParserTest, PageFunctionScripts) {
    JsParser& bridge = JsParser::shareInfo();
    bridge.MenuJump(3);
    bridge.aiWordChanged("mac_null");
    bridge.echoMeetingRecordingStatus("1");
    bridge.nativeWriteLogToWeb("x");
    bridge.setJsMode("dpi", "800");
    bridge.getJsMode("accent");
    EXPECT_EQ(page().scripts(), (std::vector<std::string>{
                                    "MenuJump(3)",
                                    "aiWordChanged(\"mac_null\")",
                                    "EchoMeetingRecordingStatus(\"1\")",
                                    "console.log(\"【原生传入】x\");",
                                    "window.localStorage.setItem(\"dpi\",\"800\");",
                                    "window.localStorage.getItem(\"accent\");",
                                }));
}

// Text arguments reach the page function exactly as given, whatever they hold.
TEST_F(JsParserTest, TextArgumentsArriveUnchanged) {
    // These hold the characters that could end or break a JavaScript string literal: both quotes,
    // a trailing backslash, line breaks, U+2028 and text shaped like a closing call. The U+2028
    // entry is split in two literals because a hex escape takes as many hex digits as follow, so
    // "\xA8ar" would swallow the "a".
    const std::string texts[] = {"it's", "say \"hi\"", "back\\slash\\", "two\nlines\r\n", "sep\xE2\x80\xA8" "ar",
                                 "'); alert(1); ('", "语音"};
    for (const std::string& text : texts) {
        // Clears the scripts of the previous text, so that indexes 0 and 1 below belong to this
        // one.
        page().forgetEvaluations();
        JsParser::shareInfo().aiWordChanged(text);
        JsParser::shareInfo().echoMeetingRecordingStatus(text);
        ASSERT_EQ(page().evaluations.size(), 2u);
        EXPECT_EQ(callArgument(page().scripts()[0], "aiWordChanged"), text);
        EXPECT_EQ(callArgument(page().scripts()[1], "EchoMeetingRecordingStatus"), text);
        // A raw line break inside a quoted literal is a JavaScript syntax error, so it has to
        // arrive as an escape.
        EXPECT_EQ(page().scripts()[0].find('\n'), std::string::npos);
    }
}

// The first request finds no source language, so "cn" and "en" are sent and also stored in the
// record.
TEST_F(JsParserTest, TranslateRequestDefaultsLanguagesOnceAndKeepsAnEmptySource) {
    JsParser::shareInfo().sendTranslateRequest("你好 \"x\"");
    ASSERT_EQ(page().evaluations.size(), 1u);
    EXPECT_EQ(page().scripts()[0], "sendTranslateRequest(\"你好 \\\"x\\\"\",\"cn\",\"en\",\"12345\")");
    EXPECT_EQ(info()->languageFrom(), "cn");
    EXPECT_EQ(info()->languageTo(), "en");

    // An empty source counts as set, and a set source turns the defaulting off for both languages:
    // the unset target goes out as "" instead of "en".
    info()->setLanguageFrom(std::string());
    info()->setLanguageTo(std::nullopt);
    JsParser::shareInfo().sendTranslateRequest("t");
    EXPECT_EQ(page().scripts()[1], "sendTranslateRequest(\"t\",\"\",\"\",\"12345\")");
    EXPECT_EQ(info()->languageFrom(), "");
}

// A meeting frame goes to the page as JSON text that the page's JSON.parse turns into the
// argument, so that every key of the frame ("__proto__" and "constructor" too) is a key of the
// argument; a frame that is not JSON produces no call.
TEST_F(JsParserTest, MeetingFramesGoAsJsonTextForThePageToParseAndBrokenOnesAreDropped) {
    JsParser& bridge = JsParser::shareInfo();
    bridge.echoMeetingResult("{\"b\": 1, \"a\": \"x\xE2\x80\xA8y\"}");
    bridge.echoMeetingResult(R"({"action":"result", "__proto__":{"polluted":1}, "constructor":"c", "after":1})");
    bridge.echoMeetingResult("[1, 2]");
    bridge.echoMeetingResult("{not json");
    bridge.echoMeetingResult("");
    // Starts with a valid JSON number, so this checks that the whole text has to parse, not just
    // its beginning.
    bridge.echoMeetingResult("1); alert(2");
    // Six frames went in and three scripts came out; the last three frames left no trace on the
    // page.
    EXPECT_EQ(page().scripts(),
              (std::vector<std::string>{
                  R"js(EchoMeetingResult(JSON.parse("{\"b\":1,\"a\":\"x\u2028y\"}")))js",
                  R"js(EchoMeetingResult(JSON.parse("{\"action\":\"result\",\"__proto__\":{\"polluted\":1},\"constructor\":\"c\",\"after\":1}")))js",
                  R"js(EchoMeetingResult(JSON.parse("[1,2]")))js"}));
}

// A meeting result that cannot be read leaves one warning a meeting, with its length and
// nothing of what was said; the next meeting tells it again.
TEST_F(JsParserTest, AMeetingResultThatCannotBeReadLeavesOneWarningAMeeting) {
    CapturingLog log;
    JsParser& bridge = JsParser::shareInfo();
    // Three ways to be unreadable: cut off in the middle of a string, empty, and one level too
    // deep. The first is 22 bytes long, which is the length looked for in the warning below.
    const std::string broken[] = {"{\"text\": \"secret words", "", nestedArrays(kJsonDepthLimit + 1)};
    bridge.echoMeetingRecordingStatus("1");
    for (const std::string& frame : broken) bridge.echoMeetingResult(frame);
    bridge.echoMeetingResult(R"({"text":"fine"})");
    // Three unreadable frames share one warning, and it is the first frame that gets reported,
    // hence the 22 bytes.
    ASSERT_EQ(log.warnings("meeting result"), 1u);
    EXPECT_EQ(log.warnings("(22 bytes)"), 1u);
    for (const auto& [level, line] : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // Status "2" followed by "1" begins another meeting, which allows one more warning; the empty
    // frame then raises the total from 1 to 2.
    bridge.echoMeetingRecordingStatus("2");
    bridge.echoMeetingRecordingStatus("1");
    bridge.echoMeetingResult(broken[1]);
    EXPECT_EQ(log.warnings("meeting result"), 2u);
}

// A frame nested deeper than outside JSON may be produces no call, like one that is not JSON; a
// frame at the limit reaches the page whole.
TEST_F(JsParserTest, MeetingFramesNestedBeyondTheDepthLimitAreDroppedLikeBrokenOnes) {
    JsParser& bridge = JsParser::shareInfo();
    bridge.echoMeetingResult(nestedArrays(kJsonDepthLimit + 1));
    // The object counts as a level too: arrays at the limit inside one object make limit + 1
    // levels, so this frame is dropped although its arrays alone would pass.
    bridge.echoMeetingResult(R"({"a":)" + nestedArrays(kJsonDepthLimit) + "}");
    EXPECT_TRUE(page().scripts().empty());
    bridge.echoMeetingResult(nestedArrays(kJsonDepthLimit));
    EXPECT_EQ(page().scripts(),
              std::vector<std::string>{"EchoMeetingResult(JSON.parse(\"" + nestedArrays(kJsonDepthLimit) + "\"))"});
}

// A frame of a stack-breaking depth produces no call; writing it back for the page would
// overflow the stack.
using JsParserDeathTest = JsParserTest;
// EXPECT_EXIT runs the statement in a child process, so a stack overflow would kill only the child
// and show up as a failed expectation. The child reports through its exit code, 0 when no script
// was produced. GoogleTest runs suites whose names end in DeathTest first, which is what the alias
// above is for.
TEST_F(JsParserDeathTest, AStackBreakingMeetingFrameProducesNoCallInsteadOfACrash) {
    const std::string frame = nestedArrays(kStackBreakingDepth);
    EXPECT_EXIT(
        {
            JsParser::shareInfo().echoMeetingResult(frame);
            std::_Exit(page().scripts().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// One combination of the two links and the status fields expected for it.
struct StatusCase {
    bool ble, usb;
    // The status carries this as the number 0 or 1, not as a JSON boolean.
    int connected;
    const char* type;
};

// Either link is enough for connected = 1. Bluetooth wins when both are up, and with neither the
// type still reads "usb", so type means something only together with connected.
TEST_F(JsParserTest, StatusJsonForEveryLinkState) {
    const StatusCase cases[] = {{false, false, 0, "usb"}, {true, false, 1, "ble"}, {false, true, 1, "usb"},
                                {true, true, 1, "ble"}};
    for (const auto& c : cases) {
        info()->setDeviceBleState(c.ble);
        info()->setHidState(c.usb);
        auto status = nlohmann::json::parse(JsParser::statusJson());
        EXPECT_EQ(status["connected"], c.connected) << c.ble << c.usb;
        EXPECT_EQ(status["type"], c.type) << c.ble << c.usb;
    }
}

// Compares the status as text, because parsing it would hide a change in key order.
TEST_F(JsParserTest, StatusJsonKeysInOrderAndSentAsOneText) {
    // The quote in the serial checks escaping: it appears as \" in the JSON and is escaped once
    // more when that JSON becomes a script argument.
    info()->setSn("SN\"1");
    info()->setDpi(2400);
    info()->setMkey("enter");
    info()->setCbcNumber(87);
    info()->setHidState(true);
    // The version is taken from the output itself, so the test does not need changing with a new
    // version; only an empty one fails.
    const std::string version = nlohmann::json::parse(JsParser::statusJson())["software_version"];
    EXPECT_FALSE(version.empty());
    // The function names are joined by "@@@##", with none after the last. The key here is "mKey",
    // unlike the local-storage key "mkey".
    const std::string expected =
        "{\"firmware_version\":\"2.1.2\",\"function\":\"语音打字@@@##语音翻译@@@##语音转写@@@##智能写作@@@##"
        "智能PPT@@@##文本生成图片@@@##OCR识图@@@##语音搜索@@@##按键宏定义\",\"need_to_update\":0,"
        "\"sn\":\"SN\\\"1\",\"software_version\":\"" + version + "\",\"update_url\":\"https://update.test/\","
        "\"dpi\":2400,\"mKey\":\"enter\",\"battery\":87,\"connected\":1,\"type\":\"usb\"}";
    EXPECT_EQ(JsParser::statusJson(), expected);

    JsParser::shareInfo().sendHardwareStatus();
    ASSERT_EQ(page().evaluations.size(), 1u);
    // The page function receives one string holding the JSON, not an object; undoing the script
    // quoting must give back the same bytes.
    EXPECT_EQ(callArgument(page().scripts()[0], "sendUpdateInfo"), expected);
}

// An unset serial becomes "" and the key stays present, rather than being null or left out.
TEST_F(JsParserTest, StatusJsonWithoutSerialCarriesAnEmptyText) {
    auto status = nlohmann::json::parse(JsParser::statusJson());
    EXPECT_EQ(status["sn"], "");
}

// The identifier is "KVSN" plus 13 digits. It is made on the first request, saved to the keychain
// and sent in that same request.
TEST_F(JsParserTest, RequestIdentifierIsMadeOnceStoredAndReused) {
    JsParser::shareInfo().sendTlUrl("https://x.test/a?b='c'");
    ASSERT_EQ(page().evaluations.size(), 1u);
    const std::string script = page().scripts()[0];
    // rfind with position 0 is a prefix test; the expected script begins with a space.
    ASSERT_EQ(script.rfind(" brindlex(", 0), 0u) << script;
    // Parsed with ordered_json so that dump() below keeps the keys in the order they were sent.
    auto action = nlohmann::ordered_json::parse(callArgument(script, "brindlex").get<std::string>());
    const std::string id = action["request_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("KVSN[0-9]{13}"))) << id;
    EXPECT_EQ(keychain.stored, id);
    EXPECT_EQ(keychain.saves, 1);
    EXPECT_EQ(action.dump(), "{\"action\":\"OpenTlUrl\",\"payload\":{\"url\":\"https://x.test/a?b='c'\"},\"request_id\":\"" +
                                 id + "\",\"timestamp\":\"1234\",\"type\":\"push\",\"version\":\"1.0\"}");

    // The second request finds the stored identifier, so the id matches and the save count stays
    // at 1.
    JsParser::shareInfo().sendTlUrl("https://x.test/2");
    auto second = nlohmann::json::parse(callArgument(page().scripts()[1], "brindlex").get<std::string>());
    EXPECT_EQ(second["request_id"], id);
    EXPECT_EQ(keychain.saves, 1);
}

// An empty text in the keychain counts as no identifier; otherwise requests would go out with an
// empty request_id.
TEST_F(JsParserTest, EmptyStoredIdentifierIsReplaced) {
    keychain.stored = "";
    JsParser::shareInfo().sendTlUrl("https://x.test/");
    ASSERT_EQ(keychain.saves, 1);
    EXPECT_EQ(keychain.stored->rfind("KVSN", 0), 0u);
}

// Uses a JsParser of its own, since the shared one already reaches the home view. Without a
// controller a call must stop before its side effects: no identifier is saved and no default
// language is stored.
TEST_F(JsParserTest, WithoutAHomeControllerNothingIsSentOrKept) {
    JsParser lone;
    lone.sendHardwareStatus();
    lone.aiWordChanged("x");
    lone.getJsMode("dpi");
    lone.sendTranslateRequest("x");
    lone.sendTlUrl("https://x.test/");
    lone.reloadWebViewData(1);
    EXPECT_TRUE(page().evaluations.empty());
    EXPECT_EQ(keychain.saves, 0);
    EXPECT_FALSE(info()->languageFrom());
    // Calls made earlier are lost, not queued; only those made after the controller is set reach
    // the page.
    lone.setHomeController(home);
    EXPECT_TRUE(page().evaluations.empty());  // nothing replayed
    lone.MenuJump(1);
    EXPECT_EQ(page().scripts(), std::vector<std::string>{"MenuJump(1)"});
}

// Only a document of the web application's origin hears from the native side: every call and
// read is sent for that origin alone, and none while the view shows another document, loads
// one, or shows an error page.
TEST_F(JsParserTest, OnlyTheApplicationsDocumentGetsCallsAndReads) {
    JsParser& bridge = JsParser::shareInfo();
    auto callEverything = [&] {
        bridge.MenuJump(2);
        bridge.aiWordChanged("mac_null");
        bridge.sendUpdateInfo();
        bridge.sendTranslateRequest("x");
        bridge.echoMeetingResult("{}");
        bridge.sendTlUrl("https://x.test/");
        bridge.getJsMode("dpi");
        home->sendsettings();
    };
    // The look-alike host begins with the application's whole origin, so comparing by prefix would
    // wrongly accept it. An empty origin stands for no committed document.
    const std::pair<const char*, std::string> elsewhere[] = {
        {"another site", "https://evil.test"}, {"a look-alike host", "https://app.test.evil.test"},
        {"a load in progress or an error page", ""}};
    for (const auto& [name, origin] : elsewhere) {
        page().shownOrigin = origin;
        callEverything();
        EXPECT_TRUE(page().evaluations.empty()) << name;
        // A refused call must not leave half its work behind: sendTlUrl makes no identifier and
        // sendTranslateRequest stores no default languages.
        EXPECT_EQ(keychain.saves, 0) << name;
        EXPECT_FALSE(info()->languageFrom()) << name;
    }
    page().shownOrigin = kAppOrigin;
    callEverything();
    // Seven scripts from the single calls plus the nine reads of sendsettings() make 16.
    ASSERT_EQ(page().evaluations.size(), 16u);
    for (const auto& e : page().evaluations) EXPECT_EQ(e.onlyForOrigin, kAppOrigin) << e.script;
}

// Checks that the bridge passes view operations on: type 1 loads the second page and is
// remembered, reloadCurView() reloads in place without a new load, and the mouse views hide and
// show the page.
TEST_F(JsParserTest, ViewOperationsReachTheHomeController) {
    JsParser& bridge = JsParser::shareInfo();
    bridge.reloadWebViewData(1);
    EXPECT_EQ(page().loads.back(), std::string(kAppOrigin) + "/brindlex_zorvik/");
    EXPECT_EQ(home->loadWebType(), 1);
    bridge.reloadCurView();
    EXPECT_EQ(page().reloads, 1);
    bridge.mouseDisconnectView();
    EXPECT_TRUE(page().hidden);
    bridge.mouseConnectView();
    EXPECT_FALSE(page().hidden);
}

// ---- local-storage reads ----

// Answers every waiting local-storage read from `storage` (a missing key reads as null).
void answerStorage(FakeWebView& view, const std::map<std::string, std::string>& storage) {
    // Keys are matched by the complete script, so an entry for "mkey" does not answer a read of
    // "mkeyOpenWebUrl".
    view.answerAll([&](const std::string& script) {
        for (const auto& [key, value] : storage)
            if (script == "window.localStorage.getItem(\"" + key + "\");") return ScriptResult::string(value);
        return ScriptResult::null();
    });
}

// One stored value and its expected effect on the record and the device.
struct StorageCase {
    // Becomes part of the test name, so it has to be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    const char* key;
    std::optional<std::string> stored;  // unset: not stored
    std::function<void(DeviceInfo&)> check;
    // Expected number of writeDPIToDevice calls.
    int dpiWrites;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class JsParserStorage : public WebAppTest, public testing::WithParamInterface<StorageCase> {};

// Each case runs on a fresh fixture, so the untouched fields checked below still hold their
// starting values, such as DPI 1600 and mkey "enter".
TEST_P(JsParserStorage, OneKey) {
    const auto& c = GetParam();
    JsParser::shareInfo().getJsMode(c.key);
    ASSERT_EQ(page().evaluations.size(), 1u);
    if (c.stored) answerStorage(page(), {{c.key, *c.stored}});
    else answerStorage(page(), {});
    c.check(*info());
    EXPECT_EQ(std::count(op.calls.begin(), op.calls.end(), "writeDPIToDevice"), c.dpiWrites);
}

// Values may be stored as a JSON string or as plain text: "\"1200\"" gives 1200 and 800 gives 800.
// Text that is not a number gives 0 and is still written to the device, whereas a missing key
// keeps 1600 and writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, JsParserStorage,
    testing::Values(
        StorageCase{"dpiAsJsonString", "dpi", "\"1200\"", [](DeviceInfo& i) { EXPECT_EQ(i.dpi(), 1200); }, 1},
        StorageCase{"dpiPlain", "dpi", "800", [](DeviceInfo& i) { EXPECT_EQ(i.dpi(), 800); }, 1},
        StorageCase{"dpiNotANumber", "dpi", "abc", [](DeviceInfo& i) { EXPECT_EQ(i.dpi(), 0); }, 1},
        StorageCase{"dpiMissing", "dpi", std::nullopt, [](DeviceInfo& i) { EXPECT_EQ(i.dpi(), 1600); }, 0},
        StorageCase{"mkeyOpenWebUrlIsNotMkey", "mkeyOpenWebUrl", "\"https://w.test/\"",
                    [](DeviceInfo& i) {
                        // The two key names share a prefix, so both fields are checked here and in
                        // the next case to catch one value landing in the other's place.
                        EXPECT_EQ(i.gotoUrl(), "https://w.test/");
                        EXPECT_EQ(i.mkey(), "enter");
                    },
                    0},
        StorageCase{"mkey", "mkey", "\"copy\"",
                    [](DeviceInfo& i) {
                        EXPECT_EQ(i.mkey(), "copy");
                        EXPECT_FALSE(i.gotoUrl());
                    },
                    0},
        StorageCase{"textKeepsInnerQuotes", "inputValue", "\"say \\\"en\\\"\"",
                    [](DeviceInfo& i) { EXPECT_EQ(i.inputLanguage(), "say \"en\""); }, 0},
        StorageCase{"accentMissingKept", "accent", std::nullopt, [](DeviceInfo& i) { EXPECT_FALSE(i.accent()); }, 0},
        StorageCase{"isCut", "isCut", "\"0\"", [](DeviceInfo& i) { EXPECT_EQ(i.icCut(), 0); }, 0},
        StorageCase{"typeValue", "typeValue", "2", [](DeviceInfo& i) { EXPECT_EQ(i.inputModeType(), 2); }, 0},
        StorageCase{"value2WithoutTranslation", "value2", "\"en\"",
                    [](DeviceInfo& i) {
                        // With the input mode type not 2, "value2" sets only the source language;
                        // the input language and the accent stay as they were.
                        EXPECT_EQ(i.languageFrom(), "en");
                        EXPECT_EQ(i.inputLanguage(), "zh_cn");
                        EXPECT_FALSE(i.accent());
                    },
                    0},
        StorageCase{"valueRight", "valueRight", "\"ja\"", [](DeviceInfo& i) { EXPECT_EQ(i.languageTo(), "ja"); }, 0},
        StorageCase{"unknownKey", "other", "\"x\"",
                    [](DeviceInfo& i) {
                        EXPECT_EQ(i.mkey(), "enter");
                        EXPECT_EQ(i.dpi(), 1600);
                    },
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// An error is handled like a missing key: the DPI stays 1600 and the device is not called.
TEST_F(JsParserTest, ErrorResultLeavesTheRecord) {
    JsParser::shareInfo().getJsMode("dpi");
    page().answer(0, ScriptResult::error("page gone"));
    EXPECT_EQ(info()->dpi(), 1600);
    EXPECT_TRUE(op.calls.empty());
}

// The settings read: nine keys in order; "typeValue" is applied before "value2" is looked at,
// whatever order the values come back in.
TEST_F(JsParserTest, SettingsReadAppliesValuesInReadOrder) {
    // Starts nine reads that stay open until the test answers them, which lets it choose the order
    // of arrival.
    home->sendsettings();
    const std::vector<std::string> keys = {"typeValue", "inputValue", "accent", "isCut", "dpi",
                                           "mkey", "mkeyOpenWebUrl", "value2", "valueRight"};
    ASSERT_EQ(page().evaluations.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(page().scripts()[i], "window.localStorage.getItem(\"" + keys[i] + "\");");

    // Values come back last first.
    const std::map<std::string, std::string> storage = {{"typeValue", "\"2\""}, {"value2", "\"en\""},
                                                        {"dpi", "\"1200\""}, {"accent", "\"cantonese\""}};
    // Counts down from 8 to 0; the decrement inside the condition keeps the unsigned index from
    // wrapping below zero.
    for (size_t i = keys.size(); i-- > 0;) {
        auto it = storage.find(keys[i]);
        page().answer(i, it == storage.end() ? ScriptResult::null() : ScriptResult::string(it->second));
        if (i > 0) {
            // "typeValue" is read first but answered last, so the eight values that arrive before
            // it have to wait.
            EXPECT_EQ(info()->inputModeType(), 0) << "applied before an earlier read";
        }
    }
    EXPECT_EQ(info()->inputModeType(), 2);
    EXPECT_EQ(info()->languageFrom(), "en");
    // The input language follows "value2" only because type 2 was applied first. Applied on
    // arrival, "value2" would have met type 0 and left the input language alone.
    EXPECT_EQ(info()->inputLanguage(), "en");
    // "accent" is applied third and sets "cantonese"; "value2" comes eighth and, with "en" under
    // type 2, replaces it with "mandarin".
    EXPECT_EQ(info()->accent(), "mandarin");
    // Waiting and then applying must not repeat the device write: 1200 is written once.
    EXPECT_EQ(op.dpiWritten, std::vector<int32_t>{1200});
}

}  // namespace
}  // namespace mc::test

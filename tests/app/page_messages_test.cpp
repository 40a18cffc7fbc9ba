/*
 * Posts script messages to the web application's page as the page's own script would, and checks
 * what each one changes. Effects show up in the fixture's shared state: calls recorded by `op`,
 * values held by `info()`, the download words of `home`, addresses given to `workspace`, scripts
 * evaluated on the page, and log lines. That state lasts through a test, so loops clear or reset
 * it before each post. The later tests use `openNewWindow` messages to build up a list of extra
 * windows, and follow how the TYPE of a message and the order of the list decide whether a window
 * is focused, closed or added.
 */
#include "app/WebUrlInfo.h"
#include "app/WebViewController.h"
#include "fake_log.h"
#include "nested_json.h"
#include "platform/json_text.h"
#include "web_app_fixture.h"

namespace mc::test {
namespace {

using PageMessages = WebAppTest;

// One sender of a message: whether it is the main frame, the origin it reports, and whether its
// message should get through.
struct SenderCase {
    const char* name;
    bool mainFrame;
    const char* origin;
    bool accepted;
};

// Only the main frame of a page on the web application's origin is listened to.
TEST_F(PageMessages, SenderMustBeTheAppsMainFrame) {
    const SenderCase cases[] = {
        {"appMainFrame", true, "https://app.test", true},
        {"appSubframe", false, "https://app.test", false},
        {"otherOrigin", true, "https://evil.test", false},
        {"lookalikeHost", true, "https://app.test.evil.test", false},
        {"plainHttp", true, "http://app.test", false},
        {"otherPort", true, "https://app.test:8443", false},
        {"noOrigin", true, "", false},
    };
    for (const auto& c : cases) {
        op.calls.clear();
        // The page's own `post` is called here because it takes the frame and the origin as
        // arguments.
        page().post("sendTranslateResult", "hello", c.mainFrame, std::string(c.origin));
        // An accepted `sendTranslateResult` with a text makes exactly one `op` call, so the count
        // alone tells whether the message reached its handler.
        EXPECT_EQ(op.calls.size(), c.accepted ? 1u : 0u) << c.name;
    }
}

// Both bodies would mean something elsewhere: the first is the name of a real message, and
// `{"op_id":1}` starts a meeting when sent as `SendMeetingOperateRequest`. Only the message name
// may choose the handler.
TEST_F(PageMessages, LogAndUnknownNamesDoNothing) {
    post("log", "SendMeetingOperateRequest");
    post("other", "{\"op_id\":1}");
    EXPECT_TRUE(op.calls.empty());
    EXPECT_TRUE(page().evaluations.empty());
    EXPECT_EQ(info()->streamType(), 0);
}

// One operation message with the stream type before and after it. Rows that must do nothing have
// the same value in both.
struct MeetingCase {
    const char* body;
    int32_t streamBefore;
    int32_t streamAfter;
    const char* call;  // nullptr: none
};

TEST_F(PageMessages, MeetingOperations) {
    // An `op_id` given as text is read as its number, so "4" pauses. A fraction is cut off, not
    // rounded: 5.9 acts as 5 and continues the meeting, while 6 does nothing. A missing or
    // non-numeric `op_id`, a top-level array and a body that is not JSON all leave the stream type
    // alone.
    const MeetingCase cases[] = {
        {"{\"op_id\":1}", 0, 1, "startMeeting"},
        {"{\"op_id\":2}", 1, 0, "stopMeeting"},
        {"{\"op_id\":4}", 1, 0, "pauseMeeting"},
        {"{\"op_id\":5}", 0, 1, "continueMeeting"},
        {"{\"op_id\":\"4\"}", 1, 0, "pauseMeeting"},
        {"{\"op_id\":5.9}", 0, 1, "continueMeeting"},
        {"{\"op_id\":3}", 1, 1, nullptr},
        {"{\"op_id\":0}", 1, 1, nullptr},
        {"{\"op_id\":6}", 0, 0, nullptr},
        {"{}", 1, 1, nullptr},
        {"{\"op_id\":\"abc\"}", 1, 1, nullptr},
        {"[1]", 1, 1, nullptr},
        {"op_id=1", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        op.calls.clear();
        // Set for every row, since the row before may have left another value behind.
        info()->setStreamType(c.streamBefore);
        post("SendMeetingOperateRequest", std::string(c.body));
        EXPECT_EQ(info()->streamType(), c.streamAfter) << c.body;
        // Comparing the whole list also catches a second, unwanted call.
        EXPECT_EQ(op.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.body;
    }
    op.calls.clear();
    post("SendMeetingOperateRequest", std::nullopt);  // not a text
    EXPECT_TRUE(op.calls.empty());
}

TEST_F(PageMessages, MeetingSettingsReplaceAllFour) {
    // The last value is the text "1", which is read as the number 1.
    post("sendMeetingSettings",
         std::string("{\"meetingConfig\":{\"meetingAudioLanguage\":\"en\",\"meetingTransLanguage\":\"ja\","
                     "\"meetingIsTrans\":2,\"meetingIsDistinguishRoles\":\"1\"}}"));
    // Taken once and used for all the later checks, so they hold only if the handler updates this
    // same object instead of putting a new one in its place.
    auto config = info()->meetingConfig();
    EXPECT_EQ(config->meetingAudioLanquage(), "en");
    EXPECT_EQ(config->meetingTransLanguage(), "ja");
    EXPECT_EQ(config->meetingIsTrans(), 2);
    EXPECT_EQ(config->meetingIsDistinguishRoles(), 1);

    // Nothing carries over from the message before: the language given as the number 7 and the
    // missing one both become absent, and the missing role setting goes from 1 back to 0.
    post("sendMeetingSettings", std::string("{\"meetingConfig\":{\"meetingIsTrans\":2,\"meetingAudioLanguage\":7}}"));
    EXPECT_FALSE(config->meetingAudioLanquage());
    EXPECT_FALSE(config->meetingTransLanguage());
    EXPECT_EQ(config->meetingIsTrans(), 2);
    EXPECT_EQ(config->meetingIsDistinguishRoles(), 0);

    // A body that does not parse keeps the old settings (still 2), whereas one that parses but has
    // no `meetingConfig` clears them (0).
    post("sendMeetingSettings", std::string("not json"));
    EXPECT_EQ(config->meetingIsTrans(), 2);
    post("sendMeetingSettings", std::string("{}"));
    EXPECT_EQ(config->meetingIsTrans(), 0);
}

TEST_F(PageMessages, TranslateResultClearsTheFlagAndTypesTheText) {
    // The empty text is a valid result: it clears the flag and is passed on like any other. Only a
    // body that is not a text, tried below, leaves the flag set.
    for (std::string text : {std::string("译文 \"q\"\n"), std::string()}) {
        op.calls.clear();
        // Set again on each round, because the handled message clears it.
        info()->setMInputTranslate(true);
        post("sendTranslateResult", text);
        EXPECT_FALSE(info()->mInputTranslate());
        EXPECT_EQ(op.calls, std::vector<std::string>{"pasteboardWord:" + text});
    }
    op.calls.clear();
    info()->setMInputTranslate(true);
    post("sendTranslateResult", std::nullopt);
    EXPECT_TRUE(info()->mInputTranslate());
    EXPECT_TRUE(op.calls.empty());
}

// The value in the message is written first, without waiting for the page. The message also starts
// a read of the page's stored settings, and the answer for `dpi` causes the second write.
TEST_F(PageMessages, SettingsWithResolutionSendItAtOnceAndAgainAfterTheRead) {
    post("sendsettings", std::string("{\"type\":\"dpi\",\"data\":1200}"));
    EXPECT_EQ(op.dpiWritten, std::vector<int32_t>{1200});
    // One read of the settings evaluates nine scripts; the counts further down are multiples of
    // this.
    ASSERT_EQ(page().evaluations.size(), 9u);
    // Only the `dpi` script gets a value. The stored text includes its own quotation marks, and
    // the number 1200 must still come out of it.
    page().answerAll([](const std::string& script) {
        return script == "window.localStorage.getItem(\"dpi\");" ? ScriptResult::string("\"1200\"")
                                                                 : ScriptResult::null();
    });
    EXPECT_EQ(op.dpiWritten, (std::vector<int32_t>{1200, 1200}));

    op.dpiWritten.clear();
    // Drops the nine scripts already counted, so the 18 below belongs to the next two messages
    // alone.
    page().forgetEvaluations();
    post("sendsettings", std::nullopt);
    post("sendsettings", std::string("{\"type\":\"other\",\"data\":800}"));
    EXPECT_TRUE(op.dpiWritten.empty());
    EXPECT_EQ(info()->dpi(), 1200);
    // Two messages of nine scripts each: neither a missing body nor an unknown type prevents the
    // read, though neither writes a resolution.
    EXPECT_EQ(page().evaluations.size(), 18u);
}

TEST_F(PageMessages, ResetClearsCachesAndRereads) {
    // Compared as a difference, so removals made while the fixture was set up do not count.
    const int before = page().cacheRemovals;
    post("sendReset", std::nullopt);
    EXPECT_EQ(page().cacheRemovals, before + 1);
    EXPECT_EQ(page().evaluations.size(), 9u);
}

TEST_F(PageMessages, InitValueSendsTheStatus) {
    post("sendInitValue", std::nullopt);
    ASSERT_EQ(page().evaluations.size(), 1u);
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The script
    // must call `sendUpdateInfo` with a quoted string whose content begins with a brace.
    EXPECT_EQ(page().scripts()[0].rfind("sendUpdateInfo(\"{", 0), 0u);
}

TEST_F(PageMessages, DownloadWords) {
    // Elements that are not texts (3 and null) are skipped, and the words around them keep their
    // order.
    post("sendDownloadSettings", std::string("{\"download\":[\"wordfile\",3,\"pdf\",null]}"));
    EXPECT_EQ(home->downloadNameList(), (std::vector<std::string>{"wordfile", "pdf"}));
    // A body that does not parse keeps the two words, but one without `download` empties the list.
    post("sendDownloadSettings", std::string("{\"download\": [\"x\""));  // does not parse
    EXPECT_EQ(home->downloadNameList().size(), 2u);
    post("sendDownloadSettings", std::string("{}"));
    EXPECT_TRUE(home->downloadNameList().empty());
    // An empty list does not turn downloads off: this address counts as a download request with no
    // words set.
    EXPECT_TRUE(home->isDownloadRequest("https://app.test/a.png"));
}

// A body nested deeper than outside JSON may be changes nothing, like a body that is not JSON;
// the same body one level less deep is read.
TEST_F(PageMessages, BodiesNestedBeyondTheDepthLimitChangeNothing) {
    // In each body the part the handler acts on comes before the nested value, so acting before
    // the whole body has been accepted would show.
    const struct {
        const char* name;
        const char* head;  // the body up to a last value, which is nested to the depth tried
        // Tells whether the body took effect; it must be false after the first post and true after
        // the second.
        std::function<bool()> read;
    } cases[] = {
        {"sendDownloadSettings", R"({"download":["w"],"more":)",
         [&] { return home->downloadNameList() == std::vector<std::string>{"w"}; }},
        {"sendMeetingSettings", R"({"meetingConfig":{"meetingIsTrans":2},"more":)",
         [&] { return info()->meetingConfig()->meetingIsTrans() == 2; }},
        {"SendMeetingOperateRequest", R"({"op_id":1,"more":)", [&] { return op.calls == std::vector<std::string>{"startMeeting"}; }},
        {"sendsettings", R"({"type":"dpi","data":1200,"more":)", [&] { return op.dpiWritten == std::vector<int32_t>{1200}; }},
        {"openNewWindow", R"({"URL":"https://x.test/","more":)", [&] { return info()->webUrlList()->size() == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The too deep body goes first, while the state is untouched; after the accepted one the
        // effect would already be there and prove nothing. The enclosing object adds a level of
        // its own around the arrays.
        post(c.name, c.head + nestedArrays(kJsonDepthLimit) + "}");
        EXPECT_FALSE(c.read());
        post(c.name, c.head + nestedArrays(kJsonDepthLimit - 1) + "}");
        EXPECT_TRUE(c.read());
    }
}

TEST_F(PageMessages, SystemBrowserOpensOnlyWebAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"https://docs.test/a?b=1", true},  {"http://docs.test/", true},     {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},      {"data:text/html,x", false},     {"smb://host/share", false},
        {"", false},                         {"https://", false},              {"https://a.test/x y", false},
    };
    for (auto [url, opened] : cases) {
        workspace.opened.clear();
        post("openUrlBySystemBrowser", std::string(url));
        EXPECT_EQ(workspace.opened.size(), opened ? 1u : 0u) << url;
    }
}

// A message whose body its handler cannot use (the message is dropped, or the part it is about is
// cleared, as before) leaves one line naming the message and why, never the body (it may carry
// addresses with tokens). The same message for the same reason again on the same page adds no
// line; after the next page load it is said again.
TEST_F(PageMessages, AMessageItsHandlerCannotUseLeavesOneLineSayingWhy) {
    const log::Level warning = log::Level::Warning;
    // Every body that is present contains `tok3n`, so looking for that one word in the logged line
    // reveals any part of the body that got into it. No two rows share both name and reason, so a
    // line already given for one row cannot silence the next.
    const struct {
        const char* name;
        std::optional<std::string> body;
        // An unknown `op_id` is logged at Debug; the other rows are warnings.
        log::Level level;
        const char* why;
    } cases[] = {
        {"openNewWindow", std::nullopt, warning, "its body is not a text; it is dropped"},
        {"openNewWindow", "https://x.test/?t=tok3n", warning, "its body is not JSON or is nested too deeply; it is dropped"},
        {"openNewWindow", R"(["https://x.test/?t=tok3n"])", warning, "its body is not a JSON object; it is dropped"},
        {"openNewWindow", R"({"TYPE":"tok3n"})", warning, "its URL is not a text; no window opens"},
        {"openNewWindow", R"({"URL":"file:///tok3n"})", warning, "its URL is not a web address; no window opens"},
        {"openUrlBySystemBrowser", std::nullopt, warning, "its body is not a text; it is dropped"},
        {"openUrlBySystemBrowser", "javascript:tok3n()", warning, "its body is not a web address; nothing is opened"},
        {"sendDownloadSettings", R"({"download": ["tok3n")", warning,
         "its body is not JSON or is nested too deeply; it is dropped"},
        {"sendDownloadSettings", R"({"download":"tok3n"})", warning,
         "its download is not an array; the download words are cleared"},
        {"SendMeetingOperateRequest", std::nullopt, warning, "its body is not a text; it is dropped"},
        {"SendMeetingOperateRequest", "op_id=tok3n", warning, "its body is not JSON or is nested too deeply; it is dropped"},
        {"SendMeetingOperateRequest", R"({"op_id":3,"t":"tok3n"})", log::Level::Debug,
         "its op_id names no operation of this application; it is dropped"},
        {"sendMeetingSettings", "[\"tok3n\"]", warning, "its body is not a JSON object; it is dropped"},
        {"sendMeetingSettings", R"({"meetingConfig":"tok3n"})", warning,
         "its meetingConfig is not an object; the meeting settings are cleared"},
        {"sendTranslateResult", std::nullopt, warning, "its body is not a text; it is dropped"},
        {"sendsettings", "tok3n", warning, "its body is not JSON or is nested too deeply; it is dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body.value_or("(no text)"));
        // Created anew for each row, so the counts below start from zero.
        CapturingLog log;
        post(c.name, c.body);
        post(c.name, c.body);
        // An assertion that stops the test, because the next lines read element 0.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, c.level);
        EXPECT_EQ(log.lines()[0].second, std::string("home view: page message ") + c.name + ": " + c.why);
        EXPECT_EQ(log.lines()[0].second.find("tok3n"), std::string::npos);
        // Ends the silence for this message and reason, so the third post brings the count from 1
        // to 2.
        page().finishLoad();
        post(c.name, c.body);
        EXPECT_EQ(log.lines().size(), 2u) << "a new page load says it again";
    }
}

// What a handler reads as it expects leaves no line, nor does a settings read without a body.
TEST_F(PageMessages, AMessageItsHandlerCanUseLeavesNoLine) {
    CapturingLog log;
    post("openNewWindow", std::string(R"({"URL":"https://x.test/a","TYPE":"dedupe"})"));
    post("openUrlBySystemBrowser", std::string("https://docs.test/a"));
    post("sendDownloadSettings", std::string(R"({"download":["pdf"]})"));
    post("SendMeetingOperateRequest", std::string(R"({"op_id":1})"));
    post("sendMeetingSettings", std::string(R"({"meetingConfig":{"meetingIsTrans":2}})"));
    post("sendTranslateResult", std::string("text"));
    post("sendsettings", std::nullopt);
    post("sendsettings", std::string(R"({"type":"other","data":800})"));
    post("sendReset", std::nullopt);
    post("sendInitValue", std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0].second;
}

// ---- extra windows ----

class ExtraWindows : public WebAppTest {
protected:
    // Without a type the TYPE key is left out altogether, which is not the same as sending an
    // empty one.
    void open(const std::string& url, const std::optional<std::string>& type) {
        nlohmann::json body;
        body["URL"] = url;
        if (type) body["TYPE"] = *type;
        post("openNewWindow", body.dump());
    }
    // Gives the addresses in list order, duplicates included, since both matter to which window a
    // message picks.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& e : *info()->webUrlList()) out.push_back(e->webUrl());
        return out;
    }
    // The cast is unchecked and relies on the fixture's factory making the windows. It reaches
    // listed windows only, so a test must fetch the pointer before a window is unlisted.
    FakeWebWindow* windowOf(size_t i) {
        return static_cast<FakeWebWindow*>(info()->webUrlList()->at(i)->webMouseWindow());
    }
};

TEST_F(ExtraWindows, OpeningMakesAListedShownWindowThatLoadsItsAddress) {
    // Set before opening, because the window takes its words at that moment.
    home->setDownloadNameList({"pdf"});
    open("https://x.test/a", "dedupe");
    ASSERT_EQ(listed(), std::vector<std::string>{"https://x.test/a"});
    FakeWebWindow* w = windowOf(0);
    EXPECT_EQ(info()->webUrlList()->at(0)->webType(), "dedupe");
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->centers, 1);
    EXPECT_EQ(factory.activations, 1);
    EXPECT_EQ(std::pair(w->width, w->height), factory.screen);
    EXPECT_EQ(w->view.loads, std::vector<std::string>{"https://x.test/a"});
    EXPECT_EQ(w->barStylings, 1);
    // The window got a copy of the words; later changes do not reach it.
    home->setDownloadNameList({"zip"});
    EXPECT_TRUE(info()->webUrlList()->at(0)->webViewController()->isDownloadRequest("https://x.test/f.pdf"));
    EXPECT_FALSE(info()->webUrlList()->at(0)->webViewController()->isDownloadRequest("https://x.test/f.zip"));
}

// One window serves all three requests. Its loads go from 1 (opened) to 2 (closed) to 3 (asked for
// again while hidden), while asking for it when it is still shown only makes it the key window and
// loads nothing.
TEST_F(ExtraWindows, DedupeFocusesTheListedWindowAndBringsItBackAfterClosing) {
    open("https://x.test/a", "dedupe");
    FakeWebWindow* w = windowOf(0);
    open("https://x.test/a", "dedupe");
    EXPECT_EQ(factory.windowsCreated, 1);
    EXPECT_EQ(w->keyRequests, 2);

    w->close();  // the user closes it: hidden, current page requested afresh, still listed
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->view.loads.size(), 2u);
    ASSERT_EQ(listed().size(), 1u);
    open("https://x.test/a", "dedupe");
    EXPECT_EQ(factory.windowsCreated, 1);
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->view.loads.back(), "https://x.test/a");
    EXPECT_EQ(w->view.loads.size(), 3u);
    EXPECT_EQ(w->barStylings, 2);
}

TEST_F(ExtraWindows, BlankUnlistsTheOldWindowAndOpensANewOne) {
    open("https://x.test/a", "dedupe");
    // Kept now, since `windowOf(0)` will return the second window after the next message.
    FakeWebWindow* first = windowOf(0);
    open("https://x.test/a", "blank");
    EXPECT_EQ(factory.windowsCreated, 2);
    ASSERT_EQ(listed(), std::vector<std::string>{"https://x.test/a"});
    FakeWebWindow* second = windowOf(0);
    EXPECT_NE(first, second);
    EXPECT_EQ(factory.windows.size(), 2u);  // the first stays open, unlisted
    EXPECT_TRUE(first->visible);
    EXPECT_EQ(home->unlistedWindowCount(), 1u);

    // Both windows show the same address, but only the listed one is found: the second reaches two
    // key requests and the first stays at one.
    open("https://x.test/a", "dedupe");
    EXPECT_EQ(second->keyRequests, 2);
    EXPECT_EQ(first->keyRequests, 1);

    first->close();  // the user closes the unlisted window: it goes
    // The counts below are read once the loop has run its pending work. Unlike a listed window,
    // which is only hidden when closed, this one is gone for good.
    fp.loop.runPending();
    EXPECT_EQ(home->unlistedWindowCount(), 0u);
    EXPECT_EQ(factory.windows, std::vector<FakeWebWindow*>{second});
}

TEST_F(ExtraWindows, SelfClosesTheFirstWindowOfAnotherAddress) {
    open("https://x.test/x", std::nullopt);
    // "self" replaces: the window for x is closed and removed from the list, leaving y alone.
    open("https://x.test/y", "self");
    EXPECT_EQ(listed(), std::vector<std::string>{"https://x.test/y"});
    EXPECT_EQ(factory.windows.size(), 1u);

    // [X, Y] asked for X with "self": X is passed over, Y is closed, a second X opens.
    open("https://x.test/x", std::nullopt);
    EXPECT_EQ(listed(), (std::vector<std::string>{"https://x.test/y", "https://x.test/x"}));
    // A handle to the list the application itself uses, so reordering it here changes what the
    // next message finds.
    auto list = info()->webUrlList();
    std::rotate(list->begin(), list->begin() + 1, list->end());  // now [X, Y]
    open("https://x.test/x", "self");
    EXPECT_EQ(listed(), (std::vector<std::string>{"https://x.test/x", "https://x.test/x"}));
    EXPECT_EQ(factory.windows.size(), 2u);
}

TEST_F(ExtraWindows, NoTypeAlwaysOpensAndSameAddressesCoexist) {
    open("https://x.test/a", std::nullopt);
    open("https://x.test/a", std::nullopt);
    // An unknown type is treated like no type and opens a third window.
    open("https://x.test/a", "other");
    EXPECT_EQ(listed().size(), 3u);
    EXPECT_EQ(factory.windowsCreated, 3);
    // Matching by address picks the first.
    open("https://x.test/a", "dedupe");
    // Each window had one key request from its opening; the extra one goes to the first match
    // only.
    EXPECT_EQ(windowOf(0)->keyRequests, 2);
    EXPECT_EQ(windowOf(1)->keyRequests, 1);
}

// The last four messages fail on the body instead of the address: no URL, a URL that is a number,
// a bare address that is not JSON, and no text at all.
TEST_F(ExtraWindows, OnlyWebAddressesAndObjectsOpenWindows) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "about:blank", ""}) open(url, "dedupe");
    post("openNewWindow", std::string("{\"TYPE\":\"self\"}"));
    post("openNewWindow", std::string("{\"URL\":5}"));
    post("openNewWindow", std::string("https://x.test/"));
    post("openNewWindow", std::nullopt);
    EXPECT_EQ(factory.windowsCreated, 0);
    EXPECT_TRUE(info()->webUrlList()->empty());
}

}  // namespace
}  // namespace mc::test

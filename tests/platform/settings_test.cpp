#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nested_json.h"
#include "platform/json_text.h"
#include "platform/notification_center.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"

namespace mc {
namespace {
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/mc-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((path / name).parent_path());
        std::ofstream(path / name) << text;
    }
    fs::path path;
};

TEST(Settings, LayersOverrideInOrderDefaultsUserFileEnvironment) {
    TempDir res, cfg;
    res.write("settings.json", R"({"a":"default","b":"default","c":"default","n":5})");
    cfg.write("settings.json", R"({"b":"user","c":"user"})");
    std::map<std::string, std::string> env{{"MC_C", "env"}, {"MC_NEW_KEY", "x"}, {"OTHER", "y"}};
    auto s = Settings::load(res.path, cfg.path, &env);
    EXPECT_EQ(s.string("a"), "default");
    EXPECT_EQ(s.string("b"), "user");
    EXPECT_EQ(s.string("c"), "env");
    EXPECT_EQ(s.string("new_key"), "x");
    EXPECT_EQ(s.integer("n"), 5);
    EXPECT_FALSE(s.find("other").has_value());
    EXPECT_FALSE(s.find("missing").has_value());
}

TEST(Settings, MalformedUserFileFallsBackToDefaultsWithAMessage) {
    TempDir res, cfg;
    res.write("settings.json", R"({"host":"shipped"})");
    for (const char* bad : {"{not json", "[1,2]", "", "\"text\""}) {
        cfg.write("settings.json", bad);
        std::map<std::string, std::string> env;
        testing::internal::CaptureStderr();
        auto s = Settings::load(res.path, cfg.path, &env);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.string("host"), "shipped") << bad;
        EXPECT_NE(err.find("settings.json"), std::string::npos) << bad;
    }
}

// A settings file nested deeper than outside JSON may be is reported and ignored like one that is
// not JSON, whichever layer it is; the same file at the limit is read.
TEST(Settings, FilesNestedBeyondTheDepthLimitAreIgnoredWithAMessage) {
    for (bool userFile : {false, true}) {
        for (int depth : {kJsonDepthLimit, kJsonDepthLimit + 1}) {
            SCOPED_TRACE((userFile ? "user file, depth " : "defaults, depth ") + std::to_string(depth));
            const bool read = depth <= kJsonDepthLimit;
            TempDir res, cfg;
            res.write("settings.json", R"({"host":"shipped"})");
            const std::string deep = R"({"host":"deep","nested":)" + test::nestedArrays(depth - 1) + "}";
            (userFile ? cfg : res).write("settings.json", deep);
            std::map<std::string, std::string> env;
            testing::internal::CaptureStderr();
            auto s = Settings::load(res.path, cfg.path, &env);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(s.find("host"), read ? std::optional<std::string>("deep")
                                           : userFile ? std::optional<std::string>("shipped") : std::nullopt);
            EXPECT_EQ(s.find("nested").has_value(), read);
            EXPECT_EQ(err.find("settings.json") != std::string::npos, !read) << err;
        }
    }
}

TEST(Settings, TypedReadsConvertEnvironmentTexts) {
    Settings s(nlohmann::json{{"i", "0x1F"}, {"j", "12abc"}, {"b1", "yes"}, {"b2", "0"}, {"b3", true}, {"k", 7}});
    EXPECT_EQ(s.integer("i"), 31);
    EXPECT_EQ(s.integer("j", -1), -1);
    EXPECT_TRUE(s.boolean("b1"));
    EXPECT_FALSE(s.boolean("b2", true));
    EXPECT_TRUE(s.boolean("b3"));
    EXPECT_EQ(s.string("k"), "7");
}

TEST(Settings, IntegerTextsAreDecimalUnlessMarkedHex) {
    struct Case {
        const char* text;
        int64_t value;  // -1: not an integer, the fallback
    } cases[] = {{"010", 10}, {"08", 8}, {"-0042", -42}, {"0x10", 16}, {"0X1f", 31}, {"-0x10", -16},
                 {"99999999999999999999", -1}, {"1e3", -1}, {"", -1}, {"0x", -1}};
    for (const auto& c : cases) {
        Settings s(nlohmann::json{{"n", c.text}});
        EXPECT_EQ(s.integer("n", -1), c.value) << c.text;
    }
}

TEST(Settings, ShippedDefaultsHaveTheSpeechCredentials) {
    std::map<std::string, std::string> env;
    auto s = Settings::load(resourceDir(), "", &env);
    EXPECT_EQ(s.string("speech_app_id").size(), 8u);
    EXPECT_EQ(s.string("speech_api_key").size(), 32u);
    EXPECT_EQ(s.string("speech_api_secret").size(), 32u);
}

TEST(UserDefaults, PersistsStoredValuesButNotVolatileOnes) {
    TempDir dir;
    auto file = (dir.path / "sub" / "defaults.json").string();
    {
        UserDefaults d(file);
        d.registerVolatile("UserAgent", "agent");
        EXPECT_TRUE(d.setString("BLE_SERICE", "FFF0"));
        EXPECT_EQ(d.string("UserAgent"), "agent");
    }
    UserDefaults again(file);
    EXPECT_EQ(again.string("BLE_SERICE"), "FFF0");
    EXPECT_FALSE(again.string("UserAgent").has_value());
}

// A defaults file nested deeper than outside JSON may be is ignored like one that is not JSON.
TEST(UserDefaults, FilesNestedBeyondTheDepthLimitAreIgnored) {
    for (int depth : {kJsonDepthLimit, kJsonDepthLimit + 1}) {
        TempDir dir;
        dir.write("defaults.json", R"({"BLE_SERICE":"FFF0","nested":)" + test::nestedArrays(depth - 1) + "}");
        UserDefaults d((dir.path / "defaults.json").string());
        EXPECT_EQ(d.string("BLE_SERICE"), depth <= kJsonDepthLimit ? std::optional<std::string>("FFF0") : std::nullopt)
            << depth;
    }
}

TEST(UserDefaults, UnwritableFileReportsFailureButKeepsValue) {
    UserDefaults d("/proc/definitely/not/writable/defaults.json");
    EXPECT_FALSE(d.setString("k", "v"));
    EXPECT_EQ(d.string("k"), "v");
}

TEST(NotificationCenter, DeliversSynchronouslyToObserversOfTheNameInOrder) {
    NotificationCenter nc;
    std::vector<std::string> got;
    auto t1 = nc.addObserver("A", [&](const Notification& n) { got.push_back("1:" + n.name); });
    nc.addObserver("B", [&](const Notification&) { got.push_back("B"); });
    nc.addObserver("A", [&](const Notification& n) { got.push_back("2:" + std::any_cast<std::string>(n.object)); });
    nc.post("A", std::string("payload"));
    EXPECT_EQ(got, (std::vector<std::string>{"1:A", "2:payload"}));
    nc.removeObserver(t1);
    got.clear();
    nc.post("A", std::string("x"));
    EXPECT_EQ(got, (std::vector<std::string>{"2:x"}));
}

TEST(NotificationCenter, ObserverMayPostAndAddObserversWhileDelivered) {
    NotificationCenter nc;
    int inner = 0;
    nc.addObserver("outer", [&](const Notification&) {
        nc.addObserver("inner", [&](const Notification&) { ++inner; });
        nc.post("inner");
    });
    nc.post("outer");
    EXPECT_EQ(inner, 1);
}

}  // namespace
}  // namespace mc

#include "platform/workspace.h"

namespace mc {
namespace {

TEST(Workspace, OnlyAbsoluteHttpAndHttpsUrlsAreWebUrls) {
    struct Case {
        const char* uri;
        bool web;
    } cases[] = {
        {"https://example.com/a?b=c", true}, {"HTTP://Example.com", true}, {"http://127.0.0.1:8080/", true},
        {"file:///etc/passwd", false},      {"javascript:alert(1)", false}, {"https://", false},
        {"https:///path", false},            {"ftp://example.com", false},   {"", false},
        {"https://exa mple.com", false},    {"https://a.com/\n", false},     {"mailto:x@y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWebUrl(c.uri), c.web) << c.uri;
}

}  // namespace
}  // namespace mc

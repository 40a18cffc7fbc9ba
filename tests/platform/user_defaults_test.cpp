// The user-defaults file when what is on disk cannot be read, and when it cannot be written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_log.h"
#include "platform/user_defaults.h"

namespace mc {
namespace {
namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/mc-defaults-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files of the folder other than `except`.
std::vector<fs::path> othersIn(const fs::path& folder, const fs::path& except) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path() != except) out.push_back(e.path());
    return out;
}

struct Corruption {
    const char* name;
    std::string bytes;
};
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class UnreadableDefaults : public testing::TestWithParam<Corruption> {};

// The user's bytes are kept, in the file the warning names, before the next save writes the
// store anew; the store starts empty, and a second start finds the new file alone.
TEST_P(UnreadableDefaults, AreKeptAsideUnderTheNameTheWarningGives) {
    Folder folder;
    const fs::path file = folder.path / "defaults.json";
    std::ofstream(file, std::ios::binary) << GetParam().bytes;
    CapturingLog log;
    {
        UserDefaults d(file.string());
        EXPECT_FALSE(d.string("BLE_SERICE").has_value());
        ASSERT_EQ(log.warnings(), 1u);
        const auto kept = othersIn(folder.path, file);
        ASSERT_EQ(kept.size(), 1u) << "one file kept aside";
        EXPECT_EQ(bytesOf(kept[0]), GetParam().bytes) << "the user's bytes, unchanged";
        const std::string line = log.lines()[0].second;
        EXPECT_NE(line.find(kept[0].string()), std::string::npos) << line;
        EXPECT_NE(line.find(file.string()), std::string::npos) << line;

        EXPECT_TRUE(d.setString("BLE_SERICE", "FFF0"));
        EXPECT_EQ(bytesOf(kept[0]), GetParam().bytes) << "the save left the kept file alone";
    }
    UserDefaults again(file.string());
    EXPECT_EQ(again.string("BLE_SERICE"), "FFF0");
    EXPECT_EQ(othersIn(folder.path, file).size(), 1u);
    EXPECT_EQ(log.warnings(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Corruptions, UnreadableDefaults,
    testing::Values(Corruption{"notJson", "BLE_SERICE=0000fff0\n"},
                    Corruption{"truncated", R"({"BLE_SERICE": "0000fff0-0000-10)"},
                    Corruption{"binary", std::string("\x00\xff\xfe{\"\x01\x80", 7)},
                    Corruption{"notAnObject", R"(["BLE_SERICE", "0000fff0"])"},
                    Corruption{"empty", ""}),
    [](const testing::TestParamInfo<Corruption>& info) { return std::string(info.param.name); });

// Each start that finds an unreadable file keeps it under a name of its own: an earlier kept
// file is never written over.
TEST(UserDefaultsKeptFiles, NeverReplaceOneAnother) {
    Folder folder;
    const fs::path file = folder.path / "defaults.json";
    CapturingLog log;
    for (const char* bytes : {"first}", "second}", "third}"}) {
        std::ofstream(file) << bytes;
        UserDefaults d(file.string());
    }
    std::vector<std::string> kept;
    for (const auto& p : othersIn(folder.path, file)) kept.push_back(bytesOf(p));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"first}", "second}", "third}"}));
    EXPECT_EQ(log.warnings(), 3u);
}

// A save that fails says so once, with the file; after a save that works, the next failure is
// said again. The values stay in memory.
TEST(UserDefaultsSave, FailureIsSaidOncePerRun) {
    Folder folder;
    const fs::path blocker = folder.path / "config";
    std::ofstream(blocker) << "a file where the folder should be";
    const fs::path file = blocker / "defaults.json";
    CapturingLog log;
    UserDefaults d(file.string());
    EXPECT_EQ(log.warnings(), 0u) << "a missing file is no failure";
    EXPECT_FALSE(d.setString("a", "1"));
    EXPECT_FALSE(d.setString("b", "2"));
    d.remove("a");
    EXPECT_EQ(log.warnings(), 1u);
    EXPECT_EQ(log.warnings(file.string()), 1u) << "the line names the file";
    EXPECT_EQ(d.string("b"), "2");

    fs::remove(blocker);
    EXPECT_TRUE(d.setString("c", "3"));
    fs::remove_all(blocker);
    std::ofstream(blocker) << "in the way again";
    EXPECT_FALSE(d.setString("d", "4"));
    EXPECT_EQ(log.warnings(), 2u);
}

}  // namespace
}  // namespace mc

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "device/FileDataOperateTools.h"

namespace mc::test {
namespace {
namespace fs = std::filesystem;
using F = FileDataOperateTools;

// A home of its own: HOME, XDG_CONFIG_HOME (with a user-dirs.dirs naming the documents
// folder "Dokumente"), XDG_DATA_HOME, XDG_CACHE_HOME and the resource directory point into a
// fresh temporary directory; the environment is restored afterwards.
class FileDataOperateToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mc-files-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root = fs::path(tmpl);
        fs::create_directories(root / "config");
        fs::create_directories(root / "resources");
        std::ofstream(root / "config" / "user-dirs.dirs")
            << "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
        setEnv("HOME", root.string());
        setEnv("XDG_CONFIG_HOME", (root / "config").string());
        setEnv("XDG_DATA_HOME", std::nullopt);
        setEnv("XDG_CACHE_HOME", std::nullopt);
        setEnv("MC_RESOURCE_DIR", (root / "resources").string());
        app = root / "Dokumente" / "KALDE_APP";
    }
    void TearDown() override {
        for (auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void setEnv(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path root, app;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FileDataOperateToolsTest, FoldersFollowTheXdgDirectories) {
    EXPECT_EQ(F::dirDoc(), (root / "Dokumente").string());
    EXPECT_EQ(F::dirLib(), (root / ".local/share").string());
    EXPECT_EQ(F::dirCache(), (root / ".cache").string());
    EXPECT_EQ(F::dirApp(), (root / "resources").string());
    setEnv("XDG_CACHE_HOME", (root / "c").string());
    EXPECT_EQ(F::dirCache(), (root / "c").string());
    EXPECT_FALSE(fs::exists(app));
    EXPECT_EQ(F::getBasePath(), app.string());  // made on first use
    EXPECT_TRUE(fs::is_directory(app));
    EXPECT_TRUE(F::createDir());  // also when it exists
}

TEST_F(FileDataOperateToolsTest, WithoutUserDirsTheDocumentsFolderIsUnderHome) {
    fs::remove(root / "config" / "user-dirs.dirs");
    EXPECT_EQ(F::getBasePath(), (root / "Documents" / "KALDE_APP").string());
}

TEST_F(FileDataOperateToolsTest, FileArgumentWinsOverTheNameWhenNotEmpty) {
    EXPECT_TRUE(F::createFile("", "by-name.txt"));
    EXPECT_TRUE(fs::exists(app / "by-name.txt"));
    EXPECT_TRUE(F::createFile("by-file.txt", "ignored.txt"));
    EXPECT_TRUE(fs::exists(app / "by-file.txt"));
    EXPECT_FALSE(fs::exists(app / "ignored.txt"));
    // createFile empties an existing file.
    std::ofstream(app / "by-file.txt") << "old";
    EXPECT_TRUE(F::createFile("by-file.txt", ""));
    EXPECT_EQ(fs::file_size(app / "by-file.txt"), 0u);
}

TEST_F(FileDataOperateToolsTest, WriteReadDeleteRoundTrip) {
    EXPECT_TRUE(F::writeFile("", "note.txt", "gr\xC3\xBC\xC3\x9F dich"));
    EXPECT_EQ(F::readFile("", "note.txt"), "gr\xC3\xBC\xC3\x9F dich");
    EXPECT_TRUE(F::writeFile("note.txt", "", "replaced"));
    EXPECT_EQ(slurp(app / "note.txt"), "replaced");
    EXPECT_TRUE(F::isExecutableFile("", "note.txt"));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 1);
    EXPECT_TRUE(F::deleteFile("", "note.txt"));
    EXPECT_FALSE(F::isExecutableFile("", "note.txt"));
    EXPECT_FALSE(F::deleteFile("", "note.txt"));  // nothing left to remove
    EXPECT_FALSE(F::readFile("", "note.txt").has_value());
    // Bytes that are not UTF-8 are no text.
    std::ofstream(app / "bin") << "\xFF\xFE";
    EXPECT_FALSE(F::readFile("", "bin").has_value());
    EXPECT_EQ(F::readDataFileWithName("bin"), (std::vector<uint8_t>{0xFF, 0xFE}));
}

TEST_F(FileDataOperateToolsTest, WriteDataFileAppendsOnlyToAnExistingFileAndSaysSo) {
    EXPECT_FALSE(F::writeDataFile("", "log.bin", {1, 2, 3}));  // a missing file is not made
    EXPECT_FALSE(fs::exists(app / "log.bin"));
    ASSERT_TRUE(F::createFile("", "log.bin"));
    EXPECT_TRUE(F::writeDataFile("", "log.bin", {1, 2, 3}));
    EXPECT_TRUE(F::writeDataFile("log.bin", "other", {4}));
    EXPECT_EQ(F::readDataFileWithName("log.bin"), (std::vector<uint8_t>{1, 2, 3, 4}));
    fs::create_directory(app / "folder");
    EXPECT_FALSE(F::writeDataFile("", "folder", {9}));  // a folder is no file to append to
}

TEST_F(FileDataOperateToolsTest, NamedBytesAreWrittenAtomicallyAndReadBack) {
    const std::vector<uint8_t> data{0x00, 0x10, 0xFF, 0x00};
    EXPECT_TRUE(F::writeFileWithName("blob.dat", data));
    EXPECT_EQ(F::readDataFileWithName("blob.dat"), data);
    EXPECT_TRUE(F::isExecutableFileWithName("blob.dat"));
    EXPECT_FALSE(F::isExecutableFileWithName("none.dat"));
    EXPECT_FALSE(F::readDataFileWithName("none.dat").has_value());
    // Into a folder that does not exist: failure, and nothing is made.
    EXPECT_FALSE(F::writeFileWithName("missing/blob.dat", data));
    EXPECT_FALSE(fs::exists(app / "missing"));
    // Subfolders inside the application folder are fine.
    fs::create_directory(app / "sub");
    EXPECT_TRUE(F::writeFileWithName("sub/blob.dat", data));
    EXPECT_EQ(F::readDataFileWithName("sub/blob.dat"), data);
}

TEST_F(FileDataOperateToolsTest, ArgumentsThatLeaveTheApplicationFolderAreRefused) {
    // Files outside the folder that an escaping argument could reach.
    fs::create_directories(app);
    std::ofstream(root / "Dokumente" / "victim.txt") << "keep";
    std::ofstream(root / "victim.txt") << "keep";
    const std::string absolute = (root / "victim.txt").string();
    const std::string bad[] = {"..", "../victim.txt", "../../victim.txt", "sub/../../victim.txt", absolute,
                               ".", "./", "a//b", std::string("victim\0.txt", 11), "../KALDE_APP_x"};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        // As the name, and as the file argument (which wins over a harmless name).
        EXPECT_FALSE(F::createFile("", name));
        EXPECT_FALSE(F::createFile(name, "fine.txt"));
        EXPECT_FALSE(F::writeFile("", name, "x"));
        EXPECT_FALSE(F::writeFile(name, "fine.txt", "x"));
        EXPECT_FALSE(F::writeDataFile("", name, {1}));
        EXPECT_FALSE(F::readFile("", name).has_value());
        EXPECT_FALSE(F::readFile(name, "fine.txt").has_value());
        EXPECT_FALSE(F::deleteFile("", name));
        EXPECT_FALSE(F::deleteFile(name, "fine.txt"));
        EXPECT_FALSE(F::isExecutableFile("", name));
        EXPECT_FALSE(F::writeFileWithName(name, {1}));
        EXPECT_FALSE(F::readDataFileWithName(name).has_value());
        EXPECT_FALSE(F::isExecutableFileWithName(name));
        EXPECT_FALSE(F::readAppFile(name).has_value());
        EXPECT_EQ(F::readFileFromTxt(name), "");
        EXPECT_EQ(F::getHTMLFileLocalUrl(name), "");
    }
    EXPECT_EQ(slurp(root / "Dokumente" / "victim.txt"), "keep");
    EXPECT_EQ(slurp(root / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(app));  // "." never removed the folder itself
    EXPECT_FALSE(fs::exists(app / "fine.txt"));
    EXPECT_FALSE(fs::exists(root / "Dokumente" / "KALDE_APP_x"));
}

TEST_F(FileDataOperateToolsTest, SymbolicLinksInsideTheFolderAreNeverFollowed) {
    // A link to a file outside, and a link to a folder outside, planted inside the folder.
    fs::create_directories(app);
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "victim.txt") << "keep";
    fs::create_symlink(root / "outside" / "victim.txt", app / "link.txt");
    fs::create_symlink(root / "outside" / "absent.txt", app / "dangling.txt");
    fs::create_symlink(root / "outside", app / "linked");
    const std::vector<uint8_t> bytes{'x'};
    for (const std::string name : {"link.txt", "dangling.txt", "linked/victim.txt", "linked/new.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(F::createFile("", name));
        EXPECT_FALSE(F::createFile(name, "fine.txt"));
        EXPECT_FALSE(F::writeDataFile("", name, bytes));
        EXPECT_FALSE(F::writeDataFile(name, "fine.txt", bytes));
        EXPECT_FALSE(F::readFile("", name).has_value());
        EXPECT_FALSE(F::readFile(name, "fine.txt").has_value());
        EXPECT_FALSE(F::readDataFileWithName(name).has_value());
        EXPECT_FALSE(F::isExecutableFile("", name));
        EXPECT_FALSE(F::isExecutableFileWithName(name));
    }
    // Deleting never reaches through a linked folder; a link itself is removed, not what it
    // points to, also inside a folder that is removed whole.
    EXPECT_FALSE(F::deleteFile("", "linked/victim.txt"));
    EXPECT_FALSE(F::deleteFile("linked/victim.txt", "fine.txt"));
    EXPECT_TRUE(fs::exists(root / "outside" / "victim.txt"));
    fs::create_directory(app / "tree");
    fs::create_symlink(root / "outside", app / "tree" / "linked");
    fs::create_symlink(root / "outside" / "victim.txt", app / "tree" / "link.txt");
    EXPECT_TRUE(F::deleteFile("", "tree"));
    EXPECT_FALSE(fs::exists(app / "tree"));
    EXPECT_TRUE(F::deleteFile("", "linked"));
    EXPECT_FALSE(fs::is_symlink(app / "linked"));
    EXPECT_TRUE(F::deleteFile("", "dangling.txt"));
    EXPECT_FALSE(fs::is_symlink(app / "dangling.txt"));
    EXPECT_TRUE(fs::is_directory(root / "outside"));
    // Writing a whole file replaces a link in the folder by a file of its own, and never goes
    // through a linked folder.
    EXPECT_FALSE(F::writeFile("", "linked/new.txt", "x"));
    EXPECT_FALSE(F::writeFileWithName("linked/new.txt", bytes));
    EXPECT_TRUE(F::writeFile("", "link.txt", "own"));
    EXPECT_FALSE(fs::is_symlink(app / "link.txt"));
    EXPECT_EQ(slurp(app / "link.txt"), "own");

    EXPECT_EQ(slurp(root / "outside" / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(root / "outside" / "absent.txt"));
    EXPECT_FALSE(fs::exists(root / "outside" / "new.txt"));
    EXPECT_FALSE(fs::exists(app / "fine.txt"));
    // A real subfolder still works.
    fs::create_directory(app / "sub");
    EXPECT_TRUE(F::createFile("", "sub/made.txt"));
    EXPECT_TRUE(F::writeDataFile("", "sub/made.txt", bytes));
    EXPECT_EQ(slurp(app / "sub" / "made.txt"), "x");
}

TEST_F(FileDataOperateToolsTest, EmptyNameAndFileAreRefusedRatherThanMeaningTheFolder) {
    fs::create_directories(app);
    std::ofstream(app / "inside.txt") << "keep";
    EXPECT_FALSE(F::deleteFile("", ""));
    EXPECT_FALSE(F::createFile("", ""));
    EXPECT_TRUE(fs::exists(app / "inside.txt"));
}

TEST_F(FileDataOperateToolsTest, ResourceTextAndPaths) {
    std::ofstream(root / "resources" / "readme.txt") << "hello";
    EXPECT_EQ(F::readFileFromTxt("readme"), "hello");
    EXPECT_EQ(F::readFileFromTxt("absent"), "");
    EXPECT_EQ(F::getHTMLFileLocalUrl("page.html"), (root / "resources").string() + "/page.html");
}

TEST_F(FileDataOperateToolsTest, AppFileIsReadBesideTheExecutable) {
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string name = "mc-app-file-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(exeDir / name) << "beside";
    EXPECT_EQ(F::readAppFile(name), "beside");
    fs::remove(exeDir / name);
    EXPECT_FALSE(F::readAppFile(name).has_value());
}

}  // namespace
}  // namespace mc::test

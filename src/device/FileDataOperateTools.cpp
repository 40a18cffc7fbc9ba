#include "device/FileDataOperateTools.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/DataOperateTools.h"
#include "platform/settings.h"

namespace mc {
namespace fs = std::filesystem;

namespace {

fs::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::path("/");
}

fs::path xdgDir(const char* variable, const char* fallbackUnderHome) {
    const char* v = std::getenv(variable);
    if (v && *v == '/') return v;  // relative values are ignored, as the XDG rules say
    return home() / fallbackUnderHome;
}

// The name an operation with a file and a name argument works on: the file when it is not
// empty; nullopt when refused.
std::optional<std::string_view> chosenName(std::string_view file, std::string_view name) {
    std::string_view chosen = file.empty() ? name : file;
    if (!FileDataOperateTools::isContainedName(chosen)) return std::nullopt;
    return chosen;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Where a contained name lives: the open folder that holds it and its last component. Every
// folder on the way is opened without following a symbolic link, so nothing written through
// the result can land outside the application folder.
struct Place {
    Fd folder;
    std::string leaf;
};

std::optional<Place> placeOf(std::string_view contained) {
    Fd folder(::open(FileDataOperateTools::getBasePath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    size_t start = 0;
    for (size_t slash; (slash = contained.find('/', start)) != std::string_view::npos; start = slash + 1) {
        const std::string part(contained.substr(start, slash - start));
        Fd next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        folder = std::move(next);
    }
    return Place{std::move(folder), std::string(contained.substr(start))};
}

// The content of the regular file at a contained name; a symbolic link anywhere on the way,
// the last part included, is not followed.
std::optional<std::string> readContained(std::string_view contained) {
    auto place = placeOf(contained);
    if (!place) return std::nullopt;
    Fd fd(::openat(place->folder.get(), place->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

// Whether something other than a symbolic link is at a contained name, reached without
// following a link.
bool existsContained(std::string_view contained) {
    auto place = placeOf(contained);
    struct stat st {};
    return place && ::fstatat(place->folder.get(), place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISLNK(st.st_mode);
}

// Removes `leaf` of the open folder `dir` and, when it is a folder, everything in it. A
// symbolic link is removed itself; what it points to is never touched.
bool removeAt(int dir, const char* leaf) {
    if (::unlinkat(dir, leaf, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;  // Linux says EISDIR, POSIX allows EPERM
    Fd folder(::openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return false;
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (!listing) return false;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    bool ok = true;
    for (const auto& name : names) ok = removeAt(folder.get(), name.c_str()) && ok;
    return ok && ::unlinkat(dir, leaf, AT_REMOVEDIR) == 0;
}

std::optional<std::string> readAll(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::optional<std::string> readText(const fs::path& path) {
    auto data = readAll(path);
    if (!data || !isValidUtf8(*data)) return std::nullopt;
    return data;
}

bool writeAllTo(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes to a temporary file beside the target and renames it over the target (a symbolic
// link there is replaced, never followed).
bool writeAtomically(std::string_view contained, const void* data, size_t size) {
    auto place = placeOf(contained);
    if (!place) return false;
    static std::atomic<unsigned> counter{0};
    const std::string tmp =
        place->leaf + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int dir = place->folder.get();
    // O_EXCL: never write through something that is already there.
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAllTo(fd, data, size) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::renameat(dir, tmp.c_str(), dir, place->leaf.c_str()) == 0) return true;
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
}

}  // namespace

bool FileDataOperateTools::isContainedName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string FileDataOperateTools::dirDoc() { return documentsDir(); }
std::string FileDataOperateTools::dirLib() { return xdgDir("XDG_DATA_HOME", ".local/share").string(); }
std::string FileDataOperateTools::dirCache() { return xdgDir("XDG_CACHE_HOME", ".cache").string(); }
std::string FileDataOperateTools::dirTmp() {
    const char* t = std::getenv("TMPDIR");
    return t && *t == '/' ? t : "/tmp";
}
std::string FileDataOperateTools::dirApp() { return resourceDir(); }

bool FileDataOperateTools::createDir() {
    std::error_code ec;
    const fs::path dir = fs::path(documentsDir()) / kAppFolder;
    fs::create_directories(dir, ec);
    return !ec && fs::is_directory(dir, ec);
}

std::string FileDataOperateTools::getBasePath() {
    createDir();
    return (fs::path(documentsDir()) / kAppFolder).string();
}

bool FileDataOperateTools::createFile(std::string_view file, std::string_view withName) {
    auto chosen = chosenName(file, withName);
    auto place = chosen ? placeOf(*chosen) : std::nullopt;
    if (!place) return false;
    int fd = ::openat(place->folder.get(), place->leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool FileDataOperateTools::writeFile(std::string_view file, std::string_view withName, std::string_view withContent) {
    auto chosen = chosenName(file, withName);
    return chosen && writeAtomically(*chosen, withContent.data(), withContent.size());
}

bool FileDataOperateTools::writeDataFile(std::string_view file, std::string_view withName,
                                         const std::vector<uint8_t>& withContent) {
    auto chosen = chosenName(file, withName);
    auto place = chosen ? placeOf(*chosen) : std::nullopt;
    if (!place) return false;
    // Never creates, and never appends through a symbolic link.
    int fd = ::openat(place->folder.get(), place->leaf.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeAllTo(fd, withContent.data(), withContent.size());
    return ::close(fd) == 0 && ok;
}

std::optional<std::string> FileDataOperateTools::readFile(std::string_view file, std::string_view withName) {
    auto chosen = chosenName(file, withName);
    auto data = chosen ? readContained(*chosen) : std::nullopt;
    if (!data || !isValidUtf8(*data)) return std::nullopt;
    return data;
}

std::optional<std::string> FileDataOperateTools::readAppFile(std::string_view name) {
    if (!isContainedName(name)) return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return readText(exe.parent_path() / std::string(name));
}

bool FileDataOperateTools::deleteFile(std::string_view file, std::string_view withName) {
    auto chosen = chosenName(file, withName);
    auto place = chosen ? placeOf(*chosen) : std::nullopt;
    return place && removeAt(place->folder.get(), place->leaf.c_str());
}

bool FileDataOperateTools::isExecutableFile(std::string_view file, std::string_view withName) {
    auto chosen = chosenName(file, withName);
    return chosen && existsContained(*chosen);
}

std::string FileDataOperateTools::getHTMLFileLocalUrl(std::string_view name) {
    if (!isContainedName(name)) return {};
    return resourceDir() + "/" + std::string(name);
}

std::string FileDataOperateTools::readFileFromTxt(std::string_view name) {
    if (!isContainedName(name)) return {};
    return readText(fs::path(resourceDir()) / (std::string(name) + ".txt")).value_or(std::string());
}

bool FileDataOperateTools::writeFileWithName(std::string_view name, const std::vector<uint8_t>& withContent) {
    auto chosen = chosenName({}, name);
    return chosen && writeAtomically(*chosen, withContent.data(), withContent.size());
}

std::optional<std::vector<uint8_t>> FileDataOperateTools::readDataFileWithName(std::string_view name) {
    auto chosen = chosenName({}, name);
    auto data = chosen ? readContained(*chosen) : std::nullopt;
    if (!data) return std::nullopt;
    return std::vector<uint8_t>(data->begin(), data->end());
}

bool FileDataOperateTools::isExecutableFileWithName(std::string_view name) {
    auto chosen = chosenName({}, name);
    return chosen && existsContained(*chosen);
}

}  // namespace mc

#include "platform/user_defaults.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace mc {
namespace fs = std::filesystem;

namespace {

// A name beside `file` that nothing has: <file>.unreadable-<UTC time>, with -2, -3... after it
// when an earlier file of that name is there.
fs::path keptName(const fs::path& file) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file.string() + ".unreadable-" + stamp;
    std::error_code ec;
    fs::path candidate = base;
    for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
        candidate = base + "-" + std::to_string(n);
    return candidate;
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::error_code ec;
    const auto status = fs::status(path_, ec);
    if (status.type() == fs::file_type::not_found) return;  // a first start
    std::string why;
    if (status.type() != fs::file_type::regular) {
        why = "not a regular file";
    } else {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (!in) {
            why = std::string("cannot be read (") + std::strerror(errno) + ")";
        } else {
            auto parsed = parseJson(buffer.str());
            if (!parsed.is_discarded() && parsed.is_object()) {
                for (auto& [key, value] : parsed.items())
                    if (value.is_string()) stored_[key] = value.get<std::string>();
                return;
            }
            why = parsed.is_discarded() ? "not JSON" : "not a JSON object";
        }
    }
    keepAside(why);
}

void UserDefaults::keepAside(const std::string& why) {
    // The next save writes the file anew: the user's bytes go aside first, under a new name.
    std::error_code ec;
    const fs::path kept = keptName(path_);
    fs::rename(path_, kept, ec);
    if (!ec) {
        log::warning("%s is %s: kept as %s; starting with empty user defaults", path_.c_str(), why.c_str(),
                     kept.string().c_str());
        return;
    }
    // It could not be moved: it stays, and nothing is written over it.
    saveBlocked_ = true;
    log::warning("%s is %s and could not be kept aside as %s (%s): it stays, and the user defaults are not saved",
                 path_.c_str(), why.c_str(), kept.string().c_str(), ec.message().c_str());
}

std::string UserDefaults::defaultPath() { return (fs::path(configDir()) / "defaults.json").string(); }

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = stored_.find(key); it != stored_.end()) return it->second;
    if (auto it = volatile_.find(key); it != volatile_.end()) return it->second;
    return std::nullopt;
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    stored_[key] = value;
    return save();
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (stored_.erase(key)) save();
}

void UserDefaults::registerVolatile(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    volatile_[key] = value;
}

bool UserDefaults::save() const {
    if (path_.empty()) return true;
    if (saveBlocked_) return false;  // said when the file could not be kept aside
    std::string why = write();
    if (why.empty()) {
        saveFailed_.reset();
        return true;
    }
    if (saveFailed_.first())
        log::warning("the user defaults could not be saved to %s: %s; they are kept in memory", path_.c_str(),
                     why.c_str());
    return false;
}

std::string UserDefaults::write() const {
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    nlohmann::json doc(stored_);
    std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return std::strerror(errno);
        out << doc.dump(2) << '\n';
        if (!out.flush()) {
            const std::string why = std::strerror(errno);
            out.close();
            fs::remove(tmp, ec);
            return why;
        }
        out.close();
        if (out.fail()) {
            const std::string why = std::strerror(errno);
            fs::remove(tmp, ec);
            return why;
        }
    }
    fs::rename(tmp, path_, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(tmp, ec);
        return why;
    }
    return {};
}

}  // namespace mc

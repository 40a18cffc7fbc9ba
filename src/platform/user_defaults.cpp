#include "platform/user_defaults.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/settings.h"
#include "platform/json_text.h"

namespace mc {
namespace fs = std::filesystem;

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::ifstream in(path_);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = parseJson(buffer.str());
    if (parsed.is_discarded() || !parsed.is_object()) return;
    for (auto& [key, value] : parsed.items())
        if (value.is_string()) stored_[key] = value.get<std::string>();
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
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    nlohmann::json doc(stored_);
    std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        out << doc.dump(2) << '\n';
        if (!out.flush()) {
            out.close();
            fs::remove(tmp, ec);
            return false;
        }
    }
    fs::rename(tmp, path_, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace mc

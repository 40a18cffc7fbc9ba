#include "platform/settings.h"
#include "platform/json_text.h"
#include "platform/log.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace mc {
namespace fs = std::filesystem;

namespace {

std::optional<nlohmann::json> readJsonObject(const fs::path& path, bool complain) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = parseJson(buffer.str());
    if (parsed.is_discarded() || !parsed.is_object()) {
        // Before the application installs its log sink this goes to standard error as
        // "mousecompanion: ignoring PATH: not a JSON object; using the default settings".
        if (complain) log::warning("ignoring %s: not a JSON object; using the default settings", path.c_str());
        return std::nullopt;
    }
    return parsed;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/";
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Settings Settings::load(const std::string& resources, const std::string& config,
                        const std::map<std::string, std::string>* environment) {
    nlohmann::json values = nlohmann::json::object();
    if (auto defaults = readJsonObject(fs::path(resources) / "settings.json", true)) values = *defaults;
    if (!config.empty())
        if (auto user = readJsonObject(fs::path(config) / "settings.json", true)) values.update(*user);

    std::map<std::string, std::string> own;
    if (!environment) {
        own = processEnvironment();
        environment = &own;
    }
    // Every MC_<KEY> variable overrides <key>, also keys the defaults do not have.
    for (const auto& [name, value] : *environment) {
        if (name.rfind("MC_", 0) != 0 || name.size() <= 3) continue;
        std::string key;
        for (char c : name.substr(3)) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == "resource_dir") continue;
        values[key] = value;
    }
    return Settings(std::move(values));
}

Settings Settings::loadDefault() { return load(resourceDir(), configDir()); }

std::optional<std::string> Settings::find(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string Settings::string(const std::string& key, const std::string& fallback) const {
    return find(key).value_or(fallback);
}

int64_t Settings::integer(const std::string& key, int64_t fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        // Decimal, or hexadecimal after "0x"; a leading zero does not make it octal ("010" is ten).
        const auto& s = it->get_ref<const std::string&>();
        size_t digits = s.find_first_not_of("+-");
        bool hex = digits != std::string::npos && digits <= 1 && s.compare(digits, 2, "0x") == 0;
        if (!hex && digits != std::string::npos && digits <= 1) hex = s.compare(digits, 2, "0X") == 0;
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
        if (!s.empty() && end && *end == '\0' && errno == 0) return v;
    }
    return fallback;
}

bool Settings::boolean(const std::string& key, bool fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<int64_t>() != 0;
    if (it->is_string()) {
        auto s = upper(it->get<std::string>());
        if (s == "1" || s == "TRUE" || s == "YES" || s == "ON") return true;
        if (s == "0" || s == "FALSE" || s == "NO" || s == "OFF") return false;
    }
    return fallback;
}

std::string resourceDir() {
    if (const char* dir = std::getenv("MC_RESOURCE_DIR"); dir && *dir) return dir;
    std::error_code ec;
    // Installed: <prefix>/bin/<program> beside <prefix>/share/mousecompanion, wherever the
    // prefix was chosen at installation.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path besideProgram = exe.parent_path().parent_path() / "share" / MC_APP_NAME;
        if (fs::exists(besideProgram / "settings.json", ec)) return besideProgram.string();
    }
    if (fs::exists(fs::path(MC_INSTALLED_RESOURCE_DIR) / "settings.json", ec)) return MC_INSTALLED_RESOURCE_DIR;
    return MC_SOURCE_RESOURCE_DIR;
}

std::string resourcePath(const std::string& name) { return (fs::path(resourceDir()) / name).string(); }

std::string configDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(homeDir()) / ".config";
    return (base / MC_APP_NAME).string();
}

std::string documentsDir() {
    // XDG user directories: XDG_DOCUMENTS_DIR="$HOME/Documents" in user-dirs.dirs.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(homeDir()) / ".config";
    std::ifstream in(base / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) value = homeDir() + value.substr(5);
        if (!value.empty() && value.front() == '/') return value;
    }
    return (fs::path(homeDir()) / "Documents").string();
}

}  // namespace mc

#pragma once
// Application settings: hosts, credentials and keys that are configuration, not code.
//
// Three layers, later ones win:
//   1. shipped defaults: <resource dir>/settings.json
//   2. the user's file:  $XDG_CONFIG_HOME/mousecompanion/settings.json (~/.config when unset)
//   3. the environment:  MC_<KEY> with the key in upper case (speech_host -> MC_SPEECH_HOST)
// A user file that is not a JSON object is reported on stderr and ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mc {

class Settings {
public:
    Settings() = default;
    explicit Settings(nlohmann::json values) : values_(std::move(values)) {}

    // Loads the three layers. `environ` is the process environment when null.
    static Settings load(const std::string& resourceDir, const std::string& configDir,
                         const std::map<std::string, std::string>* environment = nullptr);
    // load() with the process's resource and configuration directories and environment.
    static Settings loadDefault();

    std::optional<std::string> find(const std::string& key) const;
    std::string string(const std::string& key, const std::string& fallback = {}) const;
    int64_t integer(const std::string& key, int64_t fallback = 0) const;
    bool boolean(const std::string& key, bool fallback = false) const;

    void set(const std::string& key, nlohmann::json value) { values_[key] = std::move(value); }
    const nlohmann::json& values() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

// Directory of the application's resources: $MC_RESOURCE_DIR, else the installed data
// directory when it exists, else the source tree's resources/.
std::string resourceDir();
std::string resourcePath(const std::string& name);
// $XDG_CONFIG_HOME/mousecompanion (or ~/.config/mousecompanion); not created here.
std::string configDir();
// The user's documents directory ($XDG_DOCUMENTS_DIR from user-dirs.dirs, else ~/Documents).
std::string documentsDir();

}  // namespace mc

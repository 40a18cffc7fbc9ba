#pragma once
// The user-defaults store: a small persistent key-value map of texts, kept in
// $XDG_CONFIG_HOME/mousecompanion/defaults.json, with volatile registrations that are visible
// to readers but never written to the file.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mc {

class UserDefaults {
public:
    // `path` is the file; empty keeps everything in memory.
    explicit UserDefaults(std::string path = {});

    std::optional<std::string> string(const std::string& key) const;
    // Stores and writes the file (atomically: a temporary file renamed over the old one).
    // Returns false when the file could not be written; the value is kept in memory anyway.
    bool setString(const std::string& key, const std::string& value);
    void remove(const std::string& key);
    // Volatile registration: read when the key has no stored value; never persisted.
    void registerVolatile(const std::string& key, const std::string& value);

    // The store of the installed platform's file.
    static std::string defaultPath();

private:
    bool save() const;
    mutable std::mutex mutex_;
    std::string path_;
    std::map<std::string, std::string> stored_;
    std::map<std::string, std::string> volatile_;
};

}  // namespace mc

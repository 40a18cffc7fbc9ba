#pragma once
// The user-defaults store: a small persistent key-value map of texts, kept in
// $XDG_CONFIG_HOME/mousecompanion/defaults.json, with volatile registrations that are visible
// to readers but never written to the file.
//
// A file that cannot be read as a JSON object (not JSON, cut short, binary, unreadable) is moved
// aside at start, to <file>.unreadable-<UTC time>, and a warning names both paths; the store
// then starts empty. A save that fails says so once, until a save works again.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/log.h"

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
    // Writes the file; the reason it could not, or empty.
    std::string write() const;
    void keepAside(const std::string& why);
    mutable std::mutex mutex_;
    bool saveBlocked_ = false;  // an unreadable file could not be moved aside: never written over
    mutable log::Once saveFailed_;
    std::string path_;
    std::map<std::string, std::string> stored_;
    std::map<std::string, std::string> volatile_;
};

}  // namespace mc

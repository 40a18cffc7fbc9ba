#pragma once
// Values kept in the user's keyring under a key text, one generic-password item per key (the key
// text is both its service and its account).
//
// A value is an object of texts; it is stored as its JSON text (bytes of a key or text that are
// not UTF-8 are stored as U+FFFD). An item whose secret is not such
// an object (damaged, or written by something else) reads as none and is replaced by the next
// save. Class operations only; they use the keychain seam of the installed Services and do
// nothing (read none) where the platform has no keyring.

#include <map>
#include <optional>
#include <string>

namespace mc {

class DWKeyChain {
public:
    using Value = std::map<std::string, std::string>;

    // The attributes that identify the item of `key`.
    struct Query {
        std::string service;
        std::string account;
    };
    static Query getKeychainQuery(const std::string& key);

    // Replaces the item of `key` with `data`, atomically.
    static void save(const std::string& key, const Value& data);
    // The value stored under `key`, or none (no item, unreachable keyring, damaged item).
    static std::optional<Value> load(const std::string& key);
    // Removes the item of `key`; nothing when there is none. (The trailing underscore only
    // because `delete` is a keyword.)
    static void delete_(const std::string& key);

    // The JSON text stored for a value, and its inverse (none unless an object of texts).
    static std::string encode(const Value& data);
    static std::optional<Value> decode(const std::string& text);
};

}  // namespace mc

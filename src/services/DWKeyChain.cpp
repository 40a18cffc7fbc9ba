/*
 * Keeps a map of texts in the platform keychain as one JSON text per key. Saving runs the map
 * through encode and a single store, and loading runs a lookup through decode. The keychain is
 * fetched from the installed Services on each operation, so Services must be installed first.
 * Without one, saving and deleting return silently and loading gives none.
 */
#include "services/DWKeyChain.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "platform/keychain.h"
#include "platform/services.h"

namespace mc {

namespace {
Keychain* keychain() { return Services::installed().platform().keychain; }
}  // namespace

DWKeyChain::Query DWKeyChain::getKeychainQuery(const std::string& key) { return Query{key, key}; }

void DWKeyChain::save(const std::string& key, const Value& data) {
    Keychain* kc = keychain();
    if (!kc) return;
    Query q = getKeychainQuery(key);
    // One replacing store: a failed store leaves the previous item in place.
    (void)kc->store(q.service, q.account, encode(data));
}

std::optional<DWKeyChain::Value> DWKeyChain::load(const std::string& key) {
    Keychain* kc = keychain();
    if (!kc) return std::nullopt;
    Query q = getKeychainQuery(key);
    std::optional<std::string> secret = kc->lookup(q.service, q.account);
    if (!secret) return std::nullopt;
    return decode(*secret);
}

void DWKeyChain::delete_(const std::string& key) {
    Keychain* kc = keychain();
    if (!kc) return;
    Query q = getKeychainQuery(key);
    (void)kc->remove(q.service, q.account);
}

std::string DWKeyChain::encode(const Value& data) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [k, v] : data) object[k] = v;
    // Bytes that are not UTF-8 become U+FFFD instead of failing the save.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DWKeyChain::Value> DWKeyChain::decode(const std::string& text) {
    nlohmann::json parsed = parseJson(text);
    // A discarded parse result is not an object either, so broken text leaves here too.
    if (!parsed.is_object()) return std::nullopt;
    Value value;
    for (const auto& [k, v] : parsed.items()) {
        // One entry of another type rejects the whole item: {"a":"x","b":1} gives none, not a map
        // with only a.
        if (!v.is_string()) return std::nullopt;
        value.emplace(k, v.get<std::string>());
    }
    return value;
}

}  // namespace mc

#pragma once
// An in-memory keyring: one secret per (service, account), with a switch that makes the keyring
// refuse stores.
#include <map>
#include <utility>

#include "platform/keychain.h"

namespace mc::test {

class FakeKeychain final : public Keychain {
public:
    std::map<std::pair<std::string, std::string>, std::string> items;
    bool refuseStores = false;
    int stores = 0;

    bool store(const std::string& service, const std::string& account, const std::string& secret) override {
        ++stores;
        if (refuseStores) return false;
        items[{service, account}] = secret;
        return true;
    }
    std::optional<std::string> lookup(const std::string& service, const std::string& account) override {
        auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    bool remove(const std::string& service, const std::string& account) override {
        return items.erase({service, account}) > 0;
    }
};

}  // namespace mc::test

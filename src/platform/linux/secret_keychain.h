#pragma once
#include "platform/keychain.h"

namespace mc {

// Generic-password items in the Secret Service (gnome-keyring, KWallet) through libsecret, in the
// default collection. Items carry the attributes "service" and "account" of their own schema;
// the label is "<service>". Synchronous calls: the Secret Service answers on the session bus.
class SecretKeychain final : public Keychain {
public:
    bool store(const std::string& service, const std::string& account, const std::string& secret) override;
    std::optional<std::string> lookup(const std::string& service, const std::string& account) override;
    bool remove(const std::string& service, const std::string& account) override;
};

}  // namespace mc

#pragma once
// Generic-password items of the user's keyring, identified by service and account.
//
// The secret of an item is a UTF-8 text. store() replaces an existing item of the same service
// and account in one step: there is no moment in which the item is missing.

#include <optional>
#include <string>

namespace mc {

class Keychain {
public:
    virtual ~Keychain() = default;
    // Creates or replaces the item; false when the keyring refused it.
    virtual bool store(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // The item's secret, or none when there is no item or the keyring cannot be reached.
    virtual std::optional<std::string> lookup(const std::string& service, const std::string& account) = 0;
    // Removes every item of the service and account; false when none was removed.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace mc

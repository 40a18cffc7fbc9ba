#pragma once
// The persistent request identifier kept in the user's keychain.

#include <optional>
#include <string>

namespace mc {

class IDWKeyChainDataManager {
public:
    virtual ~IDWKeyChainDataManager() = default;
    virtual void saveUUID(const std::string& identifier) = 0;
    // The stored identifier; unset when none is stored or it cannot be read.
    virtual std::optional<std::string> readUUID() = 0;
};

}  // namespace mc

#pragma once
// The application's one persistent identifier, kept in the keyring through DWKeyChain.
// Class operations only.

#include <optional>
#include <string>

#include "services/IDWKeyChainDataManager.h"

namespace mc {

class DWKeyChainDataManager {
public:
    // Key text of the item (its service and account) and the entry that holds the identifier.
    static constexpr const char* kItemKey = "唯一识别的KEY_UUID";
    static constexpr const char* kEntryKey = "唯一识别的key_uuid";

    static void saveUUID(const std::string& identifier);
    // The stored identifier, or none when nothing (usable) is stored.
    static std::optional<std::string> readUUID();
    static void deleteUUID();

    // The store the web interface is given, kept by the class operations above.
    class Store final : public IDWKeyChainDataManager {
    public:
        void saveUUID(const std::string& identifier) override { DWKeyChainDataManager::saveUUID(identifier); }
        std::optional<std::string> readUUID() override { return DWKeyChainDataManager::readUUID(); }
    };
};

}  // namespace mc

#pragma once
// The application's one persistent identifier, kept in the keyring through DWKeyChain.
// Class operations only.

#include <optional>
#include <string>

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
};

}  // namespace mc

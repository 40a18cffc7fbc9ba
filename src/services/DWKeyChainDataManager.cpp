/*
 * Keeps one identifier as a one-entry map under a fixed item key, so a save replaces the previous
 * one and a read needs both the item and its entry.
 */
#include "services/DWKeyChainDataManager.h"

#include "services/DWKeyChain.h"

namespace mc {

void DWKeyChainDataManager::saveUUID(const std::string& identifier) {
    DWKeyChain::save(kItemKey, DWKeyChain::Value{{kEntryKey, identifier}});
}

std::optional<std::string> DWKeyChainDataManager::readUUID() {
    std::optional<DWKeyChain::Value> value = DWKeyChain::load(kItemKey);
    if (!value) return std::nullopt;
    auto entry = value->find(kEntryKey);
    if (entry == value->end()) return std::nullopt;
    return entry->second;
}

void DWKeyChainDataManager::deleteUUID() { DWKeyChain::delete_(kItemKey); }

}  // namespace mc

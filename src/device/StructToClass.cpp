/*
 * Wraps a payload in a one-entry dictionary and posts it under a caller-chosen notification name,
 * and separately reverses 32-bit byte order with masks and shifts, keeping no state.
 */
#include "device/StructToClass.h"

#include <map>

#include "platform/notification_center.h"
#include "platform/services.h"

namespace mc {

void StructToClass::parseStructData(std::any data, const std::string& withNot) {
    std::map<std::string, std::any> userInfo;
    if (data.has_value()) userInfo.emplace(kResultDataKey, std::move(data));
    Services::installed().notifications().post(withNot, {}, std::move(userInfo));
}

uint32_t StructToClass::bswap_32(uint32_t v) {
    // For example, 0x11223344 gives 0x44332211.
    return (v & 0xFFu) << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
}

void StructToClass::parseStructToPublic(const void*, uint8_t) {}

}  // namespace mc

#include "platform/hid_report_descriptor.h"

#include <vector>


namespace mc {

namespace {
enum : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
enum : uint8_t { kCollection = 0xA, kEndCollection = 0xC };
enum : uint8_t { kUsagePage = 0x0, kPush = 0xA, kPop = 0xB };
enum : uint8_t { kUsage = 0x0 };
constexpr size_t kMaxPushDepth = 64;
}  // namespace

std::optional<HidUsage> hidPrimaryUsage(std::span<const uint8_t> d) {
    uint32_t usagePage = 0;
    std::vector<uint32_t> pushed;
    // The first usage of the current local state: its value and whether it carried its page.
    bool haveUsage = false;
    uint32_t firstUsage = 0;
    bool firstUsageExtended = false;
    int depth = 0;

    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: prefix, data size, tag, data
            if (i + 2 >= d.size()) break;
            const size_t size = d[i + 1];
            if (size > d.size() - i - 3) break;
            i += 3 + size;
            continue;
        }
        static constexpr size_t kSizes[4] = {0, 1, 2, 4};
        const size_t size = kSizes[prefix & 0x3];
        if (size > d.size() - i - 1) break;  // truncated item
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        const uint8_t type = (prefix >> 2) & 0x3;
        const uint8_t tag = prefix >> 4;
        i += 1 + size;

        if (type == kGlobal) {
            if (tag == kUsagePage) {
                usagePage = value & 0xFFFF;
            } else if (tag == kPush) {
                if (pushed.size() >= kMaxPushDepth) break;
                pushed.push_back(usagePage);
            } else if (tag == kPop) {
                if (pushed.empty()) break;
                usagePage = pushed.back();
                pushed.pop_back();
            }
        } else if (type == kLocal) {
            if (tag == kUsage && !haveUsage) {
                haveUsage = true;
                firstUsage = value;
                firstUsageExtended = size == 4;
            }
        } else if (type == kMain) {
            if (tag == kCollection) {
                if (depth == 0 && haveUsage) {
                    // A 4-byte usage carries its page in the high half; a shorter one takes the
                    // page in force at the collection.
                    if (firstUsageExtended)
                        return HidUsage{static_cast<uint16_t>(firstUsage >> 16), static_cast<uint16_t>(firstUsage)};
                    return HidUsage{static_cast<uint16_t>(usagePage), static_cast<uint16_t>(firstUsage)};
                }
                ++depth;
            } else if (tag == kEndCollection) {
                if (depth > 0) --depth;
            }
            haveUsage = false;  // every main item ends the local state
        }
    }
    return std::nullopt;
}

}  // namespace mc

#pragma once
// Reading of HID report descriptors: the primary usage of an HID interface, which is the usage
// (page and ID) of its first top-level collection.

#include <cstdint>
#include <optional>
#include <span>

namespace mc {

struct HidUsage {
    uint16_t page = 0;
    uint16_t usage = 0;
    bool operator==(const HidUsage&) const = default;
};

// The usage of the first top-level collection that declares one; none when no collection
// does. A truncated or malformed descriptor is read up to its first damaged item.
std::optional<HidUsage> hidPrimaryUsage(std::span<const uint8_t> descriptor);

}  // namespace mc

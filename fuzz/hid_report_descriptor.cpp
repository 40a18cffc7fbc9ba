// Report descriptors come from whatever device is plugged in.
#include <cstddef>
#include <cstdint>

#include "platform/hid_report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)mc::hidPrimaryUsage(std::span<const uint8_t>(data, size));
    return 0;
}

#pragma once
// A notification helper and a byte-order helper.

#include <any>
#include <cstdint>
#include <string>

namespace mc {

class StructToClass {
public:
    // Key of the data in the user-information dictionary.
    static constexpr const char* kResultDataKey = "KEY_RESULT_DATA";

    // Posts `withNot` on the installed notification center, synchronously on this thread, with
    // no object and the data under "KEY_RESULT_DATA" (an empty dictionary when the data is empty).
    static void parseStructData(std::any data, const std::string& withNot);
    // The value with its four bytes in reverse order.
    static uint32_t bswap_32(uint32_t value);
    // Does nothing.
    static void parseStructToPublic(const void* data, uint8_t withLen);
};

}  // namespace mc

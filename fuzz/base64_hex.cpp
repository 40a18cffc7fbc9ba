// Strict Base64 and hex decoding of arbitrary input: no crash, and the answers agree with the
// encoders. Any disagreement aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/DataOperateTools.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using mc::DataOperateTools;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // Base64: whatever decodes re-encodes to text of the same length that decodes to the same
    // bytes; the text decoding adds only the UTF-8 check.
    auto bytes = DataOperateTools::base64decodeBytes(in);
    auto text = DataOperateTools::base64decode(in);
    if (bytes) {
        check(size % 4 == 0);
        check(in.find_first_of(" \t\r\n") == std::string_view::npos);
        const std::string again = DataOperateTools::base64encodeBytes(bytes->data(), bytes->size());
        check(again.size() == size);
        check(DataOperateTools::base64decodeBytes(again) == bytes);
        const std::string asText(bytes->begin(), bytes->end());
        check(text.has_value() == mc::isValidUtf8(asText));
        if (text) check(*text == asText);
    } else {
        check(!text);
    }

    // Hex: one byte per two characters (the first alone when the length is odd); for hex
    // digits, writing the bytes back gives the lower-cased input (with a leading zero when odd).
    auto decoded = DataOperateTools::convertHexStrToData(std::string(in));
    check(decoded.has_value() == (size > 0));
    if (decoded) {
        check(decoded->size() == (size + 1) / 2);
        bool allHex = true;
        for (char c : in) allHex = allHex && isHexDigit(c);
        if (allHex) {
            std::string expected = size % 2 ? "0" : "";
            for (char c : in) expected += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            check(DataOperateTools::convertDataToHexStr(decoded) == expected);
        }
    }
    return 0;
}

#pragma once
// Small conversions used across the application: hex text and bytes, repeating-key XOR,
// keyed digests in Base64, MD5 in hex, strict Base64, and the network reachability test.
// Stateless; every operation is safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc {

using Bytes = std::vector<uint8_t>;

class DataOperateTools {
public:
    // Hex text to bytes; nullopt for a missing or empty text. An odd-length text reads as if
    // it had one more leading zero ("ABC" -> 0A BC).
    static std::optional<Bytes> convertHexStrToData(const std::optional<std::string>& hex);
    // Bytes to lower-case hex; the empty text for missing or empty bytes.
    static std::string convertDataToHexStr(const std::optional<Bytes>& data);
    static std::string convertDataToHexStr(const uint8_t* data, size_t size);
    // d[i] XOR key[i mod m]; the input unchanged for an empty key.
    static Bytes xorEncryptDecrypt(const Bytes& data, std::string_view withKey);
    // The same on hex text; the result is lower-case hex, the empty text for empty input.
    static std::string xorEncryptDecryptString(const std::string& hex, std::string_view withKey);
    // HMAC-SHA256 / HMAC-SHA1 in one-line Base64. Key and message are cut at their first NUL.
    static std::string sha256HashAndBase64For(std::string_view key, std::string_view content);
    static std::string hmacSha1(std::string_view key, std::string_view text);
    // 32 lower-case hex digits; the text is cut at its first NUL.
    static std::string md5HexDigest(std::string_view text);
    // One-line padded Base64 of the text's bytes.
    static std::string base64encode(std::string_view text);
    // Strict decoding (any character outside the alphabet and the closing '=', white space and
    // line breaks included, makes it invalid); nullopt unless the bytes are valid UTF-8.
    static std::optional<std::string> base64decode(std::string_view base64);
    // Strict Base64 decoding to bytes (no UTF-8 check).
    static std::optional<Bytes> base64decodeBytes(std::string_view base64);
    static std::string base64encodeBytes(const uint8_t* data, size_t size);
    // True when the system has a network route now (the installed platform's reachability).
    static bool haveNetwork();
    // Upper-case hex HMAC-SHA256 of content keyed by secret.
    static std::string hmacSHA256WithSecret(std::string_view secret, std::string_view content);
    // The value with its four bytes in reverse order.
    static int32_t HexIntTo10Int(int32_t value);
    // Eight flags, most significant bit first.
    static std::array<int, 8> getBooleanArray(uint8_t byte);
};

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace mc

#pragma once
// Message digests and keyed digests of a text, written as upper-case hex ("%02X" per byte).
//
// The digests (md5Hash .. sha512Hash) read the text's bytes up to its first NUL. The keyed
// digests take the key up to its first NUL (its length counted in UTF-8 bytes); their message
// is the whole text, NUL bytes included, except for hmacMD5WithKey, which also stops at the
// first NUL. Stateless; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace mc {

class StringHash {
public:
    static std::string md5Hash(std::string_view text);
    static std::string sha1Hash(std::string_view text);
    static std::string sha224Hash(std::string_view text);
    static std::string sha256Hash(std::string_view text);
    static std::string sha384Hash(std::string_view text);
    static std::string sha512Hash(std::string_view text);

    static std::string hmacMD5WithKey(std::string_view text, std::string_view key);
    static std::string hmacSHA1WithKey(std::string_view text, std::string_view key);
    static std::string hmacSHA224WithKey(std::string_view text, std::string_view key);
    static std::string hmacSHA256WithKey(std::string_view text, std::string_view key);
    static std::string hmacSHA384WithKey(std::string_view text, std::string_view key);
    static std::string hmacSHA512WithKey(std::string_view text, std::string_view key);

    // The first `length` bytes as upper-case hex; the empty text for a length of 0 or below.
    static std::string stringFromBytes(const uint8_t* bytes, int32_t length);
};

}  // namespace mc

#include "common/StringHash.h"

#include "common/Digest.h"

namespace mc {

namespace {

using digest::Hash;

std::string_view cutAtNul(std::string_view s) {
    auto nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

std::string upperHex(const std::string& raw) {
    return StringHash::stringFromBytes(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int32_t>(raw.size()));
}

std::string digestOf(Hash hash, std::string_view text) { return upperHex(digest::of(hash, cutAtNul(text))); }

std::string hmacOf(Hash hash, std::string_view key, std::string_view message) {
    return upperHex(digest::hmac(hash, cutAtNul(key), message));
}

}  // namespace

std::string StringHash::md5Hash(std::string_view text) { return digestOf(Hash::Md5, text); }
std::string StringHash::sha1Hash(std::string_view text) { return digestOf(Hash::Sha1, text); }
std::string StringHash::sha224Hash(std::string_view text) { return digestOf(Hash::Sha224, text); }
std::string StringHash::sha256Hash(std::string_view text) { return digestOf(Hash::Sha256, text); }
std::string StringHash::sha384Hash(std::string_view text) { return digestOf(Hash::Sha384, text); }
std::string StringHash::sha512Hash(std::string_view text) { return digestOf(Hash::Sha512, text); }

std::string StringHash::hmacMD5WithKey(std::string_view text, std::string_view key) {
    return hmacOf(Hash::Md5, key, cutAtNul(text));
}
std::string StringHash::hmacSHA1WithKey(std::string_view text, std::string_view key) {
    return hmacOf(Hash::Sha1, key, text);
}
std::string StringHash::hmacSHA224WithKey(std::string_view text, std::string_view key) {
    return hmacOf(Hash::Sha224, key, text);
}
std::string StringHash::hmacSHA256WithKey(std::string_view text, std::string_view key) {
    return hmacOf(Hash::Sha256, key, text);
}
std::string StringHash::hmacSHA384WithKey(std::string_view text, std::string_view key) {
    return hmacOf(Hash::Sha384, key, text);
}
std::string StringHash::hmacSHA512WithKey(std::string_view text, std::string_view key) {
    return hmacOf(Hash::Sha512, key, text);
}

std::string StringHash::stringFromBytes(const uint8_t* bytes, int32_t length) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    if (!bytes || length <= 0) return out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (int32_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace mc

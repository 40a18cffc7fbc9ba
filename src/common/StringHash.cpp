#include "common/StringHash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace mc {

namespace {

std::string_view cutAtNul(std::string_view s) {
    auto nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

const unsigned char* bytesOf(std::string_view s) {
    // OpenSSL wants a valid pointer even for zero bytes.
    static const unsigned char none = 0;
    return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

std::string digest(const EVP_MD* md, std::string_view text) {
    text = cutAtNul(text);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytesOf(text), text.size(), out, &length, md, nullptr) != 1) return {};
    return StringHash::stringFromBytes(out, static_cast<int32_t>(length));
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
    key = cutAtNul(key);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(md, bytesOf(key), static_cast<int>(key.size()), bytesOf(message), message.size(), out, &length))
        return {};
    return StringHash::stringFromBytes(out, static_cast<int32_t>(length));
}

}  // namespace

std::string StringHash::md5Hash(std::string_view text) { return digest(EVP_md5(), text); }
std::string StringHash::sha1Hash(std::string_view text) { return digest(EVP_sha1(), text); }
std::string StringHash::sha224Hash(std::string_view text) { return digest(EVP_sha224(), text); }
std::string StringHash::sha256Hash(std::string_view text) { return digest(EVP_sha256(), text); }
std::string StringHash::sha384Hash(std::string_view text) { return digest(EVP_sha384(), text); }
std::string StringHash::sha512Hash(std::string_view text) { return digest(EVP_sha512(), text); }

std::string StringHash::hmacMD5WithKey(std::string_view text, std::string_view key) {
    return hmac(EVP_md5(), key, cutAtNul(text));
}
std::string StringHash::hmacSHA1WithKey(std::string_view text, std::string_view key) {
    return hmac(EVP_sha1(), key, text);
}
std::string StringHash::hmacSHA224WithKey(std::string_view text, std::string_view key) {
    return hmac(EVP_sha224(), key, text);
}
std::string StringHash::hmacSHA256WithKey(std::string_view text, std::string_view key) {
    return hmac(EVP_sha256(), key, text);
}
std::string StringHash::hmacSHA384WithKey(std::string_view text, std::string_view key) {
    return hmac(EVP_sha384(), key, text);
}
std::string StringHash::hmacSHA512WithKey(std::string_view text, std::string_view key) {
    return hmac(EVP_sha512(), key, text);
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

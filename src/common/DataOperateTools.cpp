#include "common/DataOperateTools.h"

#include <algorithm>

#include <glib.h>
#include <unicode/utf8.h>

#include "common/Digest.h"
#include "common/StringHash.h"
#include "platform/reachability.h"
#include "platform/services.h"

namespace mc {

namespace {

std::string_view cutAtNul(std::string_view s) {
    auto nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // callers pass hex digits only
}

std::string hmacBase64(digest::Hash hash, std::string_view key, std::string_view message) {
    const std::string raw = digest::hmac(hash, cutAtNul(key), cutAtNul(message));
    return DataOperateTools::base64encodeBytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

}  // namespace

std::optional<Bytes> DataOperateTools::convertHexStrToData(const std::optional<std::string>& hex) {
    if (!hex || hex->empty()) return std::nullopt;
    const std::string& s = *hex;
    Bytes out;
    out.reserve(s.size() / 2 + 1);
    size_t i = 0;
    if (s.size() % 2 == 1) out.push_back(static_cast<uint8_t>(hexValue(s[i++])));
    for (; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hexValue(s[i]) << 4 | hexValue(s[i + 1])));
    return out;
}

std::string DataOperateTools::convertDataToHexStr(const uint8_t* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string DataOperateTools::convertDataToHexStr(const std::optional<Bytes>& data) {
    if (!data) return {};
    return convertDataToHexStr(data->data(), data->size());
}

Bytes DataOperateTools::xorEncryptDecrypt(const Bytes& data, std::string_view withKey) {
    if (withKey.empty()) return data;
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        out[i] = data[i] ^ static_cast<uint8_t>(withKey[i % withKey.size()]);
    return out;
}

std::string DataOperateTools::xorEncryptDecryptString(const std::string& hex, std::string_view withKey) {
    auto bytes = convertHexStrToData(hex);
    if (!bytes) return {};
    return convertDataToHexStr(xorEncryptDecrypt(*bytes, withKey));
}

std::string DataOperateTools::sha256HashAndBase64For(std::string_view key, std::string_view content) {
    return hmacBase64(digest::Hash::Sha256, key, content);
}

std::string DataOperateTools::hmacSha1(std::string_view key, std::string_view text) {
    return hmacBase64(digest::Hash::Sha1, key, text);
}

std::string DataOperateTools::md5HexDigest(std::string_view text) {
    const std::string raw = digest::of(digest::Hash::Md5, cutAtNul(text));
    return convertDataToHexStr(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

std::string DataOperateTools::base64encodeBytes(const uint8_t* data, size_t size) {
    // GLib's encoder, without line breaks: one padded line. It counts in gsize and writes
    // straight into the result, which has the room its documentation asks for.
    if (size == 0) return {};
    std::string out((size / 3 + 1) * 4 + 4, '\0');
    gint state = 0, save = 0;
    gsize written = g_base64_encode_step(data, size, FALSE, out.data(), &state, &save);
    written += g_base64_encode_close(FALSE, out.data() + written, &state, &save);
    out.resize(written);
    return out;
}

std::string DataOperateTools::base64encode(std::string_view text) {
    return base64encodeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Decoded by hand because it is strict: the values come from outside (replies, the keychain, the
// page) and a damaged one must be refused, where GLib's decoder skips every character that is not
// Base64, white space and line breaks included.
std::optional<Bytes> DataOperateTools::base64decodeBytes(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Bytes out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=') {
                // Padding only at the end of the last quantum, never in its first two places.
                if (!last || k < 2) return std::nullopt;
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad) return std::nullopt;  // data after '='
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::optional<std::string> DataOperateTools::base64decode(std::string_view base64) {
    auto bytes = base64decodeBytes(base64);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

bool DataOperateTools::haveNetwork() {
    Reachability* r = Services::installed().platform().reachability;
    return r && r->isReachable();
}

std::string DataOperateTools::hmacSHA256WithSecret(std::string_view secret, std::string_view content) {
    return StringHash::hmacSHA256WithKey(content, secret);
}

int32_t DataOperateTools::HexIntTo10Int(int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    uint32_t r = (v & 0xFFu) << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
    return static_cast<int32_t>(r);
}

std::array<int, 8> DataOperateTools::getBooleanArray(uint8_t byte) {
    std::array<int, 8> flags{};
    for (int i = 0; i < 8; ++i) flags[i] = byte >> (7 - i) & 1;
    return flags;
}

bool isValidUtf8(std::string_view s) {
    // ICU's decoder of one code point, which refuses overlong forms, surrogates, values above
    // U+10FFFF and truncated sequences; NUL bytes are valid. One code point at a time keeps the
    // lengths it counts in int32_t small whatever the size of the text.
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t at = 0;
    while (at < s.size()) {
        const int32_t window = static_cast<int32_t>(std::min<size_t>(s.size() - at, U8_MAX_LENGTH));
        int32_t used = 0;
        UChar32 c;
        U8_NEXT(p + at, used, window, c);
        if (c < 0) return false;
        at += static_cast<size_t>(used);
    }
    return true;
}

}  // namespace mc

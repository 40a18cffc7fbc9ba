// The digests, keyed digests and Base64 of StringHash and DataOperateTools, compared with
// OpenSSL's libcrypto as an independent oracle: on the published vectors and on thousands of
// inputs from a fixed-seed generator (random lengths, NUL bytes, non-ASCII text, empty keys and
// keys longer than the hash's block), and the strict Base64 decoder's answers on random and
// damaged texts. The application itself does not link libcrypto; only this test does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/DataOperateTools.h"
#include "common/StringHash.h"

namespace mc::test {
namespace {

using T = DataOperateTools;

// ---- The oracle: OpenSSL, and the rules the headers document on top of it.

std::string_view cutAtNul(std::string_view s) { return s.substr(0, s.find('\0')); }

const unsigned char* ptr(std::string_view s) {
    static const unsigned char none = 0;
    return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

std::string raw(const unsigned char* p, unsigned int n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string ossDigest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(ptr(data), data.size(), out, &n, md, nullptr) != 1) ADD_FAILURE() << "EVP_Digest failed";
    return raw(out, n);
}

std::string ossHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(md, ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out, &n))
        ADD_FAILURE() << "HMAC failed";
    return raw(out, n);
}

std::string ossBase64(std::string_view data) {
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), ptr(data), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string hex(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The strict decoder's answer: OpenSSL's block decoder gives the values, the documented rules
// decide acceptance (OpenSSL's decoder itself trims white space, reads '=' anywhere as a zero
// and keeps the padding's bytes): a multiple of four characters of the alphabet, of which only
// the last one or two may be '='.
std::optional<std::string> strictOracle(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i < in.size() - pad; ++i)
        if (!inAlphabet(in[i])) return std::nullopt;
    if (in.empty()) return std::string();
    std::string out(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

// ---- Every operation compared with the oracle on one key and one message.

struct Algo {
    const char* name;
    const EVP_MD* (*md)();
    std::string (*digest)(std::string_view);
    std::string (*hmac)(std::string_view, std::string_view);
};
const Algo kAlgos[] = {
    {"md5", EVP_md5, StringHash::md5Hash, StringHash::hmacMD5WithKey},
    {"sha1", EVP_sha1, StringHash::sha1Hash, StringHash::hmacSHA1WithKey},
    {"sha224", EVP_sha224, StringHash::sha224Hash, StringHash::hmacSHA224WithKey},
    {"sha256", EVP_sha256, StringHash::sha256Hash, StringHash::hmacSHA256WithKey},
    {"sha384", EVP_sha384, StringHash::sha384Hash, StringHash::hmacSHA384WithKey},
    {"sha512", EVP_sha512, StringHash::sha512Hash, StringHash::hmacSHA512WithKey},
};

std::string describe(std::string_view key, std::string_view data) {
    auto head = [](std::string_view s) { return hex(s.substr(0, 24), false) + (s.size() > 24 ? "..." : ""); };
    return "key " + std::to_string(key.size()) + " bytes " + head(key) + ", message " + std::to_string(data.size()) +
           " bytes " + head(data);
}

void compareAll(std::string_view key, std::string_view data) {
    const std::string where = describe(key, data);
    for (const Algo& a : kAlgos) {
        // Digests read up to the first NUL.
        EXPECT_EQ(a.digest(data), hex(ossDigest(a.md(), cutAtNul(data)), true)) << a.name << ", " << where;
        // Keys stop at their first NUL; the message too for HMAC-MD5 only.
        const std::string_view message = a.md == EVP_md5 ? cutAtNul(data) : data;
        EXPECT_EQ(a.hmac(data, key), hex(ossHmac(a.md(), cutAtNul(key), message), true)) << "hmac " << a.name << ", "
                                                                                          << where;
    }
    EXPECT_EQ(T::sha256HashAndBase64For(key, data), ossBase64(ossHmac(EVP_sha256(), cutAtNul(key), cutAtNul(data))))
        << where;
    EXPECT_EQ(T::hmacSha1(key, data), ossBase64(ossHmac(EVP_sha1(), cutAtNul(key), cutAtNul(data)))) << where;
    EXPECT_EQ(T::hmacSHA256WithSecret(key, data), hex(ossHmac(EVP_sha256(), cutAtNul(key), data), true)) << where;
    EXPECT_EQ(T::md5HexDigest(data), hex(ossDigest(EVP_md5(), cutAtNul(data)), false)) << where;

    const std::string b64 = ossBase64(data);
    EXPECT_EQ(T::base64encode(data), b64) << where;
    EXPECT_EQ(T::base64encodeBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()), b64) << where;
    const auto decoded = T::base64decodeBytes(b64);
    EXPECT_TRUE(decoded && std::string(decoded->begin(), decoded->end()) == data) << where;
    const bool utf8 = isValidUtf8(data);
    EXPECT_EQ(T::base64decode(b64), utf8 ? std::optional<std::string>(std::string(data)) : std::nullopt) << where;
}

// ---- Inputs from a fixed seed.

class Inputs {
public:
    explicit Inputs(uint64_t seed) : rng_(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // Mostly short, often a few KiB, sometimes right at the hash blocks' edges.
    size_t length() {
        static const size_t edges[] = {0, 1, 2, 3, 55, 56, 57, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 255, 256};
        switch (below(10)) {
        case 0: return edges[below(std::size(edges))];
        case 1:
        case 2:
        case 3:
        case 4: return below(65);
        default: return below(4097);
        }
    }

    std::string text(size_t n) {
        std::string s;
        switch (below(5)) {
        case 0:  // any byte
            for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(below(256)));
            break;
        case 1:  // printable ASCII
            for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(' ' + below(95)));
            break;
        case 2:  // UTF-8 text outside ASCII: Latin, CJK, emoji (about n bytes)
            while (s.size() < n) appendUtf8(s, pickCodePoint());
            break;
        case 3:  // bytes from a small pool where the edges live
        {
            static const char pool[] = {'\0', 'a', '=', '\n', '\x80', '\xC3', '\xA9', '\xFF'};
            for (size_t i = 0; i < n; ++i) s.push_back(pool[below(sizeof pool)]);
            break;
        }
        default:  // ASCII with a NUL or two somewhere
            for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + below(26)));
            for (int k = 0; k < 2 && n; ++k) s[below(n)] = '\0';
        }
        return s;
    }

    // The empty key, short keys, and keys beyond the 64- and 128-byte blocks.
    std::string key() {
        switch (below(8)) {
        case 0: return "";
        case 1: return text(60 + below(12));
        case 2: return text(120 + below(20));
        case 3: return text(129 + below(300));
        default: return text(1 + below(40));
        }
    }

private:
    uint32_t pickCodePoint() {
        switch (below(4)) {
        case 0: return static_cast<uint32_t>(0xA0 + below(0x700));
        case 1: return static_cast<uint32_t>(0x4E00 + below(0x5000));
        case 2: return static_cast<uint32_t>(0x1F300 + below(0x300));
        default: return static_cast<uint32_t>(0x20 + below(0x5F));
        }
    }
    static void appendUtf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | cp >> 6));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | cp >> 12));
            s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | cp >> 18));
            s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::mt19937_64 rng_;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }
std::string counting(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// ---- Tests.

TEST(DigestOracle, AgreesWithOpenSslOnThePublishedVectors) {
    const std::string bigKey = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string bigData =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
        "to be hashed before being used by the HMAC algorithm.";
    const std::pair<std::string, std::string> pairs[] = {
        // RFC 4231 cases 1-4, 6, 7 (and RFC 2202's keys and data of the same shape)
        {repeat('\x0b', 20), "Hi There"},
        {"Jefe", "what do ya want for nothing?"},
        {repeat('\xaa', 20), repeat('\xdd', 50)},
        {counting(1, 25), repeat('\xcd', 50)},
        {repeat('\xaa', 131), bigKey},
        {repeat('\xaa', 131), bigData},
        // RFC 2202's remaining shapes
        {repeat('\x0b', 16), "Hi There"},
        {repeat('\xaa', 16), repeat('\xdd', 50)},
        {repeat('\x0c', 20), "Test With Truncation"},
        {repeat('\xaa', 80), bigKey},
        {repeat('\xaa', 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"},
        // RFC 4648's Base64 texts, with and without a key
        {"", ""},
        {"", "f"},
        {"", "fo"},
        {"", "foo"},
        {"", "foob"},
        {"", "fooba"},
        {"", "foobar"},
        // The project's own: NUL in key and message, a non-ASCII key, text outside ASCII
        {"key", std::string("ab\0cd", 5)},
        {std::string("key\0tail", 8), "ab"},
        {"\xC3\xA9", "abc"},
        {"\xC3", "abc"},
        {"SN-KEY", "\xC3\xA9t\xC3\xA9"},
        {"message", "key"},
        {std::string("key\0x", 5), std::string("message\0y", 9)},
        {"secret", "The quick brown fox jumps over the lazy dog"},
    };
    for (const auto& [key, data] : pairs) compareAll(key, data);
}

TEST(DigestOracle, AgreesWithOpenSslOnRandomKeysAndMessages) {
    Inputs in(0x5eed'd16e'57ULL);
    int nulInside = 0, longKeys = 0, emptyKeys = 0, big = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string key = in.key();
        const std::string data = in.text(in.length());
        nulInside += data.find('\0') != std::string::npos && data.back() != '\0';
        longKeys += key.size() > 128;
        emptyKeys += key.empty();
        big += data.size() > 2048;
        compareAll(key, data);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "stopped at round " << round;
    }
    // The draw reached the edges it is for.
    EXPECT_GT(nulInside, 300);
    EXPECT_GT(longKeys, 300);
    EXPECT_GT(emptyKeys, 200);
    EXPECT_GT(big, 500);
}

TEST(DigestOracle, Base64OfLargeInputsAgreesWithOpenSsl) {
    // Beyond a few MiB, over the size where an encoder that works in pieces would join them.
    Inputs in(77);
    for (size_t n : {size_t{3} << 20, (size_t{3} << 20) + 1, (size_t{3} << 20) + 2, (size_t{7} << 20) + 5}) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(in.below(256));
        const std::string b64 = ossBase64(data);
        EXPECT_EQ(T::base64encodeBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()), b64) << n;
        const auto back = T::base64decodeBytes(b64);
        EXPECT_TRUE(back && std::string(back->begin(), back->end()) == data) << n;
        EXPECT_EQ(StringHash::hmacSHA512WithKey(data, "k"), hex(ossHmac(EVP_sha512(), "k", data), true)) << n;
        EXPECT_EQ(StringHash::hmacSHA224WithKey(data, "k"), hex(ossHmac(EVP_sha224(), "k", data), true)) << n;
    }
}

// A message longer than a signed 32-bit count reaches: one MiB of bytes without a NUL, mapped
// again and again into one stretch of address space, so it costs one MiB of memory.
class RepeatedMapping {
public:
    RepeatedMapping(size_t piece, size_t total, uint64_t seed) : total_(total) {
        const int fd = memfd_create("digest-oracle", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(piece)) != 0) return;
        std::string bytes(piece, '\0');
        std::mt19937_64 rng(seed);
        for (auto& c : bytes) c = static_cast<char>(1 + rng() % 255);
        bool ok = pwrite(fd, bytes.data(), piece, 0) == static_cast<ssize_t>(piece);
        void* region = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED) ok = false;
        else base_ = static_cast<char*>(region);
        for (size_t at = 0; ok && at < total; at += piece)
            ok = mmap(base_ + at, piece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        close(fd);
        ready_ = ok;
    }
    ~RepeatedMapping() {
        if (base_) munmap(base_, total_);
    }
    bool ready() const { return ready_; }
    std::string_view view(size_t length) const { return {base_, length}; }

private:
    size_t total_;
    char* base_ = nullptr;
    bool ready_ = false;
};

TEST(DigestOracle, MessagesLongerThanA32BitCountAgreeWithOpenSsl) {
    constexpr size_t kPiece = size_t{1} << 20;
    constexpr size_t kTotal = (size_t{1} << 31) + kPiece;
    const RepeatedMapping mapping(kPiece, kTotal, 31);
    ASSERT_TRUE(mapping.ready()) << "could not map the message";
    const std::string_view message = mapping.view(kTotal - 3);  // odd, and past INT32_MAX
    ASSERT_GT(message.size(), size_t{INT32_MAX});
    // The real-time signature, HMAC-SHA1 in Base64: one of the fastest, as each pass over the
    // message takes seconds.
    EXPECT_EQ(T::hmacSha1("key", message), ossBase64(ossHmac(EVP_sha1(), "key", message)));
}

TEST(DigestOracle, StrictBase64DecoderAcceptsAndRefusesAsTheRulesSay) {
    Inputs in(0xba5e64);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // What damage is made of: the alphabet, padding, white space, the URL-safe letters, NUL, bytes
    // outside ASCII, and characters OpenSSL's own decoder skips or stops at.
    static const char noise[] = {'=', ' ', '\n', '\r', '\t', '-', '_', '\0', '\x80', '\xFF', '.', ':', '\x0b'};
    auto someChar = [&] {
        return in.below(3) ? alphabet[in.below(64)] : noise[in.below(sizeof noise)];
    };
    int accepted = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        switch (round % 3) {
        case 0: {  // a valid encoding, damaged once or twice
            text = ossBase64(in.text(in.below(48)));
            for (size_t k = 0, damages = 1 + in.below(2); k < damages; ++k) {
                const size_t at = text.empty() ? 0 : in.below(text.size() + 1);
                switch (in.below(5)) {
                case 0:
                    if (at < text.size()) text[at] = someChar();
                    break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), someChar()); break;
                case 2:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                case 3: text += in.below(2) ? "=" : "=="; break;
                default: text.resize(at); break;
                }
            }
            break;
        }
        case 1: {  // random characters, a multiple of four long, ending in '=' now and then
            const size_t n = 4 * in.below(8);
            for (size_t i = 0; i < n; ++i) text.push_back(in.below(8) ? alphabet[in.below(64)] : someChar());
            for (size_t p = in.below(4); p > 0 && p <= n; --p) text[n - p] = '=';
            break;
        }
        default:  // a valid encoding as it is
            text = ossBase64(in.text(in.below(48)));
        }
        const auto expected = strictOracle(text);
        const auto bytes = T::base64decodeBytes(text);
        ASSERT_EQ(bytes.has_value(), expected.has_value()) << "round " << round << ": " << hex(text, false);
        if (expected) {
            ASSERT_EQ(std::string(bytes->begin(), bytes->end()), *expected) << "round " << round << ": " << text;
            const auto asText = T::base64decode(text);
            ASSERT_EQ(asText, isValidUtf8(*expected) ? std::optional<std::string>(*expected) : std::nullopt) << text;
            ++accepted;
        } else {
            ASSERT_FALSE(T::base64decode(text).has_value()) << hex(text, false);
            ++refused;
        }
    }
    EXPECT_GT(accepted, 5000);
    EXPECT_GT(refused, 5000);
}

}  // namespace
}  // namespace mc::test

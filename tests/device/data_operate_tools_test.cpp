#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unicode/utf8.h>

#include "common/DataOperateTools.h"
#include "fake_platform.h"

namespace mc::test {
namespace {

using T = DataOperateTools;

TEST(DataOperateTools, HexTextToBytes) {
    struct Case {
        std::optional<std::string> hex;
        std::optional<Bytes> bytes;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},  // no buffer, not an empty one
        {"7", Bytes{0x07}},
        {"0A1b", Bytes{0x0A, 0x1B}},
        {"ABC", Bytes{0x0A, 0xBC}},  // odd length: one more leading zero
        {"ffFF00", Bytes{0xFF, 0xFF, 0x00}},
        {"12345", Bytes{0x01, 0x23, 0x45}},
    };
    for (const auto& c : cases) EXPECT_EQ(T::convertHexStrToData(c.hex), c.bytes) << c.hex.value_or("<unset>");
}

TEST(DataOperateTools, BytesToLowerCaseHex) {
    EXPECT_EQ(T::convertDataToHexStr(Bytes{0x00, 0xFF, 0x0A}), "00ff0a");
    EXPECT_EQ(T::convertDataToHexStr(Bytes{}), "");
    EXPECT_EQ(T::convertDataToHexStr(std::nullopt), "");
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string hex = T::convertDataToHexStr(all);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(504), "fcfdfeff");
    EXPECT_EQ(T::convertHexStrToData(hex), all);
}

TEST(DataOperateTools, XorOfBytesRepeatsTheKeyAndUndoesItself) {
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(T::xorEncryptDecrypt(data, ""), data);
    // Key "ab" (61 62) repeats from its first byte.
    EXPECT_EQ(T::xorEncryptDecrypt(data, "ab"), (Bytes{0x71, 0x42, 0x51, 0x22, 0x31}));
    // A key longer than the input: only its first bytes are used.
    EXPECT_EQ(T::xorEncryptDecrypt(Bytes{0x00, 0x00}, "xyz-long-key"), (Bytes{'x', 'y'}));
    // Multi-byte key characters count as their UTF-8 bytes (é = C3 A9).
    EXPECT_EQ(T::xorEncryptDecrypt(Bytes{0x00, 0x00, 0x00}, "\xC3\xA9"), (Bytes{0xC3, 0xA9, 0xC3}));
    EXPECT_EQ(T::xorEncryptDecrypt(T::xorEncryptDecrypt(data, "k3y"), "k3y"), data);
    EXPECT_TRUE(T::xorEncryptDecrypt(Bytes{}, "key").empty());
}

TEST(DataOperateTools, XorOfHexText) {
    EXPECT_EQ(T::xorEncryptDecryptString("", "key"), "");
    // ABC reads as 0A BC: four lower-case digits.
    EXPECT_EQ(T::xorEncryptDecryptString("ABC", "\x01\x02"), "0bbe");
    EXPECT_EQ(T::xorEncryptDecryptString("ABCD", ""), "abcd");  // lower-case even with no key
    const std::string serial = "3a7f00ee19c4b2";
    const std::string once = T::xorEncryptDecryptString(serial, "SN-KEY");
    EXPECT_NE(once, serial);
    EXPECT_EQ(T::xorEncryptDecryptString(once, "SN-KEY"), serial);
}

TEST(DataOperateTools, KeyedDigestsInBase64MatchThePublishedVectors) {
    const std::string k0b(20, '\x0b'), kaa(20, '\xaa'), dd(50, '\xdd');
    std::string k25;
    for (int i = 1; i <= 25; ++i) k25.push_back(static_cast<char>(i));
    const std::string cd(50, '\xcd'), kaa131(131, '\xaa'), kaa80(80, '\xaa');
    struct Case {
        const char* name;
        std::string key, data, sha256, sha1;  // RFC 4231 / RFC 2202 digests in Base64
    } cases[] = {
        {"case 1", k0b, "Hi There", "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c=", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
        {"case 2", "Jefe", "what do ya want for nothing?", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=",
         "7/zfauXrL6LSdBbV8YTfnCWafHk="},
        {"case 3", kaa, dd, "dz6pHjaADkaFTbjr0JGBpylZCYs++MEi2WNVFM7VZf4=", "El1zQrmsEc2Ro5r0iqF7T2PxddM="},
        {"case 4", k25, cd, "glWKOJpEPA6kzIGYmfIIOoXw+qPlePgHei4/9GcpZls=", "TJAH9AJiUMa8hBT5v1DIbC1yNdo="},
        {"empty key and message", "", "", "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0=",
         "+9sdGxiqbAgyS31ktx+3Y3BpDh0="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::sha256HashAndBase64For(c.key, c.data), c.sha256) << c.name;
        EXPECT_EQ(T::hmacSha1(c.key, c.data), c.sha1) << c.name;
    }
    // Larger-than-block keys (RFC 4231 case 6, RFC 2202 case 6).
    const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ(T::sha256HashAndBase64For(kaa131, big), "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q=");
    EXPECT_EQ(T::hmacSha1(kaa80, big), "qkrl4VJy0A6VcFY3zoo7Ve1AIRI=");
}

TEST(DataOperateTools, KeyedDigestsTakeKeyFirstAndStopAtNul) {
    const auto a = T::sha256HashAndBase64For("key", "message");
    EXPECT_EQ(a.size(), 44u);
    EXPECT_EQ(a.back(), '=');
    EXPECT_NE(a, T::sha256HashAndBase64For("message", "key"));
    const auto s = T::hmacSha1("key", "message");
    EXPECT_EQ(s.size(), 28u);
    EXPECT_EQ(s.back(), '=');
    EXPECT_NE(s, T::hmacSha1("message", "key"));
    // Key and message are both cut at their first NUL.
    EXPECT_EQ(T::sha256HashAndBase64For(std::string("key\0x", 5), std::string("message\0y", 9)), a);
    EXPECT_EQ(T::hmacSha1(std::string("key\0x", 5), std::string("message\0y", 9)), s);
}

TEST(DataOperateTools, HmacSha256WithSecretIsUpperCaseHexKeyedBySecret) {
    EXPECT_EQ(T::hmacSHA256WithSecret("Jefe", "what do ya want for nothing?"),
              "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
}

TEST(DataOperateTools, Md5InLowerCaseHex) {
    EXPECT_EQ(T::md5HexDigest(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(T::md5HexDigest("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(T::md5HexDigest(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DataOperateTools, Base64EncodesOnOneLineWithPadding) {
    struct Case {
        const char* text;
        const char* base64;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xC3\xA9t\xC3\xA9", "w6l0w6k="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::base64encode(c.text), c.base64) << c.text;
        EXPECT_EQ(T::base64decode(c.base64), std::optional<std::string>(c.text)) << c.base64;
    }
    // 57 bytes and more would be folded by a MIME encoder: never here.
    const std::string long_(200, 'x');
    EXPECT_EQ(T::base64encode(long_).find('\n'), std::string::npos);
    EXPECT_EQ(T::base64decode(T::base64encode(long_)), long_);
}

TEST(DataOperateTools, Base64DecodingIsStrict) {
    const char* invalid[] = {
        "Zm9v\nYmFy",  // line break
        "Zm9vYmFy\n",  // trailing line break
        "Zm9v YmFy",   // blank
        " Zm9v",       // leading blank
        "Zm9vYg",      // missing padding
        "Zm9vYg=",     // short padding
        "Zm9vY===",    // too much padding
        "Zg==Zg==",    // padding in the middle
        "Zm=v",        // data after padding
        "=Zm9",        // padding first
        "Zm9v!A==",    // outside the alphabet
        "Zm9v-_==",    // URL-safe alphabet is not this one
        "Zm9",         // not a multiple of four
    };
    for (const char* in : invalid) {
        EXPECT_FALSE(T::base64decode(in).has_value()) << in;
        EXPECT_FALSE(T::base64decodeBytes(in).has_value()) << in;
    }
}

TEST(DataOperateTools, Base64OfBytesThatAreNotUtf8DecodesToNoText) {
    const char* notUtf8[] = {
        "/w==",      // FF
        "wyg=",      // C3 28: bad continuation
        "wA==",      // C0: truncated
        "wIA=",      // C0 80: overlong NUL
        "7aCA",      // ED A0 80: surrogate D800
        "9JCAgA==",  // F4 90 80 80: beyond U+10FFFF
        "4oI=",      // E2 82: truncated three-byte sequence
    };
    for (const char* in : notUtf8) {
        EXPECT_FALSE(T::base64decode(in).has_value()) << in;
        EXPECT_TRUE(T::base64decodeBytes(in).has_value()) << in;  // valid Base64 all the same
    }
    // Four-byte characters and the highest code point are text.
    EXPECT_EQ(T::base64decode("8J+YgA=="), "\xF0\x9F\x98\x80");
    EXPECT_EQ(T::base64decode("9I+/vw=="), "\xF4\x8F\xBF\xBF");
}

TEST(DataOperateTools, Utf8CheckAgreesWithIcuOnRandomBytes) {
    std::mt19937 rng(20240611);
    // Bytes drawn mostly from the lead and continuation ranges, where the mistakes live.
    const uint8_t pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                            0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
    std::uniform_int_distribution<size_t> pick(0, sizeof pool - 1), length(0, 6);
    int valid = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string s(length(rng), '\0');
        for (auto& c : s) c = static_cast<char>(pool[pick(rng)]);
        bool icu = true;
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        int32_t i = 0, n = static_cast<int32_t>(s.size());
        while (i < n) {
            UChar32 cp;
            U8_NEXT(p, i, n, cp);
            if (cp < 0) {
                icu = false;
                break;
            }
        }
        valid += icu;
        ASSERT_EQ(isValidUtf8(s), icu) << T::convertDataToHexStr(p, s.size());
    }
    EXPECT_GT(valid, 1000);  // the draw reached both answers
}

TEST(DataOperateTools, ByteOrderReversal) {
    struct Case {
        uint32_t in, out;
    } cases[] = {
        {0x12345678u, 0x78563412u}, {0u, 0u}, {0x000000FFu, 0xFF000000u}, {0x80000000u, 0x00000080u},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        const auto in = static_cast<int32_t>(c.in);
        EXPECT_EQ(static_cast<uint32_t>(T::HexIntTo10Int(in)), c.out) << std::hex << c.in;
        EXPECT_EQ(T::HexIntTo10Int(T::HexIntTo10Int(in)), in);
    }
    EXPECT_LT(T::HexIntTo10Int(0xFF), 0);  // 0xFF comes back as the highest byte: negative
}

TEST(DataOperateTools, BitFlagsMostSignificantFirst) {
    EXPECT_EQ(T::getBooleanArray(0x05), (std::array<int, 8>{0, 0, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(T::getBooleanArray(0x81), (std::array<int, 8>{1, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(T::getBooleanArray(0x00), (std::array<int, 8>{}));
    EXPECT_EQ(T::getBooleanArray(0xFF), (std::array<int, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(DataOperateTools, HaveNetworkAsksThePlatformOnEveryCall) {
    FakePlatform fp;
    fp.install();
    fp.reachability.reachable = false;
    EXPECT_FALSE(T::haveNetwork());
    fp.reachability.reachable = true;
    EXPECT_TRUE(T::haveNetwork());
    EXPECT_EQ(fp.reachability.calls, 2);  // nothing cached
}

TEST(DataOperateTools, HaveNetworkIsNoWithoutAReachabilitySeam) {
    FakePlatform fp;
    fp.platform.reachability = nullptr;
    fp.install();
    EXPECT_FALSE(T::haveNetwork());
}

}  // namespace
}  // namespace mc::test

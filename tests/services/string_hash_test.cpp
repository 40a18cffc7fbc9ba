/*
 * Checks StringHash against published digests, then at its edges: embedded NUL bytes, keys beyond
 * ASCII and lengths of zero or less. Expected values are mostly written in lower case and raised
 * by upper(), because the functions return upper-case hex. The last tests concern SHA-224, whose
 * library keeps one set-up for the whole process. That state cannot be taken back once finished,
 * so the test that needs a foreign set-up runs in a child process, and another lets several
 * threads ask for the digest together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <gcrypt.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/StringHash.h"

namespace mc::test {
namespace {

// Reads two hex digits at a time, so "0b0b" gives two bytes of value 11. A single digit left at
// the end is dropped, and a pair that is not hex makes std::stoi throw.
std::string bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Joins the digits first and converts once, so hexByte must be exactly two digits: repeat("0b",
// 20) makes 40 digits and from them 20 bytes.
std::string repeat(const char* hexByte, size_t n) {
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += hexByte;
    return bytes(hex);
}
std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can have.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// Both ends are included: counting(1, 25) gives the 25 bytes 01 to 19 in hex, the key of RFC 4231
// case 4.
std::string counting(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s.push_back(static_cast<char>(i));
    return s;
}

using Keyed = std::string (*)(std::string_view, std::string_view);

struct KeyedCase {
    const char* name;
    Keyed op;
    // The key comes before the data here, as in the RFCs, while the functions take the data first;
    // the loop that runs the cases swaps them.
    std::string key, data, expected;  // expected in lower-case hex, as the RFCs print it
};

// HMAC-SHA-224/256/384/512 from RFC 4231 (cases 1-4, 6, 7), HMAC-SHA-1 and HMAC-MD5 from RFC 2202.
TEST(StringHash, KeyedDigestsMatchThePublishedVectors) {
    // Serves as the message, not the key. It goes with a key of 131 bytes, which is longer than
    // the block of SHA-256 (64 bytes) and of SHA-384 (128), so HMAC has to hash the key before
    // using it.
    const std::string bigKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string bigDataText =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
        "to be hashed before being used by the HMAC algorithm.";
    const KeyedCase cases[] = {
        {"4231-1 sha224", StringHash::hmacSHA224WithKey, repeat("0b", 20), "Hi There",
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"4231-1 sha256", StringHash::hmacSHA256WithKey, repeat("0b", 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4231-1 sha384", StringHash::hmacSHA384WithKey, repeat("0b", 20), "Hi There",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"4231-1 sha512", StringHash::hmacSHA512WithKey, repeat("0b", 20), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {"4231-2 sha224", StringHash::hmacSHA224WithKey, "Jefe", "what do ya want for nothing?",
         "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"4231-2 sha256", StringHash::hmacSHA256WithKey, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4231-2 sha384", StringHash::hmacSHA384WithKey, "Jefe", "what do ya want for nothing?",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"4231-2 sha512", StringHash::hmacSHA512WithKey, "Jefe", "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {"4231-3 sha256", StringHash::hmacSHA256WithKey, repeat("aa", 20), repeat("dd", 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4231-3 sha384", StringHash::hmacSHA384WithKey, repeat("aa", 20), repeat("dd", 50),
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        {"4231-4 sha256", StringHash::hmacSHA256WithKey, counting(1, 25), repeat("cd", 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"4231-4 sha384", StringHash::hmacSHA384WithKey, counting(1, 25), repeat("cd", 50),
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        {"4231-6 sha256", StringHash::hmacSHA256WithKey, repeat("aa", 131), bigKeyText,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"4231-6 sha384", StringHash::hmacSHA384WithKey, repeat("aa", 131), bigKeyText,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"4231-7 sha256", StringHash::hmacSHA256WithKey, repeat("aa", 131), bigDataText,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"4231-7 sha384", StringHash::hmacSHA384WithKey, repeat("aa", 131), bigDataText,
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
        {"2202-1 sha1", StringHash::hmacSHA1WithKey, repeat("0b", 20), "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2202-3 sha1", StringHash::hmacSHA1WithKey, repeat("aa", 20), repeat("dd", 50),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"2202-1 md5", StringHash::hmacMD5WithKey, repeat("0b", 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2202-2 md5", StringHash::hmacMD5WithKey, "Jefe", "what do ya want for nothing?",
         "750c783e6ab0b503eaa86e310a5db738"},
        {"2202-3 md5", StringHash::hmacMD5WithKey, repeat("aa", 16), repeat("dd", 50),
         "56be34521d144c88dbb8c733f0e8b3f6"},
        // The empty key is a key of no bytes.
        {"empty md5", StringHash::hmacMD5WithKey, "", "", "74e6f7298a9c2d168935f58c001bad88"},
        {"empty sha1", StringHash::hmacSHA1WithKey, "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"empty sha256", StringHash::hmacSHA256WithKey, "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // Data first, then key. With the two exchanged, nearly every vector would fail, but the rows
    // where both are empty would still pass.
    for (const auto& c : cases) EXPECT_EQ(c.op(c.data, c.key), upper(c.expected)) << c.name;
}

TEST(StringHash, DigestsAreUpperCaseHexOfTheKnownValues) {
    using Plain = std::string (*)(std::string_view);
    // The expected digest doubles as the label of a failure, which is enough to tell the rows
    // apart.
    struct Case {
        Plain op;
        const char* text;
        const char* expected;
    } cases[] = {
        {StringHash::md5Hash, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {StringHash::md5Hash, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {StringHash::sha1Hash, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {StringHash::sha224Hash, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {StringHash::sha256Hash, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {StringHash::sha384Hash, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {StringHash::sha512Hash, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.op(c.text), upper(c.expected)) << c.expected;
}

TEST(StringHash, NulCutsTheDigestsAndKeyedMd5ButNotTheOtherKeyedDigests) {
    // The length is given because a string made from the bare literal would end at the NUL and
    // hold just "ab".
    const std::string withNul("ab\0cd", 5);
    // Digests and HMAC-MD5 read up to the NUL.
    EXPECT_EQ(StringHash::sha256Hash(withNul), StringHash::sha256Hash("ab"));
    // Comparing with the digest of "ab" shows where reading stops: the NUL itself is not hashed
    // either.
    EXPECT_EQ(StringHash::md5Hash(withNul), StringHash::md5Hash("ab"));
    EXPECT_EQ(StringHash::hmacMD5WithKey(withNul, "key"), "20E6BEFB68893CD03CC29921F73663EC");
    // The other keyed digests take every byte of the message.
    EXPECT_EQ(StringHash::hmacSHA256WithKey(withNul, "key"),
              "7A2D134A4F0FE2A70469C715A6BAD9309F42C257BE8B71FB7703D356C262F1B3");
    // The same key with the message cut at the NUL gives another digest than the one above, so the
    // bytes from the NUL onwards did count there.
    EXPECT_EQ(StringHash::hmacSHA256WithKey("ab", "key"),
              "5C1C0C948CBEF5AD7D191E46E5901FA0395F85F694FA4633F665A1A637017B65");
    // The key always stops at its first NUL.
    EXPECT_EQ(StringHash::hmacSHA256WithKey("ab", std::string("key\0tail", 8)),
              StringHash::hmacSHA256WithKey("ab", "key"));
}

TEST(StringHash, NonAsciiKeyCountsItsUtf8Bytes) {
    // "é" is the two bytes C3 A9: a key cut to its first byte (or counted in characters) differs.
    EXPECT_EQ(StringHash::hmacSHA256WithKey("abc", "\xC3\xA9"),
              "8D220019B55F606D5633805C71DF72A256C1ED5E2E52CBBAEC1EBDA867EDABA9");
    // Were the key cut to its first byte, both calls would use C3 alone and agree.
    EXPECT_NE(StringHash::hmacSHA256WithKey("abc", "\xC3\xA9"), StringHash::hmacSHA256WithKey("abc", "\xC3"));
}

TEST(StringHash, StringFromBytesWritesUpperCaseHexAndNothingForNoLength) {
    // 00 and 0A are there for their leading zeros: each byte must give two digits, or the text
    // could not be split back into bytes.
    const uint8_t b[] = {0x00, 0x0A, 0xFF, 0x5C};
    EXPECT_EQ(StringHash::stringFromBytes(b, 4), "000AFF5C");
    EXPECT_EQ(StringHash::stringFromBytes(b, 2), "000A");
    EXPECT_EQ(StringHash::stringFromBytes(b, 0), "");
    // The length is signed. A negative one has to be caught before it is used as a size, where it
    // would turn into a huge number.
    EXPECT_EQ(StringHash::stringFromBytes(b, -3), "");
}

// SHA-224 comes from libgcrypt, which other libraries of the process (libsecret, WebKit) share.
constexpr const char* kSha224Abc = "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7";

TEST(StringHash, Sha224LeavesLibgcryptFinishedWithSecureMemory) {
    // A library that finds the initialisation finished skips its own set-up: it must then find
    // secure memory there, not switched off.
    ASSERT_EQ(StringHash::sha224Hash("abc"), kSha224Abc);
    // A query that changes nothing; it is true once some part of the process has declared the
    // set-up complete.
    EXPECT_TRUE(gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P));
    void* p = gcry_malloc_secure(64);
    ASSERT_NE(p, nullptr);
    // A pointer alone proves little, since with secure memory switched off gcry_malloc_secure
    // hands out ordinary memory. This asks whether the block really lies in the secure pool.
    EXPECT_TRUE(gcry_is_secure(p));
    gcry_free(p);
}

TEST(StringHash, Sha224KeepsTheSetUpOfWhoeverInitialisedLibgcryptFirst) {
    // In a fresh process: another part of it finishes libgcrypt's set-up without secure memory;
    // SHA-224 then works and leaves that set-up as it was.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program again for the child, so libgcrypt is untouched
    // there whatever ran before in this process; a mere fork would inherit its state. The child
    // can report only through its exit code: 0 means that both digests were right and that memory
    // is still not secure, so the earlier choice was respected. It has to end by std::exit,
    // because a statement that simply returns counts as a failed death test.
    EXPECT_EXIT(
        {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
            const bool digests = StringHash::sha224Hash("abc") == kSha224Abc &&
                                 StringHash::hmacSHA224WithKey("what do ya want for nothing?", "Jefe") ==
                                     "A30E01098BC6DBBF45690F3A7E9E6D0F8BBEA2A39E6148008FD05E44";
            void* p = gcry_malloc_secure(64);
            const bool secure = p && gcry_is_secure(p);
            gcry_free(p);
            std::exit(digests && !secure ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StringHashThreads, FirstSha224FromManyThreadsAtOnce) {
    // The first use sets libgcrypt up; threads that arrive together all get the right digests.
    constexpr int kThreads = 8;
    // Holds each thread until all eight have arrived, so their first calls fall as close together
    // as possible.
    std::latch start(kThreads);
    // Atomic because several threads may add to it. They count mismatches here, and a single check
    // follows in the main thread.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                if (StringHash::sha224Hash("abc") != kSha224Abc) ++wrong;
                // RFC 4231 case 1, so the keyed path is exercised alongside the plain one.
                if (StringHash::hmacSHA224WithKey("Hi There", std::string(20, '\x0b')) !=
                    "896FB1128ABBDF196832107CD49DF33F47B4B1169912BA4F53684B22")
                    ++wrong;
            }
        });
    }
    // The threads refer to start and wrong by reference, so they must be joined before the count
    // is read and before those locals go away; destroying a thread that was not joined would also
    // end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mc::test

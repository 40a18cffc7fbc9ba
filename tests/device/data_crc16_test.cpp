#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/DataCRC16.h"
#include "device/StructToClass.h"
#include "fake_platform.h"

namespace mc::test {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// (i * 7 + 3) mod 256 for i below n: longer than any 16-bit count.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

TEST(DataCRC16, Crc16IsXmodemStoredLowByteFirst) {
    struct Case {
        std::vector<uint8_t> data;
        uint16_t crc;
    } cases[] = {
        {{}, 0x0000},
        {{0x01}, 0x1021},
        {bytesOf("123456789"), 0x31C3},  // the published check value
        {pattern(70001), 0x8098},        // every byte of a buffer beyond 65,536 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataCRC16::crc16(c.data), (std::vector<uint8_t>{uint8_t(c.crc & 0xFF), uint8_t(c.crc >> 8)}))
            << c.data.size();
        EXPECT_EQ(crc16Bytes(c.data.data(), static_cast<int32_t>(c.data.size())), c.crc) << c.data.size();
    }
    const uint8_t one = 0x01;
    EXPECT_EQ(crc16Bytes(&one, 0), 0);
    EXPECT_EQ(crc16Bytes(&one, -5), 0);
    auto changedLast = pattern(70001);
    changedLast.back() ^= 0x40;
    EXPECT_NE(DataCRC16::crc16(changedLast), DataCRC16::crc16(pattern(70001)));
}

TEST(DataCRC16, Crc32IsZlibsAsASignedInteger) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t crc;
    } cases[] = {
        {{}, 0},
        {{0x00}, 0xD202EF8D},
        {bytesOf("123456789"), 0xCBF43926},
        {bytesOf("The quick brown fox jumps over the lazy dog"), 0x414FA339},
        {pattern(70001), 0x5C5C297A},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataCRC16::crc32(c.data), static_cast<int32_t>(c.crc)) << c.data.size();
    EXPECT_LT(DataCRC16::crc32(bytesOf("123456789")), 0);
}

TEST(DataCRC16, HexadecimalStringIsLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(DataCRC16::hexadecimalString({0x0A, 0xFF}), "0aff");
    EXPECT_EQ(DataCRC16::hexadecimalString({0x00, 0x01}), "0001");
    EXPECT_EQ(DataCRC16::hexadecimalString({}), "");
}

TEST(StructToClass, ByteSwapAndNotificationWithTheDataUnderItsKey) {
    EXPECT_EQ(StructToClass::bswap_32(0x11223344u), 0x44332211u);
    EXPECT_EQ(StructToClass::bswap_32(0x000000FFu), 0xFF000000u);

    FakePlatform fp;
    fp.install();
    std::vector<Notification> got;
    fp.notifications.addObserver("NOT_RESULT", [&](const Notification& n) { got.push_back(n); });
    StructToClass::parseStructData(std::string("payload"), "NOT_RESULT");
    StructToClass::parseStructData(std::any(), "NOT_RESULT");
    StructToClass::parseStructData(42, "OTHER");
    ASSERT_EQ(got.size(), 2u);  // delivered synchronously, only to the name's observers
    EXPECT_FALSE(got[0].object.has_value());
    ASSERT_EQ(got[0].userInfo.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(got[0].userInfo.at("KEY_RESULT_DATA")), "payload");
    EXPECT_TRUE(got[1].userInfo.empty());  // missing data: an empty dictionary
    EXPECT_FALSE(got[1].object.has_value());
}

}  // namespace
}  // namespace mc::test

#include "device/DataCRC16.h"

#include <array>

#include "common/DataOperateTools.h"

namespace mc {

namespace {

uint16_t crc16Update(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace

uint16_t crc16Bytes(const uint8_t* bytes, int32_t count) {
    if (!bytes || count <= 0) return 0;
    return crc16Update(0, bytes, static_cast<size_t>(count));
}

std::vector<uint8_t> DataCRC16::crc16(const std::vector<uint8_t>& data) {
    const uint16_t crc = crc16Update(0, data.data(), data.size());  // every byte, whatever the size
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

int32_t DataCRC16::crc32(const std::vector<uint8_t>& data) {
    std::array<uint32_t, 256> table;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF];
    return static_cast<int32_t>(crc ^ 0xFFFFFFFFu);
}

std::string DataCRC16::hexadecimalString(const std::vector<uint8_t>& data) {
    return DataOperateTools::convertDataToHexStr(data.data(), data.size());
}

}  // namespace mc

#pragma once
// Checksums and the hex rendering of byte buffers.
//
//   crc16: CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first, no reflection, no final
//          XOR), as two bytes, low byte first.
//   crc32: CRC-32 of zlib / ISO-HDLC, its 32 bits in a signed integer.
// Stateless; safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace mc {

class DataCRC16 {
public:
    static std::vector<uint8_t> crc16(const std::vector<uint8_t>& data);
    static int32_t crc32(const std::vector<uint8_t>& data);
    // Two lower-case hex digits per byte, no separators.
    static std::string hexadecimalString(const std::vector<uint8_t>& data);
};

// CRC-16/XMODEM of `count` bytes; 0 for a count of 0 or below.
uint16_t crc16Bytes(const uint8_t* bytes, int32_t count);

}  // namespace mc

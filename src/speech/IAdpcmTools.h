#pragma once
// What the session controller asks of the IMA ADPCM decoder. Safe on any thread.

#include <cstdint>
#include <vector>

namespace mc {

class IAdpcmTools {
public:
    virtual ~IAdpcmTools() = default;
    // Decodes one block into `outputLength` signed 16-bit little-endian samples
    // (outputLength * 2 bytes).
    virtual std::vector<uint8_t> adpcmToPcmWithData(const std::vector<uint8_t>& data, int32_t outputLength) = 0;
};

}  // namespace mc

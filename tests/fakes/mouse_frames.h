#pragma once
// Frames as the mouse sends them, for tests and fuzz targets that play the mouse.
#include <cstdint>
#include <vector>

namespace mc::test {

// A 16-byte command frame of the mouse: key or event `code`, with the battery level.
inline std::vector<uint8_t> mouseCommand(uint8_t code, uint8_t battery = 80) {
    std::vector<uint8_t> f(16, 0);
    f[0] = 0x0B;
    f[1] = 0x10;
    f[2] = 0x99;
    f[3] = battery;
    f[5] = code;
    return f;
}

}  // namespace mc::test

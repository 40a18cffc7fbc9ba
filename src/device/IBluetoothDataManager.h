#pragma once
// What the BLE write queue asks of the BLE link. Main thread only.

#include <cstdint>
#include <vector>

namespace mc {

class IBluetoothDataManager {
public:
    virtual ~IBluetoothDataManager() = default;
    // Writes the whole buffer to the command characteristic while one is known; length and
    // type are not used.
    virtual void sendData(const std::vector<uint8_t>& data, int64_t withLenght, int32_t withType) = 0;
    virtual void sendFileDeviceData(const std::vector<uint8_t>& data) = 0;
    virtual void fileAtData(const std::vector<uint8_t>& data) = 0;
};

}  // namespace mc

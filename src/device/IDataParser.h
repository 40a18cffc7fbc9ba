#pragma once
// What the BLE link needs of the BLE receive queue: taking one notified value.

#include <cstdint>
#include <memory>
#include <vector>

namespace mc {

class IDataParser {
public:
    virtual ~IDataParser() = default;
    // Appends a value to the queue (main thread). A null value is ignored.
    virtual void addCMDDataToList(std::shared_ptr<const std::vector<uint8_t>> value) = 0;
};

}  // namespace mc

#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace mc {

// Receiver of the BLE receive queue's values. Kind 1: a 16-byte device frame; kind 2: SBC
// data; kind 3: an IMA ADPCM block. Called on the queue's worker thread, once per value, in
// order, never overlapping; the frame dispatcher also calls it on the main thread.
class FileDataDelegate {
public:
    virtual ~FileDataDelegate() = default;
    virtual void fileData(int32_t kind, int32_t withLen, std::shared_ptr<const std::vector<uint8_t>> withDate) = 0;
};

}  // namespace mc

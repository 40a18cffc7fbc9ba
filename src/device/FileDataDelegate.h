#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace mc {

// The kind of a value handed to fileData.
enum FileDataKind : int32_t {
    kFileDataFrame = 1,  // a 16-byte device frame
    kFileDataSbc = 2,    // SBC data
    kFileDataAdpcm = 3,  // an IMA ADPCM block
};

// Receiver of the BLE receive queue's values, of the kinds above. Called on the queue's worker
// thread, once per value, in order, never overlapping; the frame dispatcher also calls it on the
// main thread.
class FileDataDelegate {
public:
    virtual ~FileDataDelegate() = default;
    virtual void fileData(int32_t kind, int32_t withLen, std::shared_ptr<const std::vector<uint8_t>> withDate) = 0;
};

}  // namespace mc

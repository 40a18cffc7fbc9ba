// Device SBC data in pieces of any size, each input on a decoder of its own (a run can be
// replayed from its input alone). The first byte chooses the piece size. The stream decodes to
// the same PCM whether it comes in pieces or in one call, in whole 16-bit samples.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/SBCStreamDecoder.h"

namespace {

std::vector<uint8_t> decode(const uint8_t* data, size_t size, size_t piece) {
    mc::SBCStreamDecoder decoder(&mc_sbc_ffmpeg_api);
    decoder.initSBCDecodec();
    if (!decoder.isReady()) __builtin_trap();
    std::vector<uint8_t> all;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) {
        if (pcm.empty() || pcm.size() % 2) __builtin_trap();
        all.insert(all.end(), pcm.begin(), pcm.end());
    });
    for (size_t pos = 0; pos < size; pos += piece) {
        // Each piece in a buffer of its own size, so a read past it is caught.
        std::vector<uint8_t> bytes(data + pos, data + std::min(size, pos + piece));
        decoder.decodeSBCData(bytes.data(), bytes.size());
    }
    if (!decoder.isReady()) __builtin_trap();  // the codec could not be set up
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const std::vector<uint8_t> inPieces = decode(data + 1, size - 1, piece);
    if (piece < size - 1 && decode(data + 1, size - 1, size - 1) != inPieces) __builtin_trap();
    return 0;
}

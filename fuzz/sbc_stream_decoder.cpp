// Device SBC data in pieces of any size: the first byte chooses the piece size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/SBCStreamDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mc::SBCStreamDecoder* decoder = [] {
        auto* d = new mc::SBCStreamDecoder();
        d->initSBCDecodec();
        return d;
    }();
    size_t samples = 0;
    decoder->setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) {
        if (pcm.empty() || pcm.size() % 2) __builtin_trap();
        samples += pcm.size() / 2;
    });
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    for (size_t pos = 1; pos < size; pos += piece) decoder->decodeSBCData(data + pos, std::min(piece, size - pos));
    return 0;
}

// ADPCM blocks of any length and output lengths, and the multi-channel decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/AdpcmTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        auto pcm = mc::AdpcmTools::adpcmToPcmWithData(data, size, 248);
        if (!pcm || pcm->size() != 496) __builtin_trap();
        return 0;
    }
    const int32_t outputLength = static_cast<int32_t>(data[0]) * 4 - 8;
    const int32_t channels = data[1] % 5;
    // The block lives in a buffer of its own size, so a read past it is caught.
    std::vector<uint8_t> block(data + 2, data + size);
    auto pcm = mc::AdpcmTools::adpcmToPcmWithData(block.data(), block.size(), outputLength);
    if (outputLength < 0 ? pcm.has_value() : (!pcm || pcm->size() != static_cast<size_t>(outputLength) * 2))
        __builtin_trap();
    std::vector<mc::AdpcmChannelState> state(static_cast<size_t>(channels));
    for (size_t c = 0; c < state.size() && c + 2 < size; ++c) {
        state[c].predictor = static_cast<int32_t>(data[c + 2]) * 300 - 40000;
        state[c].stepIndex = static_cast<int16_t>(data[c + 2] - 100);
    }
    auto multi = mc::AdpcmTools::decodeADPCMToPCM(block.data(), block.size(), 16000, channels, state);
    if (multi && channels > 0 && multi->size() != block.size() / static_cast<size_t>(channels) * 4 * static_cast<size_t>(channels))
        __builtin_trap();
    return 0;
}

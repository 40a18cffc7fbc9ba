// ADPCM blocks of any length, decoded into any number of samples (odd, even, negative), and the
// multi-channel decoder.
//
// Input: bytes 0-1 the sample count (signed, little-endian, modulo 1024), byte 2 the channel
// count of the multi-channel decoder and the start of its channel states; the rest is the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/AdpcmTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        auto pcm = mc::AdpcmTools::adpcmToPcmWithData(data, size, 248);
        if (!pcm || pcm->size() != 496) __builtin_trap();
        return 0;
    }
    const int32_t outputLength = static_cast<int16_t>(data[0] | data[1] << 8) % 1024;
    const int32_t channels = data[2] % 5;
    // The block lives in a buffer of its own size, so a read past it is caught.
    std::vector<uint8_t> block(data + 3, data + size);
    auto pcm = mc::AdpcmTools::adpcmToPcmWithData(block.data(), block.size(), outputLength);
    if (outputLength < 0 ? pcm.has_value() : (!pcm || pcm->size() != static_cast<size_t>(outputLength) * 2))
        __builtin_trap();
    if (pcm) {
        // Samples follow one another: one sample more leaves the ones before unchanged, and a
        // sample the block holds no code for is 0.
        auto longer = mc::AdpcmTools::adpcmToPcmWithData(block.data(), block.size(), outputLength + 1);
        if (!longer || longer->size() != pcm->size() + 2 || !std::equal(pcm->begin(), pcm->end(), longer->begin()))
            __builtin_trap();
        const size_t codes = block.size() >= 5 ? (block.size() - 4) * 2 : 0;
        if (static_cast<size_t>(outputLength) >= codes && (longer->end()[-1] != 0 || longer->end()[-2] != 0))
            __builtin_trap();
    }

    std::vector<mc::AdpcmChannelState> state(static_cast<size_t>(channels));
    for (size_t c = 0; c < state.size() && c + 3 < size; ++c) {
        state[c].predictor = static_cast<int32_t>(data[c + 3]) * 300 - 40000;
        state[c].stepIndex = static_cast<int16_t>(data[c + 3] - 100);
    }
    auto multi = mc::AdpcmTools::decodeADPCMToPCM(block.data(), block.size(), 16000, channels, state);
    if (multi.has_value() != (!block.empty() && channels > 0)) __builtin_trap();
    if (multi && multi->size() != block.size() / static_cast<size_t>(channels) * 4 * static_cast<size_t>(channels))
        __builtin_trap();
    return 0;
}

#pragma once
// IMA ADPCM decoding of the mouse's audio blocks into 16 kHz mono signed 16-bit little-endian
// PCM, a multi-channel decoder with caller-supplied state, and a one-shot PCM playback.
//
// Block format: a 2-byte little-endian signed predictor, a 1-byte step index (a value above 88
// counts as 88), a reserved byte, then 4-bit codes, high nibble first. The header's predictor is
// not itself a sample. 128 bytes decode to 248 samples. Blocks are independent of one another;
// the decoders keep no state and run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speech/IAdpcmTools.h"

namespace mc {

// The decoding state of one channel of the multi-channel decoder.
struct AdpcmChannelState {
    int32_t predictor = 0;
    int16_t stepIndex = 0;
};

class AdpcmTools {
public:
    static constexpr size_t kHeaderBytes = 4;
    static constexpr int kMaxStepIndex = 88;

    // Decodes one block into exactly `outputLength` samples (outputLength * 2 bytes). Samples for
    // which the block holds no code are 0; a block shorter than 5 bytes gives all zeros. Never
    // reads past the block. outputLength 0 gives empty data, a negative one nothing.
    static std::optional<std::vector<uint8_t>> adpcmToPcmWithData(const uint8_t* data, size_t length,
                                                                  int32_t outputLength);
    static std::optional<std::vector<uint8_t>> adpcmToPcmWithData(const std::vector<uint8_t>& data,
                                                                  int32_t outputLength) {
        return adpcmToPcmWithData(data.data(), data.size(), outputLength);
    }

    // Decodes header-less codes laid out planar by channel (channel c owns the n = length /
    // channels bytes at c * n) into interleaved samples, 2 * n frames. `initialState` holds one
    // record per channel and is not changed. Nothing when the data is empty, the channel count is
    // below 1 or fewer state records than channels are given. `sampleRate` plays no part.
    static std::optional<std::vector<uint8_t>> decodeADPCMToPCM(const uint8_t* data, size_t length,
                                                                int32_t sampleRate, int32_t channels,
                                                                std::span<const AdpcmChannelState> initialState);

    // Plays interleaved signed 16-bit PCM once, in the background, on the installed audio system's
    // default output; returns at once. Does nothing for empty data, a non-positive rate or channel
    // count, or when there is no audio system.
    static void playPCMAudio(const std::vector<uint8_t>& data, int32_t sampleRate, int32_t channels);

    // The block decoding the session controller drives, done by adpcmToPcmWithData (an object,
    // since the controller is given its collaborators). A block that decodes to nothing gives
    // empty data. Any thread.
    class BlockDecoder final : public IAdpcmTools {
    public:
        std::vector<uint8_t> adpcmToPcmWithData(const std::vector<uint8_t>& data, int32_t outputLength) override {
            return AdpcmTools::adpcmToPcmWithData(data, outputLength).value_or(std::vector<uint8_t>{});
        }
    };
};

}  // namespace mc

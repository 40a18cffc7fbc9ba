#pragma once
// What the session controller asks of the SBC stream decoder. The controller serialises
// startNewStream, setOnRecvPCMData and decodeSBCData under one lock of its own.

#include <functional>
#include <vector>

namespace mc {

class ISBCStreamDecoder {
public:
    using PCMHandler = std::function<void(const std::vector<uint8_t>& pcm)>;
    virtual ~ISBCStreamDecoder() = default;
    // Makes the decoder objects; once, when the session controller is made.
    virtual void initSBCDecodec() = 0;
    // Starts a new stream (a dictation, a meeting): what follows decodes as on a new decoder,
    // with nothing kept from the stream before (no partial frame, no decoder state).
    virtual void startNewStream() = 0;
    // The receiver of each decoded PCM chunk.
    virtual void setOnRecvPCMData(PCMHandler onRecvPCMData) = 0;
    // Decodes bytes of the stream (split anywhere); calls the receiver once per decoded packet,
    // on the calling thread, before returning.
    virtual void decodeSBCData(const std::vector<uint8_t>& data) = 0;
};

}  // namespace mc

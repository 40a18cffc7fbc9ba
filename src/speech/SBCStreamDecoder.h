#pragma once
// Decodes the mouse's SBC stream (SBC or mSBC frames) with FFmpeg's SBC parser and decoder.
// Bytes arrive in pieces split anywhere; an incomplete frame is kept until the piece that
// completes it, and bytes that start no frame are skipped. The PCM of every decoded frame (the
// first channel, signed 16-bit little-endian) goes to onRecvPCMData on the calling thread, in
// the call that supplied the frame's last byte, before decodeSBCData returns.
//
// Nothing is resampled. The system's PCM is 16 kHz mono, so a packet that decodes to any other
// rate (or to a sample format other than signed 16-bit) is dropped rather than passed on as if
// it were 16 kHz audio.
//
// Calls are serialised: one decode runs at a time. The receiver runs under that serialisation
// and must not call back into the decoder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "speech/ISBCStreamDecoder.h"

extern "C" {
struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
}

namespace mc {

class Services;

class SBCStreamDecoder final : public ISBCStreamDecoder {
public:
    static constexpr int32_t kSampleRate = 16000;
    using PCMReceiver = PCMHandler;

    SBCStreamDecoder() = default;
    ~SBCStreamDecoder() override;
    SBCStreamDecoder(const SBCStreamDecoder&) = delete;
    SBCStreamDecoder& operator=(const SBCStreamDecoder&) = delete;

    // The shared decoder of the installed Services, made once even under concurrent first calls.
    static SBCStreamDecoder& sharedInstance();
    // The shared decoder of `services`.
    static SBCStreamDecoder& sharedInstance(Services& services);

    // Makes the FFmpeg objects. Decoding works only after a complete set-up.
    void initSBCDecodec() override;
    // Frees them; decodeSBCData does nothing until initSBCDecodec runs again.
    void finishSBCDecode();
    // Starts a new stream: the bytes that follow decode as on a decoder that has seen nothing
    // before (no partial frame and no decoder state is kept from the stream so far).
    void startNewStream() override;

    void setOnRecvPCMData(PCMReceiver receiver) override;
    PCMReceiver onRecvPCMData() const;

    // Feeds a piece of the stream, of any length.
    void decodeSBCData(const uint8_t* data, size_t length);
    void decodeSBCData(const std::vector<uint8_t>& data) override { decodeSBCData(data.data(), data.size()); }

    // The PCM of every frame decoded from one packet (possibly empty).
    std::vector<uint8_t> decodeAudioData(AVCodecContext* codecContext, AVPacket* pkt, AVFrame* frame);

    // Stores the name of an FFmpeg sample format ("s16le" for 1, ...) and returns 0, or stores
    // null and returns -1 for a value outside the 13 known ones.
    int get_format_from_sample_fmt(const char** fmt, int32_t sampleFormat) const;

    bool isReady() const;

    // Plain fields that the decoder itself does not use.
    AVFrame* sbcFrame() const { return sbcFrame_; }
    void setSbcFrame(AVFrame* v) { sbcFrame_ = v; }
    const AVCodec* sbcCodec() const { return sbcCodec_; }
    void setSbcCodec(const AVCodec* v) { sbcCodec_ = v; }
    AVCodecContext* sbcCodecCtx() const { return sbcCodecCtx_; }
    void setSbcCodecCtx(AVCodecContext* v) { sbcCodecCtx_ = v; }
    AVPacket* sbcPacket() const { return sbcPacket_; }
    void setSbcPacket(AVPacket* v) { sbcPacket_ = v; }
    AVCodecParserContext* sbcParser() const { return sbcParser_; }
    void setSbcParser(AVCodecParserContext* v) { sbcParser_ = v; }

    // A frame's length from its header (0: no frame starts there) and its sample rate.
    struct FrameHeader {
        size_t length = 0;
        int sampleRate = 0;
    };

private:
    void freeLocked();
    // Makes and opens the parser and the context for `codec`; false when one cannot be made.
    bool openLocked(const AVCodec* codec);
    void decodeFrame(const uint8_t* frame, const FrameHeader& header, const PCMReceiver& receiver);

    mutable std::mutex mutex_;  // serialises decoding and set-up
    AVCodecContext* codecContext_ = nullptr;
    AVCodecParserContext* parserContext_ = nullptr;
    AVFrame* decodecAVFrame_ = nullptr;
    AVPacket* decodecAVPacket_ = nullptr;
    bool ready_ = false;
    std::vector<uint8_t> pending_;      // the start of a frame not yet complete
    std::vector<uint8_t> frameBuffer_;  // one whole frame, padded, as the parser gets it

    mutable std::mutex receiverMutex_;
    PCMReceiver onRecvPCMData_;

    AVFrame* sbcFrame_ = nullptr;
    const AVCodec* sbcCodec_ = nullptr;
    AVCodecContext* sbcCodecCtx_ = nullptr;
    AVPacket* sbcPacket_ = nullptr;
    AVCodecParserContext* sbcParser_ = nullptr;
};

}  // namespace mc

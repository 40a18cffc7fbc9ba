#pragma once
// Decodes the mouse's SBC stream (SBC or mSBC frames) with FFmpeg's SBC parser and decoder.
// Bytes arrive in pieces split anywhere; an incomplete frame is kept until the piece that
// completes it, and bytes that start no frame are skipped. The PCM of every decoded frame (the
// first channel, signed 16-bit little-endian) goes to onRecvPCMData on the calling thread, in
// the call that supplied the frame's last byte, before decodeSBCData returns.
//
// FFmpeg lives in a module of its own (libmc_sbc_ffmpeg.so, speech/sbc_ffmpeg/), so that the
// program neither needs nor maps it until SBC audio comes: initSBCDecodec only prepares, and the
// first data handed to decodeSBCData loads the module and makes the FFmpeg objects, on the
// calling thread and under the decoder's lock, before that data is decoded (nothing is dropped
// while it loads). A module that cannot be loaded (missing, without its entry point, of another
// version) is tried once per process and said once in the log with its reason; the FFmpeg
// objects are tried once per set-up (a failure, such as an FFmpeg without an SBC decoder, is
// said once per process). After a failure the data is dropped, as before a set-up. The module
// is never unloaded.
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
#include <string>
#include <vector>

#include "speech/ISBCStreamDecoder.h"
#include "speech/sbc_ffmpeg/sbc_ffmpeg_api.h"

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
    static constexpr int32_t kSampleRate = MC_SBC_FFMPEG_PCM_RATE;
    using PCMReceiver = PCMHandler;
    // A codec table linked into the program instead of the module (fuzz targets, benchmarks).
    using LinkedCodec = const McSbcFfmpegApi* (*)();

    // Decodes with the module that ships with this program (codecModulePath()).
    SBCStreamDecoder();
    // Decodes with the module at `modulePath`.
    explicit SBCStreamDecoder(std::string modulePath);
    // Decodes with a codec linked in; nothing is loaded.
    explicit SBCStreamDecoder(LinkedCodec linked);
    ~SBCStreamDecoder() override;
    SBCStreamDecoder(const SBCStreamDecoder&) = delete;
    SBCStreamDecoder& operator=(const SBCStreamDecoder&) = delete;

    // The shared decoder of the installed Services, made once even under concurrent first calls.
    static SBCStreamDecoder& sharedInstance();
    // The shared decoder of `services`.
    static SBCStreamDecoder& sharedInstance(Services& services);

    // The codec module installed with this program, or the build tree's for a program of the
    // build tree.
    static std::string codecModulePath();

    // Prepares the decoder: the FFmpeg objects are made (and the module loaded) at the first
    // data. A second set-up replaces the first.
    void initSBCDecodec() override;
    // Frees the FFmpeg objects; decodeSBCData does nothing until initSBCDecodec runs again.
    void finishSBCDecode();
    // Starts a new stream: the bytes that follow decode as on a decoder that has seen nothing
    // before (no partial frame and no decoder state is kept from the stream so far).
    void startNewStream() override;

    void setOnRecvPCMData(PCMReceiver receiver) override;
    PCMReceiver onRecvPCMData() const;

    // Feeds a piece of the stream, of any length.
    void decodeSBCData(const uint8_t* data, size_t length);
    void decodeSBCData(const std::vector<uint8_t>& data) override { decodeSBCData(data.data(), data.size()); }

    // The PCM of every frame decoded from one packet (possibly empty); empty while the codec is
    // not loaded.
    std::vector<uint8_t> decodeAudioData(AVCodecContext* codecContext, AVPacket* pkt, AVFrame* frame);

    // Stores the name of an FFmpeg sample format ("s16le" for 1, ...) and returns 0, or stores
    // null and returns -1 for a value outside the 13 known ones.
    int get_format_from_sample_fmt(const char** fmt, int32_t sampleFormat) const;

    // Set up, and not known to have failed: data handed over now is decoded (loading the codec
    // first, if it is not yet).
    bool isReady() const;
    // Whether this decoder's FFmpeg objects are made (after its first data, until the tear-down).
    bool isCodecOpen() const;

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

    struct Codec;  // a codec as this process found it

private:
    enum class State { Idle, Prepared, Open, Failed };

    void freeLocked();
    // Loads the codec (once per process) and makes this decoder's FFmpeg objects; false, and
    // the state Failed, when either fails.
    bool openLocked();
    Codec& findCodec() const;
    void decodeFrame(const uint8_t* frame, const FrameHeader& header, const PCMReceiver& receiver);

    const std::string modulePath_;  // empty: codecModulePath(), found at the first load
    const LinkedCodec linked_ = nullptr;

    mutable std::mutex mutex_;  // serialises decoding and set-up
    State state_ = State::Idle;
    const McSbcFfmpegApi* api_ = nullptr;  // the loaded codec's table (stays valid: never unloaded)
    McSbcCodec* codec_ = nullptr;          // this decoder's FFmpeg objects
    std::vector<uint8_t> pending_;         // the start of a frame not yet complete

    mutable std::mutex receiverMutex_;
    PCMReceiver onRecvPCMData_;

    AVFrame* sbcFrame_ = nullptr;
    const AVCodec* sbcCodec_ = nullptr;
    AVCodecContext* sbcCodecCtx_ = nullptr;
    AVPacket* sbcPacket_ = nullptr;
    AVCodecParserContext* sbcParser_ = nullptr;
};

}  // namespace mc

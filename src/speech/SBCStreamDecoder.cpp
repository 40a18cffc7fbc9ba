#include "speech/SBCStreamDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>

#include "platform/services.h"

namespace mc {

SBCStreamDecoder::~SBCStreamDecoder() {
    std::lock_guard lock(mutex_);
    freeLocked();
}

SBCStreamDecoder& SBCStreamDecoder::sharedInstance() { return sharedInstance(Services::installed()); }

SBCStreamDecoder& SBCStreamDecoder::sharedInstance(Services& services) {
    return services.get<SBCStreamDecoder>([](Services&) { return std::make_shared<SBCStreamDecoder>(); });
}

void SBCStreamDecoder::initSBCDecodec() {
    std::lock_guard lock(mutex_);
    freeLocked();  // a second set-up replaces the first instead of leaking it
    decodecAVPacket_ = av_packet_alloc();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SBC);
    if (!codec) return;
    ready_ = openLocked(codec) && decodecAVPacket_ != nullptr;
}

bool SBCStreamDecoder::openLocked(const AVCodec* codec) {
    parserContext_ = av_parser_init(codec->id);
    if (!parserContext_) return false;
    codecContext_ = avcodec_alloc_context3(codec);
    if (!codecContext_) return false;
    // A context that fails to open decodes nothing: every packet is then refused.
    avcodec_open2(codecContext_, codec, nullptr);
    // Whole frames only reach the parser (see decodeSBCData).
    parserContext_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return true;
}

void SBCStreamDecoder::startNewStream() {
    std::lock_guard lock(mutex_);
    if (!ready_) return;
    pending_.clear();
    // FFmpeg's SBC decoder keeps its synthesis filter state in its context and cannot be flushed
    // of it: the parser and the context are made anew (the packet and the frame hold nothing
    // between decodes).
    const AVCodec* codec = codecContext_->codec;
    av_parser_close(parserContext_);
    parserContext_ = nullptr;
    avcodec_free_context(&codecContext_);
    ready_ = openLocked(codec);
}

void SBCStreamDecoder::finishSBCDecode() {
    std::lock_guard lock(mutex_);
    freeLocked();
}

void SBCStreamDecoder::freeLocked() {
    ready_ = false;
    avcodec_free_context(&codecContext_);
    if (parserContext_) av_parser_close(parserContext_);
    parserContext_ = nullptr;
    av_frame_free(&decodecAVFrame_);
    av_packet_free(&decodecAVPacket_);
    pending_.clear();
}

bool SBCStreamDecoder::isReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

void SBCStreamDecoder::setOnRecvPCMData(PCMReceiver receiver) {
    std::lock_guard lock(receiverMutex_);
    onRecvPCMData_ = std::move(receiver);
}

SBCStreamDecoder::PCMReceiver SBCStreamDecoder::onRecvPCMData() const {
    std::lock_guard lock(receiverMutex_);
    return onRecvPCMData_;
}

namespace {

using FrameHeader = SBCStreamDecoder::FrameHeader;

constexpr uint8_t kSyncWord = 0x9C;
constexpr uint8_t kMsbcSyncWord = 0xAD;
constexpr size_t kMsbcFrameBytes = 57;
constexpr size_t kHeaderBytes = 3;  // enough to know a frame's length

// The frame whose header starts at `h` (kHeaderBytes readable).
FrameHeader frameHeader(const uint8_t* h) {
    static constexpr int kSampleRates[4] = {16000, 32000, 44100, 48000};
    if (h[0] == kMsbcSyncWord && h[1] == 0 && h[2] == 0) return {kMsbcFrameBytes, 16000};
    if (h[0] != kSyncWord) return {};
    enum { kMono = 0, kDualChannel = 1, kStereo = 2, kJointStereo = 3 };
    const size_t blocks = ((static_cast<size_t>(h[1] >> 4) & 0x03) + 1) * 4;
    const int mode = (h[1] >> 2) & 0x03;
    const size_t subbands = ((static_cast<size_t>(h[1]) & 0x01) + 1) * 4;
    const size_t bitpool = h[2];
    const size_t channels = mode == kMono ? 1 : 2;
    const size_t joint = mode == kJointStereo ? 1 : 0;
    const size_t audioBits = (mode == kDualChannel ? 2 : 1) * blocks * bitpool + joint * subbands;
    return {4 + subbands * channels / 2 + (audioBits + 7) / 8, kSampleRates[(h[1] >> 6) & 0x03]};
}

}  // namespace

void SBCStreamDecoder::decodeSBCData(const uint8_t* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (!ready_ || !data || length == 0) return;
    if (!decodecAVFrame_) {
        decodecAVFrame_ = av_frame_alloc();
        if (!decodecAVFrame_) return;
    }
    const PCMReceiver receiver = onRecvPCMData();

    // Frames are reassembled here and reach the parser whole: FFmpeg's SBC parser keeps only a
    // frame's first piece between calls, reads past the input when a header is split, and holds
    // a complete frame back until more bytes come. A frame is decoded in the call that supplies
    // its last byte.
    // Bytes left from earlier calls are completed from the new ones; after that the frames are
    // taken from the caller's bytes directly, and whatever starts a frame and is left over is
    // kept for the next call.
    size_t used = 0;  // of the caller's bytes
    while (!pending_.empty() && used < length) {
        if (pending_.size() < kHeaderBytes) {
            pending_.push_back(data[used++]);
            continue;
        }
        const FrameHeader header = frameHeader(pending_.data());
        if (header.length == 0) {  // not a frame start: look for the next sync word
            pending_.erase(pending_.begin());
            continue;
        }
        const size_t take = std::min(header.length - pending_.size(), length - used);
        pending_.insert(pending_.end(), data + used, data + used + take);
        used += take;
        if (pending_.size() == header.length) {
            decodeFrame(pending_.data(), header, receiver);
            pending_.clear();
        }
    }
    while (length - used >= kHeaderBytes) {
        const FrameHeader header = frameHeader(data + used);
        if (header.length == 0) {
            ++used;
            continue;
        }
        if (length - used < header.length) break;  // completed by a later call
        decodeFrame(data + used, header, receiver);
        used += header.length;
    }
    if (used < length) {
        // A frame's start, or fewer bytes than a header: kept (bytes before a sync word are
        // dropped when the next call looks at them).
        pending_.insert(pending_.end(), data + used, data + length);
    }
    // The packet only ever points into bytes of ours, and not beyond this call.
    decodecAVPacket_->data = nullptr;
    decodecAVPacket_->size = 0;
}

void SBCStreamDecoder::decodeFrame(const uint8_t* frame, const FrameHeader& header, const PCMReceiver& receiver) {
    // Decoders may read a little past the end of a packet: the frame goes in a padded copy.
    if (frameBuffer_.size() < header.length + AV_INPUT_BUFFER_PADDING_SIZE)
        frameBuffer_.assign(header.length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy_n(frame, header.length, frameBuffer_.begin());
    std::fill_n(frameBuffer_.begin() + static_cast<std::ptrdiff_t>(header.length), AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // What FFmpeg's parser tells the context when it finds a header itself: the decoder takes
    // the rate of its frames from here.
    codecContext_->sample_rate = header.sampleRate;

    const uint8_t* in = frameBuffer_.data();
    int remaining = static_cast<int>(header.length);
    while (remaining > 0) {
        const int consumed = av_parser_parse2(parserContext_, codecContext_, &decodecAVPacket_->data,
                                              &decodecAVPacket_->size, in, remaining, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (consumed < 0) break;
        const bool produced = decodecAVPacket_->size > 0;
        if (produced) {
            std::vector<uint8_t> pcm = decodeAudioData(codecContext_, decodecAVPacket_, decodecAVFrame_);
            if (!pcm.empty() && receiver) receiver(pcm);
        }
        if (consumed == 0 && !produced) break;  // no progress: never spin
        remaining -= consumed;
        in += consumed;
    }
}

std::vector<uint8_t> SBCStreamDecoder::decodeAudioData(AVCodecContext* codecContext, AVPacket* pkt, AVFrame* frame) {
    std::vector<uint8_t> pcm;
    if (!codecContext || !pkt || !frame) return pcm;
    if (avcodec_send_packet(codecContext, pkt) < 0) return pcm;
    for (;;) {
        const int ret = avcodec_receive_frame(codecContext, frame);
        if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN) || ret < 0) break;
        const auto format = static_cast<AVSampleFormat>(codecContext->sample_fmt);
        const int bytesPerSample = av_get_bytes_per_sample(format);
        if (bytesPerSample < 0) break;
        // Only signed 16-bit PCM at the system's rate is ours to pass on; anything else would be
        // misread downstream.
        const bool s16 = format == AV_SAMPLE_FMT_S16P || (format == AV_SAMPLE_FMT_S16 && codecContext->ch_layout.nb_channels == 1);
        if (frame->nb_samples > 0 && s16 && frame->sample_rate == kSampleRate) {
            const auto bytes = static_cast<size_t>(frame->nb_samples) * static_cast<size_t>(bytesPerSample);
            pcm.insert(pcm.end(), frame->data[0], frame->data[0] + bytes);
        }
        av_frame_unref(frame);
    }
    return pcm;
}

int SBCStreamDecoder::get_format_from_sample_fmt(const char** fmt, int32_t sampleFormat) const {
    static constexpr const char* kNames[] = {"u8",   "s16le", "s32le", "f32le", "f64le", "u8p", "s16p",
                                             "s32p", "fltp",  "dblp",  "s64",   "s64p",  "nb"};
    if (!fmt) return -1;
    *fmt = nullptr;
    if (sampleFormat < 0 || static_cast<size_t>(sampleFormat) >= std::size(kNames)) return -1;
    *fmt = kNames[sampleFormat];
    return 0;
}

}  // namespace mc

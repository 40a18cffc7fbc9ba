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

SBCStreamDecoder& SBCStreamDecoder::sharedInstance() {
    return Services::installed().get<SBCStreamDecoder>([](Services&) { return std::make_shared<SBCStreamDecoder>(); });
}

void SBCStreamDecoder::initSBCDecodec() {
    std::lock_guard lock(mutex_);
    freeLocked();  // a second set-up replaces the first instead of leaking it
    decodecAVPacket_ = av_packet_alloc();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SBC);
    if (!codec) return;
    parserContext_ = av_parser_init(codec->id);
    if (!parserContext_) return;
    codecContext_ = avcodec_alloc_context3(codec);
    if (!codecContext_) return;
    // A context that fails to open decodes nothing: every packet is then refused.
    avcodec_open2(codecContext_, codec, nullptr);
    ready_ = decodecAVPacket_ != nullptr;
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

void SBCStreamDecoder::decodeSBCData(const uint8_t* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (!ready_ || !data || length == 0) return;
    if (!decodecAVFrame_) {
        decodecAVFrame_ = av_frame_alloc();
        if (!decodecAVFrame_) return;
    }
    const PCMReceiver receiver = onRecvPCMData();
    const uint8_t* position = data;
    size_t remaining = length;
    while (remaining > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(remaining, INT_MAX));
        const int consumed = av_parser_parse2(parserContext_, codecContext_, &decodecAVPacket_->data,
                                              &decodecAVPacket_->size, position, chunk, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
        if (consumed < 0) break;
        const bool produced = decodecAVPacket_->size > 0;
        if (produced) {
            std::vector<uint8_t> pcm = decodeAudioData(codecContext_, decodecAVPacket_, decodecAVFrame_);
            if (!pcm.empty() && receiver) receiver(pcm);
        }
        if (consumed == 0 && !produced) break;  // no progress: never spin
        remaining -= static_cast<size_t>(consumed);
        position += consumed;
    }
    // The packet only ever points into the parser's or the caller's bytes.
    decodecAVPacket_->data = nullptr;
    decodecAVPacket_->size = 0;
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

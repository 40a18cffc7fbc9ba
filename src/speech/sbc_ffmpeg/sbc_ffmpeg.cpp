// FFmpeg's SBC parser and decoder for SBCStreamDecoder, built as the module libmc_sbc_ffmpeg.so
// (and, for the fuzz targets and benchmarks, as a library linked in). The decoder hands it whole
// frames (it reassembles them itself) and gets the PCM of each decoded packet back.

#include "speech/sbc_ffmpeg/sbc_ffmpeg_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

struct McSbcCodec {
    AVCodecContext* context = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;  // describes one parsed frame; never owns data
    std::vector<uint8_t> frameBuffer;  // one whole frame, padded, as the parser gets it
    std::vector<uint8_t> pcm;          // the PCM of one packet
};

namespace {

void say(char* why, size_t whySize, const char* text) {
    if (why && whySize > 0) std::snprintf(why, whySize, "%s", text);
}

// Makes and opens the parser and the context for `codec`; false when one cannot be made.
bool openParserAndContext(McSbcCodec* c, const AVCodec* codec) {
    c->parser = av_parser_init(codec->id);
    if (!c->parser) return false;
    c->context = avcodec_alloc_context3(codec);
    if (!c->context) return false;
    // A context that fails to open decodes nothing: every packet is then refused.
    avcodec_open2(c->context, codec, nullptr);
    // Whole frames only reach the parser (SBCStreamDecoder reassembles them).
    c->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return true;
}

void closeParserAndContext(McSbcCodec* c) {
    if (c->parser) av_parser_close(c->parser);
    c->parser = nullptr;
    avcodec_free_context(&c->context);
}

void destroy(McSbcCodec* c) {
    if (!c) return;
    closeParserAndContext(c);
    av_frame_free(&c->frame);
    av_packet_free(&c->packet);
    delete c;
}

McSbcCodec* create(char* why, size_t whySize) {
    auto* c = new (std::nothrow) McSbcCodec;
    if (!c) {
        say(why, whySize, "out of memory");
        return nullptr;
    }
    c->packet = av_packet_alloc();
    c->frame = av_frame_alloc();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SBC);
    const char* failure = !c->packet || !c->frame ? "FFmpeg could not allocate a packet or a frame"
                          : !codec                ? "this FFmpeg has no SBC decoder"
                          : !openParserAndContext(c, codec) ? "FFmpeg could not make the SBC parser or decoder context"
                                                            : nullptr;
    if (failure) {
        say(why, whySize, failure);
        destroy(c);
        return nullptr;
    }
    return c;
}

int restart(McSbcCodec* c) {
    if (!c || !c->context) return 0;
    // FFmpeg's SBC decoder keeps its synthesis filter state in its context and cannot be flushed
    // of it: the parser and the context are made anew (the packet and the frame hold nothing
    // between decodes).
    const AVCodec* codec = c->context->codec;
    closeParserAndContext(c);
    return codec && openParserAndContext(c, codec) ? 1 : 0;
}

// The PCM of every frame decoded from one packet, appended to `pcm`.
void decodeAudioData(AVCodecContext* codecContext, AVPacket* pkt, AVFrame* frame, std::vector<uint8_t>& pcm) {
    if (!codecContext || !pkt || !frame) return;
    if (avcodec_send_packet(codecContext, pkt) < 0) return;
    for (;;) {
        const int ret = avcodec_receive_frame(codecContext, frame);
        if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN) || ret < 0) break;
        const auto format = static_cast<AVSampleFormat>(codecContext->sample_fmt);
        const int bytesPerSample = av_get_bytes_per_sample(format);
        if (bytesPerSample < 0) break;
        // Only signed 16-bit PCM at the system's rate is ours to pass on; anything else would be
        // misread downstream.
        const bool s16 =
            format == AV_SAMPLE_FMT_S16P || (format == AV_SAMPLE_FMT_S16 && codecContext->ch_layout.nb_channels == 1);
        if (frame->nb_samples > 0 && s16 && frame->sample_rate == MC_SBC_FFMPEG_PCM_RATE) {
            const auto bytes = static_cast<size_t>(frame->nb_samples) * static_cast<size_t>(bytesPerSample);
            pcm.insert(pcm.end(), frame->data[0], frame->data[0] + bytes);
        }
        av_frame_unref(frame);
    }
}

void decodePacket(void* codecContext, void* packet, void* frame, McSbcPcmSink sink, void* user) {
    std::vector<uint8_t> pcm;
    decodeAudioData(static_cast<AVCodecContext*>(codecContext), static_cast<AVPacket*>(packet),
                    static_cast<AVFrame*>(frame), pcm);
    if (!pcm.empty() && sink) sink(user, pcm.data(), pcm.size());
}

void decodeFrame(McSbcCodec* c, const uint8_t* frame, size_t length, int sampleRate, McSbcPcmSink sink, void* user) {
    if (!c || !c->context || !c->parser || !frame || length == 0 || length > INT32_MAX / 2) return;
    // Decoders may read a little past the end of a packet: the frame goes in a padded copy.
    if (c->frameBuffer.size() < length + AV_INPUT_BUFFER_PADDING_SIZE)
        c->frameBuffer.assign(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy_n(frame, length, c->frameBuffer.begin());
    std::fill_n(c->frameBuffer.begin() + static_cast<std::ptrdiff_t>(length), AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // What FFmpeg's parser tells the context when it finds a header itself: the decoder takes
    // the rate of its frames from here.
    c->context->sample_rate = sampleRate;

    const uint8_t* in = c->frameBuffer.data();
    int remaining = static_cast<int>(length);
    while (remaining > 0) {
        const int consumed = av_parser_parse2(c->parser, c->context, &c->packet->data, &c->packet->size, in, remaining,
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (consumed < 0) break;
        const bool produced = c->packet->size > 0;
        if (produced) {
            c->pcm.clear();
            decodeAudioData(c->context, c->packet, c->frame, c->pcm);
            if (!c->pcm.empty() && sink) sink(user, c->pcm.data(), c->pcm.size());
        }
        if (consumed == 0 && !produced) break;  // no progress: never spin
        remaining -= consumed;
        in += consumed;
    }
    // The packet only ever points into bytes of ours, and not beyond this call.
    c->packet->data = nullptr;
    c->packet->size = 0;
}

constexpr McSbcFfmpegApi kApi = {
    MC_SBC_FFMPEG_API_VERSION, sizeof(McSbcFfmpegApi), create, destroy, restart, decodeFrame, decodePacket,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const McSbcFfmpegApi* mc_sbc_ffmpeg_api(void) { return &kApi; }

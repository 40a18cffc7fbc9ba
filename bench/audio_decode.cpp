// Decode throughput of the device audio, in multiples of real time (counter "x_realtime":
// seconds of 16 kHz audio decoded per second of CPU), beside the reference decoders on the
// same input: FFmpeg's adpcm_ima_wav for the IMA ADPCM blocks, libsbc for the SBC stream.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#ifdef MC_HAVE_LIBSBC
#include <sbc/sbc.h>
#endif

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/AdpcmTools.h"
#include "speech/SBCStreamDecoder.h"

namespace {

// Times decoders over two inputs that are built on first use and then shared read-only, so
// competing decoders work on identical bytes. The throughput benchmarks walk their whole input
// once per iteration and pass the number of samples it stands for to realtime(), which turns it
// into the counter. The SBC stream decoder's benchmarks also count what reaches the PCM callback
// and report an error when the total is off, so a decoder that drops frames can't pass as a fast
// one.
constexpr double kRate = 16000;
constexpr size_t kBlocks = 1000;     // 128-byte blocks, 248 samples each
constexpr size_t kBlockBytes = 128;
// A block is a 4-byte header and 124 bytes of 4-bit codes, two samples a byte: 124 * 2 = 248.
constexpr int kBlockSamples = 248;

const std::vector<uint8_t>& adpcmInput() {
    // The fixed seed gives the same blocks on every run, which keeps results comparable.
    static const std::vector<uint8_t> blocks = [] {
        std::mt19937 rng(1);
        std::vector<uint8_t> b(kBlocks * kBlockBytes);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < kBlocks; ++i) {
            // Byte 2 of the header is the step index, which must stay within the 89-entry IMA step
            // table (0 to 88); a plain random byte could reach 255.
            b[i * kBlockBytes + 2] = static_cast<uint8_t>(rng() % 89);
            b[i * kBlockBytes + 3] = 0;
        }
        return b;
    }();
    return blocks;
}

const std::vector<uint8_t>& sbcInput() {
    static const std::vector<uint8_t> stream = [] {
        std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/speech16k.sbc", std::ios::binary);
        if (!in) throw std::runtime_error("no SBC fixture");
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return stream;
}
constexpr size_t kSbcFrameBytes = 60;
constexpr int kSbcFrameSamples = 128;

void realtime(benchmark::State& state, double samplesPerIteration) {
    // The library multiplies the value by the iterations and divides by CPU time. 1000 blocks of
    // 248 samples are 15.5 s of audio, so an iteration of 1 ms gives 15500.
    state.counters["x_realtime"] =
        benchmark::Counter(samplesPerIteration / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Adpcm_AdpcmTools(benchmark::State& state) {
    const auto& in = adpcmInput();
    for (auto _ : state) {
        for (size_t i = 0; i < kBlocks; ++i) {
            auto pcm = mc::AdpcmTools::adpcmToPcmWithData(in.data() + i * kBlockBytes, kBlockBytes, kBlockSamples);
            benchmark::DoNotOptimize(pcm);
        }
    }
    realtime(state, kBlocks * kBlockSamples);
}
BENCHMARK(BM_Adpcm_AdpcmTools);

void BM_Adpcm_FFmpegImaWav(benchmark::State& state) {
    const auto& in = adpcmInput();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->sample_rate = 16000;
    // The decoder checks and uses these fields when it opens, so they have to be set before
    // avcodec_open2.
    ctx->block_align = kBlockBytes;
    ctx->bits_per_coded_sample = 4;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("cannot open adpcm_ima_wav");
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // FFmpeg may read past a packet's end. Blocks inside the buffer are followed by the next one;
    // the last needs these extra zero bytes.
    std::vector<uint8_t> padded(in.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(in.begin(), in.end(), padded.begin());
    for (auto _ : state) {
        for (size_t i = 0; i < kBlocks; ++i) {
            // The packet borrows this memory without a buffer reference, so av_packet_free leaves
            // it to the vector.
            pkt->data = padded.data() + i * kBlockBytes;
            pkt->size = kBlockBytes;
            avcodec_send_packet(ctx, pkt);
            while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
        }
    }
    // FFmpeg also outputs each header's predictor: 249 samples a block.
    realtime(state, kBlocks * (kBlockSamples + 1));
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_Adpcm_FFmpegImaWav);

void BM_Sbc_SBCStreamDecoder(benchmark::State& state) {
    const auto& in = sbcInput();
    mc::SBCStreamDecoder decoder;
    decoder.initSBCDecodec();
    size_t bytes = 0;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) { bytes += pcm.size(); });
    // In the pieces a BLE link hands over.
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        for (size_t pos = 0; pos < in.size(); pos += piece)
            decoder.decodeSBCData(in.data() + pos, std::min(piece, in.size() - pos));
    }
    // Each 60-byte frame yields 128 16-bit samples, 256 bytes. The total spans all iterations, as
    // the callback never resets it.
    if (bytes != state.iterations() * (in.size() / kSbcFrameBytes) * kSbcFrameSamples * 2)
        state.SkipWithError("lost frames");
    realtime(state, static_cast<double>(in.size() / kSbcFrameBytes * kSbcFrameSamples));
}
// One frame, then four frames and 4 bytes (244 = 4 * 60 + 4), which splits frames across calls,
// then 205 whole frames.
BENCHMARK(BM_Sbc_SBCStreamDecoder)->Arg(60)->Arg(244)->Arg(12300);

// What each dictation and each meeting costs the decoder at its start: a new parser and context,
// and the stream's first frame on them.
void BM_Sbc_NewStream(benchmark::State& state) {
    const auto& in = sbcInput();
    mc::SBCStreamDecoder decoder;
    decoder.initSBCDecodec();
    benchmark::IterationCount frames = 0;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>&) { ++frames; });
    for (auto _ : state) {
        decoder.startNewStream();
        decoder.decodeSBCData(in.data(), kSbcFrameBytes);
    }
    // Expects exactly one callback per iteration, since each feeds a single frame.
    if (frames != state.iterations()) state.SkipWithError("a new stream lost its first frame");
}
BENCHMARK(BM_Sbc_NewStream);

#ifdef MC_HAVE_LIBSBC
void BM_Sbc_libsbc(benchmark::State& state) {
    const auto& in = sbcInput();
    sbc_t sbc;
    sbc_init(&sbc, 0);
    std::vector<uint8_t> out(4096);
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < in.size()) {
            size_t written = 0;
            // Offers the whole remainder; the return value is the bytes consumed, which moves pos
            // to the next frame.
            const ssize_t used = sbc_decode(&sbc, in.data() + pos, in.size() - pos, out.data(), out.size(), &written);
            // Without progress pos would stay put and the loop would never end.
            if (used <= 0) break;
            pos += static_cast<size_t>(used);
            benchmark::DoNotOptimize(out.data());
        }
    }
    realtime(state, static_cast<double>(in.size() / kSbcFrameBytes * kSbcFrameSamples));
    sbc_finish(&sbc);
}
BENCHMARK(BM_Sbc_libsbc);
#endif

}  // namespace

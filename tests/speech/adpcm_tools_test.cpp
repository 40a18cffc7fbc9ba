/*
 * Checks that AdpcmTools turns 4-bit IMA ADPCM codes into 16-bit PCM and plays PCM through the
 * platform's audio service. Decoded bytes are joined into samples and compared with fixed values,
 * with a second decode or with FFmpeg. The playback tests install a FakePlatform that points to a
 * FakeAudioSystem and poll with waitFor, because a playback may start after the call has returned.
 * The audio object is declared before the platform, so it is destroyed after the platform that
 * points to it.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "fake_audio.h"
#include "fake_platform.h"
#include "speech/AdpcmTools.h"

namespace mc::test {
namespace {

std::vector<int16_t> samples(const std::vector<uint8_t>& pcm) {
    std::vector<int16_t> s(pcm.size() / 2);
    // The low byte comes first: 0xED 0xFF joins to 0xFFED, or 65517, which the outer cast turns
    // into -19. Halving the size leaves out an odd last byte.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    return s;
}

std::vector<int16_t> decode(const std::vector<uint8_t>& block, int32_t outputLength) {
    auto pcm = AdpcmTools::adpcmToPcmWithData(block, outputLength);
    EXPECT_TRUE(pcm.has_value());
    if (!pcm) return {};
    EXPECT_EQ(pcm->size(), static_cast<size_t>(outputLength) * 2);
    return samples(*pcm);
}

struct BlockCase {
    const char* name;
    std::vector<uint8_t> block;
    int32_t outputLength;
    std::vector<int16_t> expected;
};

TEST(AdpcmTools, DecodesKnownBlocks) {
    // Bytes 0 and 1 hold the starting predictor, low byte first, and byte 2 the step index; codes
    // start at byte 4, high nibble first. In "plain codes" index 0 means step 7: code 7 adds 0 + 7
    // + 3 + 1 = 11 and raises the index by 8, to step 16; code F subtracts 2 + 16 + 8 + 4 = 30,
    // giving -19. Codes 0 and 8 then add 4 and subtract 3. The header's predictor is not output as
    // a sample, and missing codes give zeros, not a repeat of the last sample.
    const std::vector<BlockCase> cases = {
        {"plain codes", {0x00, 0x00, 0x00, 0x00, 0x7F, 0x08}, 4, {11, -19, -15, -18}},
        {"clips at the top", {0xF0, 0x7F, 88, 0x00, 0x77}, 2, {32767, 32767}},
        {"clips at the bottom", {0x00, 0x80, 88, 0x00, 0xFF}, 2, {-32768, -32768}},
        {"largest step", {0x00, 0x00, 88, 0x00, 0x10}, 2, {12286, 16010}},
        {"step index 82", {0x00, 0x00, 82, 0x00, 0x10}, 2, {6937, 9039}},
        {"step index above 88 counts as 88", {0x00, 0x00, 200, 0x00, 0x10}, 2, {12286, 16010}},
        {"step index 255", {0x00, 0x00, 255, 0x00, 0x10}, 2, {12286, 16010}},
        {"codes run out: the rest is zero", {0x00, 0x00, 0x00, 0x00, 0x7F}, 5, {11, -19, 0, 0, 0}},
        {"odd length ends on a high nibble", {0x00, 0x00, 0x00, 0x00, 0x7F, 0x08}, 3, {11, -19, -15}},
        {"header only: all zero", {0x10, 0x00, 0x05, 0x00}, 3, {0, 0, 0}},
        {"empty block: all zero", {}, 2, {0, 0}},
        {"zero samples", {0x00, 0x00, 0x00, 0x00, 0x7F}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.block, c.outputLength), c.expected);
    }
}

TEST(AdpcmTools, NegativeLengthGivesNothing) {
    EXPECT_FALSE(AdpcmTools::adpcmToPcmWithData({0, 0, 0, 0, 0x7F}, -1).has_value());
}

TEST(AdpcmTools, ShortBlockIsZeroFilledWithoutReadingPastIt) {
    // Exactly 68 bytes on the heap: a read past the block is caught by the sanitizer build.
    std::mt19937 rng(7);
    // After the 4-byte header a 128-byte block has 124 code bytes, so 248 samples. Cut to 68 bytes
    // it has 64 code bytes, so samples 0 to 127 must match the full block and the rest must be
    // zero.
    std::vector<uint8_t> full(128);
    for (auto& b : full) b = static_cast<uint8_t>(rng());
    full[2] = 40;
    std::vector<uint8_t> shortBlock(full.begin(), full.begin() + 68);

    const auto s = decode(shortBlock, 248);
    ASSERT_EQ(s.size(), 248u);
    const auto head = decode(full, 248);
    for (size_t k = 0; k < 128; ++k) ASSERT_EQ(s[k], head[k]) << "sample " << k;
    for (size_t k = 128; k < 248; ++k) ASSERT_EQ(s[k], 0) << "sample " << k;
}

TEST(AdpcmTools, FullBlockEndsOnTheLowNibbleOfItsLastByte) {
    std::vector<uint8_t> block(128, 0x35);
    block[0] = 0x00;
    block[1] = 0x01;
    block[2] = 10;
    const auto a = decode(block, 248);
    // Byte 127 holds codes 246 and 247. Going from 0x35 to 0x3C keeps the high code 3 and turns
    // the low code 5 into C, which reverses its sign, so the difference shows in sample 247 alone.
    block[127] = 0x3C;  // only the low nibble of the last byte changes
    const auto b = decode(block, 248);
    ASSERT_EQ(a.size(), 248u);
    for (size_t k = 0; k < 247; ++k) ASSERT_EQ(a[k], b[k]) << "sample " << k;
    EXPECT_NE(a[247], b[247]);
}

// FFmpeg's IMA ADPCM (WAV) decoder takes the low nibble first, outputs the header's predictor as
// an extra first sample and computes each difference in one rounding, ((2c + 1) * step) >> 3,
// where the published algorithm adds three truncated terms. So the step indices agree exactly
// and the samples differ by less than 3 per code so far; a wrong nibble order, table or sign is
// off by thousands.
TEST(AdpcmTools, StaysWithinRoundingOfFFmpegOnRandomBlocks) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_NE(ctx, nullptr);
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->sample_rate = 16000;
    ctx->block_align = 128;
    ctx->bits_per_coded_sample = 4;
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> block(128);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        // FFmpeg rejects a step index outside its 89-entry table and reads the index from bytes 2
        // and 3 together, so byte 3 has to be zero.
        block[2] = static_cast<uint8_t>(rng() % 89);
        block[3] = 0;
        std::vector<uint8_t> swapped = block;
        for (size_t i = 4; i < swapped.size(); ++i)
            swapped[i] = static_cast<uint8_t>((swapped[i] << 4) | (swapped[i] >> 4));

        // The packet gets its own buffer because FFmpeg needs padding behind the data, which a
        // 128-byte vector does not provide.
        ASSERT_EQ(av_new_packet(pkt, 128), 0);
        std::copy(swapped.begin(), swapped.end(), pkt->data);
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
        ASSERT_EQ(frame->nb_samples, 249);
        const auto* ref = reinterpret_cast<const int16_t*>(frame->data[0]);
        const auto ours = decode(block, 248);
        for (size_t k = 0; k < 248; ++k) {
            // ref[0] is the header's predictor, so sample k pairs with ref[k + 1]. The limit grows
            // with the codes decoded, from 3 at sample 0 to 744 at sample 247.
            const int diff = std::abs(ours[k] - ref[k + 1]);
            ASSERT_LE(diff, 3 * static_cast<int>(k + 1)) << "round " << round << " sample " << k;
        }
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

TEST(AdpcmTools, MultiChannelInterleavesPlanarChannels) {
    // There is no header here. The first 3 bytes belong to channel 0 and the last 3 to channel 1,
    // so the output alternates between them: 11 from 0x7F, 1 from 0x11, then -19 and 2 from their
    // low nibbles.
    const std::vector<uint8_t> data = {0x7F, 0x08, 0x00, 0x11, 0x22, 0x33};
    const std::vector<AdpcmChannelState> state(2);
    const std::vector<int16_t> expected = {11, 1, -19, 2, -15, 5, -18, 8, -15, 12, -12, 16};
    auto first = AdpcmTools::decodeADPCMToPCM(data.data(), data.size(), 16000, 2, state);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(samples(*first), expected);
    // The caller's state is a starting point only: a second call starts from it again.
    auto second = AdpcmTools::decodeADPCMToPCM(data.data(), data.size(), 16000, 2, state);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
}

TEST(AdpcmTools, MultiChannelStateAndBytesAtTheEdges) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int32_t channels;
        std::vector<AdpcmChannelState> state;
        std::vector<int16_t> expected;
    };
    // A state record lists the predictor, then the step index. A predictor of 100000 with code 0
    // at step 7 adds nothing and is clamped to 32767. Seven bytes over two channels give 3 bytes
    // each, so the final 0x44 is left over.
    const std::vector<Case> cases = {
        {"step index below 0 starts at 0", {0x7F}, 1, {{0, -5}}, {11, -19}},
        {"step index above 88 starts at 88", {0x10}, 1, {{0, 300}}, {12286, 16010}},
        {"predictor beyond 16 bits is clamped after the first code", {0x00}, 1, {{100000, 0}}, {32767, 32767}},
        {"predictor far below", {0x88}, 1, {{-2000000000, 0}}, {-32768, -32768}},
        {"bytes beyond channels x n are ignored", {0x7F, 0x08, 0x00, 0x11, 0x22, 0x33, 0x44}, 2, {{}, {}},
         {11, 1, -19, 2, -15, 5, -18, 8, -15, 12, -12, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pcm = AdpcmTools::decodeADPCMToPCM(c.data.data(), c.data.size(), 8000, c.channels, c.state);
        ASSERT_TRUE(pcm.has_value());
        EXPECT_EQ(samples(*pcm), c.expected);
    }
}

TEST(AdpcmTools, MultiChannelRefusesWhatItCannotDecode) {
    const std::vector<uint8_t> data = {0x7F, 0x08};
    const std::vector<AdpcmChannelState> one(1), two(2);
    EXPECT_FALSE(AdpcmTools::decodeADPCMToPCM(nullptr, 0, 16000, 1, one));
    EXPECT_FALSE(AdpcmTools::decodeADPCMToPCM(data.data(), 0, 16000, 1, one));
    EXPECT_FALSE(AdpcmTools::decodeADPCMToPCM(data.data(), data.size(), 16000, 0, one));
    EXPECT_FALSE(AdpcmTools::decodeADPCMToPCM(data.data(), data.size(), 16000, -2, one));
    // Fewer state records than channels: nothing is read past the caller's records.
    EXPECT_FALSE(AdpcmTools::decodeADPCMToPCM(data.data(), data.size(), 16000, 2, one));
    EXPECT_TRUE(AdpcmTools::decodeADPCMToPCM(data.data(), data.size(), 16000, 2, two));
}

// Waits for `pred` with a deadline generous enough for a loaded machine under a sanitizer.
template <class Pred>
bool waitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a condition that came true during the final sleep.
    return pred();
}

TEST(AdpcmToolsThreads, PlaysPcmOnceInThreePartsThenLetsGo) {
    FakeAudioSystem audio;
    FakePlatform fp;
    fp.platform.audio = &audio;
    fp.install();

    // 1001 samples do not divide by 3, so the parts cannot be equal, and splitting by byte count
    // alone could cut a sample in half.
    std::vector<uint8_t> pcm(2 * 1001 + 1);  // 1001 samples and a stray byte
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
    AdpcmTools::playPCMAudio(pcm, 22050, 1);
    ASSERT_TRUE(waitFor([&] { return audio.playbacks().size() == 1 && audio.playbacks()[0]->started; }));
    auto playback = audio.playbacks()[0];
    EXPECT_EQ(playback->format.sampleRate, 22050);
    EXPECT_EQ(playback->format.channels, 1);
    const auto buffers = playback->buffers();
    ASSERT_EQ(buffers.size(), 3u);
    std::vector<uint8_t> joined;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(buffers[static_cast<size_t>(k)].first, k);
        EXPECT_EQ(buffers[static_cast<size_t>(k)].second.size() % 2, 0u) << "whole samples only";
        joined.insert(joined.end(), buffers[static_cast<size_t>(k)].second.begin(),
                      buffers[static_cast<size_t>(k)].second.end());
    }
    // Every whole sample, in order; the stray last byte is not a sample.
    EXPECT_EQ(joined, std::vector<uint8_t>(pcm.begin(), pcm.end() - 1));

    playback->played(0);
    playback->played(1);
    // Something that must not happen cannot be polled for, so a fixed pause gives an early release
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(playback->released) << "ended before the last part";
    playback->played(2);
    ASSERT_TRUE(waitFor([&] { return playback->released.load(); }));
    EXPECT_EQ(playback->drains, 1) << "the queued audio is heard before the stream goes";
}

TEST(AdpcmToolsThreads, PlaybackStillRunningIsStoppedWhenServicesGo) {
    FakeAudioSystem audio;
    std::shared_ptr<FakePlayback> playback;
    {
        FakePlatform fp;
        fp.platform.audio = &audio;
        fp.install();
        AdpcmTools::playPCMAudio(std::vector<uint8_t>(600, 1), 16000, 1);
        ASSERT_TRUE(waitFor([&] { return audio.playbacks().size() == 1 && audio.playbacks()[0]->started; }));
        // The shared pointer keeps the fake playback readable after the platform is gone.
        playback = audio.playbacks()[0];
    }
    // The flags are read without waiting, so the stop and the release must be complete by the time
    // the platform's destructor returns.
    EXPECT_TRUE(playback->released);
    EXPECT_TRUE(playback->stopped);
}

TEST(AdpcmTools, PlaysNothingForEmptyOrMeaninglessInput) {
    FakeAudioSystem audio;
    FakePlatform fp;
    fp.platform.audio = &audio;
    fp.install();
    AdpcmTools::playPCMAudio({}, 16000, 1);
    AdpcmTools::playPCMAudio({1, 2}, 0, 1);
    AdpcmTools::playPCMAudio({1, 2}, 16000, 0);
    AdpcmTools::playPCMAudio({1, 2}, -16000, 1);
    AdpcmTools::playPCMAudio({7}, 16000, 1);  // less than one sample
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(audio.playbacks().empty());
}

}  // namespace
}  // namespace mc::test

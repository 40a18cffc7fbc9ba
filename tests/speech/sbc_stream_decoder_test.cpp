#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_log.h"
#include "fake_platform.h"
#include "speech/SBCStreamDecoder.h"

namespace mc::test {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The speech fixture: 16 kHz mono, 16 blocks, 8 subbands, bitpool 26: 60-byte frames of 128
// samples each.
constexpr size_t kFrameBytes = 60;
constexpr size_t kPcmPerFrame = 256;

struct Collected {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

// The packets a decoder of its own makes of `stream`, given whole.
Collected decodedOnANewDecoder(const std::vector<uint8_t>& stream) {
    SBCStreamDecoder fresh;
    fresh.initSBCDecodec();
    Collected out;
    fresh.setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) { out.packets.push_back(pcm); });
    fresh.decodeSBCData(stream);
    return out;
}

class SBCStreamDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        decoder.initSBCDecodec();
        ASSERT_TRUE(decoder.isReady());
        decoder.setOnRecvPCMData([this](const std::vector<uint8_t>& pcm) { got.packets.push_back(pcm); });
    }
    // Feeds `stream` in pieces of the given sizes (cycled), as the links cut it.
    void feed(const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces) {
        size_t pos = 0;
        for (size_t i = 0; pos < stream.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], stream.size() - pos);
            decoder.decodeSBCData(stream.data() + pos, n);
            pos += n;
        }
    }
    SBCStreamDecoder decoder;
    Collected got;
};

TEST_F(SBCStreamDecoderTest, MatchesTheReferenceDecoderSampleForSample) {
    const auto sbc = fixture("speech16k.sbc");
    const auto reference = fixture("speech16k.s16le");
    ASSERT_EQ(sbc.size() % kFrameBytes, 0u);
    decoder.decodeSBCData(sbc);
    ASSERT_EQ(got.packets.size(), sbc.size() / kFrameBytes);
    EXPECT_TRUE(got.joined() == reference) << "differs from sbcdec";
    for (const auto& p : got.packets) EXPECT_EQ(p.size(), kPcmPerFrame);
}

TEST_F(SBCStreamDecoderTest, SplitAnywhereGivesTheSameSamples) {
    const auto sbc = fixture("speech16k.sbc");
    decoder.decodeSBCData(sbc);
    const auto whole = got.joined();
    ASSERT_FALSE(whole.empty());

    const std::vector<std::vector<size_t>> splits = {
        {1}, {7}, {13, 61, 2}, {59}, {61}, {32}, {128}, {3, 997}, {kFrameBytes - 1, kFrameBytes + 1}};
    for (const auto& pieces : splits) {
        SCOPED_TRACE(::testing::Message() << "first piece " << pieces.front());
        SBCStreamDecoder fresh;
        fresh.initSBCDecodec();
        Collected c;
        fresh.setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) { c.packets.push_back(pcm); });
        size_t pos = 0;
        for (size_t i = 0; pos < sbc.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], sbc.size() - pos);
            fresh.decodeSBCData(sbc.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(c.joined(), whole);
        for (const auto& p : c.packets) EXPECT_EQ(p.size(), kPcmPerFrame);
    }
}

TEST_F(SBCStreamDecoderTest, OneCallPerFrameBeforeReturning) {
    const auto sbc = fixture("speech16k.sbc");
    // Three whole frames in one piece, then one byte of the fourth.
    std::vector<uint8_t> piece(sbc.begin(), sbc.begin() + 3 * kFrameBytes + 1);
    decoder.decodeSBCData(piece);
    EXPECT_EQ(got.packets.size(), 3u);
    // The rest of the fourth frame but its last byte: nothing yet.
    decoder.decodeSBCData(sbc.data() + piece.size(), kFrameBytes - 2);
    EXPECT_EQ(got.packets.size(), 3u);
    // Its last byte alone completes it.
    decoder.decodeSBCData(sbc.data() + 4 * kFrameBytes - 1, 1);
    EXPECT_EQ(got.packets.size(), 4u);

    SBCStreamDecoder reference;
    reference.initSBCDecodec();
    Collected whole;
    reference.setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) { whole.packets.push_back(pcm); });
    reference.decodeSBCData(sbc);
    for (size_t i = 0; i < got.packets.size(); ++i) EXPECT_EQ(got.packets[i], whole.packets[i]) << "packet " << i;
}

TEST_F(SBCStreamDecoderTest, StereoStreamGivesItsFirstChannel) {
    decoder.decodeSBCData(fixture("stereo16k.sbc"));
    const auto left = fixture("stereo16k-left.s16le");
    EXPECT_TRUE(got.joined() == left) << "differs from sbcdec's left channel";
    for (const auto& p : got.packets) EXPECT_EQ(p.size(), kPcmPerFrame) << "one channel of 128 samples";
}

TEST_F(SBCStreamDecoderTest, OtherSampleRatesAreNotPassedOnAs16kHz) {
    decoder.decodeSBCData(fixture("speech48k.sbc"));
    EXPECT_TRUE(got.packets.empty());
    // The decoder is not thrown off: a 16 kHz stream afterwards decodes.
    decoder.decodeSBCData(fixture("speech16k.sbc"));
    EXPECT_FALSE(got.packets.empty());
}

TEST_F(SBCStreamDecoderTest, BytesBetweenFramesAreSkipped) {
    const auto sbc = fixture("speech16k.sbc");
    std::vector<uint8_t> noisy;
    for (size_t f = 0; f < 10; ++f) {
        noisy.insert(noisy.end(), sbc.begin() + static_cast<std::ptrdiff_t>(f * kFrameBytes),
                     sbc.begin() + static_cast<std::ptrdiff_t>((f + 1) * kFrameBytes));
        if (f % 3 == 1) noisy.insert(noisy.end(), {0x00, 0x13, 0x37});
    }
    feed(noisy, {17});
    const std::vector<uint8_t> clean(sbc.begin(), sbc.begin() + 10 * kFrameBytes);
    const Collected want = decodedOnANewDecoder(clean);
    ASSERT_EQ(want.packets.size(), 10u);
    EXPECT_EQ(got.packets, want.packets);
}

// A stream cut anywhere (within a header, within a frame, at a frame's end), then a new one:
// the new stream decodes exactly as on a decoder of its own, sample for sample.
TEST_F(SBCStreamDecoderTest, ANewStreamDecodesAsOnANewDecoder) {
    const auto sbc = fixture("speech16k.sbc");
    const std::vector<uint8_t> next(sbc.begin() + 100 * kFrameBytes, sbc.begin() + 140 * kFrameBytes);
    const Collected want = decodedOnANewDecoder(next);
    ASSERT_EQ(want.packets.size(), 40u);

    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{10}, kFrameBytes - 1, kFrameBytes}) {
        SCOPED_TRACE(::testing::Message() << "cut " << cut << " bytes into a frame");
        decoder.decodeSBCData(sbc.data(), 17 * kFrameBytes + cut);
        got.packets.clear();
        decoder.startNewStream();
        feed(next, {100});
        EXPECT_EQ(got.packets, want.packets);
    }
    // Nothing to start before the set-up or after the tear-down, and no decoding comes of it.
    SBCStreamDecoder idle;
    idle.startNewStream();
    int calls = 0;
    idle.setOnRecvPCMData([&](const std::vector<uint8_t>&) { ++calls; });
    idle.decodeSBCData(next);
    decoder.finishSBCDecode();
    got.packets.clear();
    decoder.startNewStream();
    decoder.decodeSBCData(next);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(got.packets.empty());
    EXPECT_FALSE(idle.isReady());
    EXPECT_FALSE(decoder.isReady());
}

TEST_F(SBCStreamDecoderTest, InputWithoutFramesYieldsNothing) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        std::vector<uint8_t>(4096, 0x00),
        std::vector<uint8_t>(4096, 0x9C),  // sync bytes only, every header invalid
        {0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const auto& in : inputs) decoder.decodeSBCData(in);
    decoder.decodeSBCData(nullptr, 10);
    EXPECT_TRUE(got.packets.empty());
}

TEST(SBCStreamDecoder, DecodesOnlyWhileSetUp) {
    const auto sbc = fixture("speech16k.sbc");
    SBCStreamDecoder decoder;
    int calls = 0;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>&) { ++calls; });
    decoder.decodeSBCData(sbc);
    EXPECT_EQ(calls, 0) << "before set-up";

    decoder.initSBCDecodec();
    decoder.decodeSBCData(sbc);
    const int first = calls;
    EXPECT_GT(first, 0);

    decoder.finishSBCDecode();
    EXPECT_FALSE(decoder.isReady());
    decoder.decodeSBCData(sbc);
    EXPECT_EQ(calls, first) << "after tear-down";

    decoder.initSBCDecodec();
    decoder.decodeSBCData(sbc);
    EXPECT_EQ(calls, 2 * first) << "set up again";
}

// The set-up only prepares: FFmpeg's objects (and the codec module) come with the first data,
// which is decoded whole; empty data and a new stream before it bring nothing in.
TEST(SBCStreamDecoder, TheFirstDataOpensTheCodecAndIsDecodedWhole) {
    const auto sbc = fixture("speech16k.sbc");
    const auto reference = fixture("speech16k.s16le");
    SBCStreamDecoder decoder;
    std::vector<uint8_t> pcm;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>& p) { pcm.insert(pcm.end(), p.begin(), p.end()); });
    decoder.initSBCDecodec();
    EXPECT_TRUE(decoder.isReady());
    decoder.decodeSBCData(nullptr, 0);
    decoder.decodeSBCData(std::vector<uint8_t>{});
    decoder.startNewStream();
    EXPECT_FALSE(decoder.isCodecOpen()) << "opened before any data";

    // The first frame's first 32 bytes (a USB report's worth), then the rest of it.
    decoder.decodeSBCData(sbc.data(), 32);
    EXPECT_TRUE(decoder.isCodecOpen());
    EXPECT_TRUE(pcm.empty());
    decoder.decodeSBCData(sbc.data() + 32, kFrameBytes - 32);
    ASSERT_EQ(pcm.size(), kPcmPerFrame);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), reference.begin())) << "the first frame differs from sbcdec";

    decoder.finishSBCDecode();
    EXPECT_FALSE(decoder.isCodecOpen());
    EXPECT_FALSE(decoder.isReady());
}

// A codec that cannot be had (no module there, a module without the entry point, one of another
// version, an FFmpeg without an SBC decoder) is said once, with its reason, however often data
// comes and however many decoders try it; the data is dropped, nothing is decoded, and the
// decoder no longer counts as set up. Each module is tried from a copy of its own, so the case
// holds in a process that tried the same module before.
TEST(SBCStreamDecoder, ACodecThatCannotBeHadIsSaidOnceAndItsDataDropped) {
    namespace fs = std::filesystem;
    const auto sbc = fixture("speech16k.sbc");
    char tmpl[] = "/tmp/mc-sbc-modules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const struct {
        const char* name;
        const char* module;  // null: no module at the path
        const char* reason;
    } cases[] = {
        {"no module", nullptr, "cannot open shared object file"},
        {"no entry point", MC_SBC_STAND_IN_NO_ENTRY, "no entry point mc_sbc_ffmpeg_api"},
        {"another version", MC_SBC_STAND_IN_OLD_VERSION, "it is of version 0, this program needs version 1"},
        {"no SBC decoder", MC_SBC_STAND_IN_NO_DECODER, "this FFmpeg has no SBC decoder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".so");
        if (c.module) fs::copy_file(c.module, path);
        CapturingLog log;
        int calls = 0;
        for (int decoders = 0; decoders < 3; ++decoders) {
            SBCStreamDecoder decoder(path.string());
            decoder.setOnRecvPCMData([&](const std::vector<uint8_t>&) { ++calls; });
            for (int setUps = 0; setUps < 2; ++setUps) {
                decoder.initSBCDecodec();
                EXPECT_TRUE(decoder.isReady());
                for (size_t pos = 0; pos + kFrameBytes <= 20 * kFrameBytes; pos += kFrameBytes)
                    decoder.decodeSBCData(sbc.data() + pos, kFrameBytes);
                EXPECT_FALSE(decoder.isReady());
                EXPECT_FALSE(decoder.isCodecOpen());
                decoder.startNewStream();
                decoder.decodeSBCData(sbc);
            }
            decoder.finishSBCDecode();
        }
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(log.warnings(c.reason), 1u);
        EXPECT_EQ(log.warnings(), 1u) << "one line in all";
        if (!log.lines().empty()) {
            EXPECT_NE(log.lines().front().second.find("SBC audio"), std::string::npos);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(SBCStreamDecoder, NoReceiverIsNoFailure) {
    SBCStreamDecoder decoder;
    decoder.initSBCDecodec();
    decoder.decodeSBCData(fixture("speech16k.sbc"));
    int calls = 0;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>&) { ++calls; });
    ASSERT_TRUE(decoder.onRecvPCMData());
    decoder.decodeSBCData(fixture("speech16k.sbc"));
    EXPECT_GT(calls, 0);
}

TEST(SBCStreamDecoder, NamesSampleFormats) {
    struct Case {
        int32_t format;
        const char* name;
        int result;
    };
    const Case cases[] = {{0, "u8", 0},   {1, "s16le", 0}, {6, "s16p", 0}, {8, "fltp", 0},
                          {12, "nb", 0},  {13, nullptr, -1}, {-1, nullptr, -1}, {1000, nullptr, -1}};
    SBCStreamDecoder decoder;
    for (const auto& c : cases) {
        const char* name = "stale";
        EXPECT_EQ(decoder.get_format_from_sample_fmt(&name, c.format), c.result) << c.format;
        if (c.name)
            EXPECT_STREQ(name, c.name) << c.format;
        else
            EXPECT_EQ(name, nullptr) << c.format;
    }
}

TEST(SBCStreamDecoderThreads, OneSharedDecoderAndDecodesSerialised) {
    FakePlatform fp;
    fp.install();
    std::set<SBCStreamDecoder*> seen;
    std::mutex seenMutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            SBCStreamDecoder* d = &SBCStreamDecoder::sharedInstance();
            std::lock_guard lock(seenMutex);
            seen.insert(d);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(seen.size(), 1u);

    // Whole frames from two threads at once, as from the USB and BLE paths: every frame decodes
    // once, nothing is torn.
    SBCStreamDecoder& decoder = SBCStreamDecoder::sharedInstance();
    decoder.initSBCDecodec();
    std::atomic<int> packets{0};
    std::atomic<bool> wrongSize{false};
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>& pcm) {
        ++packets;
        if (pcm.size() != kPcmPerFrame) wrongSize = true;
    });
    const auto sbc = fixture("speech16k.sbc");
    const size_t frames = sbc.size() / kFrameBytes;
    threads.clear();
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (size_t f = 0; f < frames; ++f) decoder.decodeSBCData(sbc.data() + f * kFrameBytes, kFrameBytes);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(packets.load(), static_cast<int>(2 * frames));
    EXPECT_FALSE(wrongSize);
}

}  // namespace
}  // namespace mc::test

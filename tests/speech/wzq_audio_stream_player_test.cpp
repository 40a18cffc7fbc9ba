/*
 * Drives a WZQAudioStreamPlayer against a fake audio system that records the buffers the player
 * submits. Chunks go in through play(), which queues work, so the tests call settle() before
 * reading what reached the output. Handing a played buffer back by its tag lets a waiting chunk
 * take that buffer, which is how the tests step playback forward without real time passing. The
 * cases cover the format description, the limit of three buffers in flight, cutting of long
 * chunks, ordering, stopping and formats that cannot be played.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fake_audio.h"
#include "speech/WZQAudioStreamPlayer.h"

namespace mc::test {
namespace {

constexpr uint32_t kSignedPacked = WZQAudioStreamPlayer::kFormatFlagIsSignedInteger | WZQAudioStreamPlayer::kFormatFlagIsPacked;

std::vector<uint8_t> chunk(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// The audio system is declared before the player that holds a pointer to it, so it is destroyed
// after the player.
struct PlayerFixture {
    FakeAudioSystem audio;
    std::unique_ptr<WZQAudioStreamPlayer> player =
        std::make_unique<WZQAudioStreamPlayer>(&audio, 16000, WZQAudioStreamPlayer::kFormatLinearPCM, kSignedPacked, 1, 16, 1);
    std::shared_ptr<FakePlayback> out() { return audio.playbacks().at(0); }
    // Waits for the work queued on the play queue so far.
    void settle() { player->cachDataArray(); }
    // Hands back a played buffer the way the output's thread does.
    void played(int tag) {
        auto o = out();
        // Joining makes the call synchronous: the hand-back has run to its end on another thread
        // when played() returns.
        std::thread([&] { o->played(tag); }).join();
    }
};

TEST(WZQAudioStreamPlayer, DescribesItsFormat) {
    PlayerFixture f;
    const auto& d = f.player->audioDescription();
    EXPECT_EQ(d.mSampleRate, 16000.0);
    // One channel of 16 bits is 2 bytes a frame, and with one frame per packet a packet is 2 bytes
    // too.
    EXPECT_EQ(d.mBytesPerFrame, 2u);
    EXPECT_EQ(d.mBytesPerPacket, 2u);
    EXPECT_EQ(d.mChannelsPerFrame, 1u);
    ASSERT_EQ(f.audio.playbacks().size(), 1u);
    EXPECT_EQ(f.out()->format.sampleRate, 16000);
    EXPECT_FALSE(f.out()->started) << "the first play starts the output";
    EXPECT_TRUE(f.player->isFirstPlay());
}

TEST(WZQAudioStreamPlayer, ThreeBuffersInFlightTheFourthWaitsForOneToComeBack) {
    PlayerFixture f;
    // Each chunk is filled with its own number, so a buffer's content tells which chunk it
    // carries.
    for (uint8_t i = 1; i <= 4; ++i) f.player->play(chunk(100, i));
    f.settle();
    EXPECT_FALSE(f.player->isFirstPlay());
    EXPECT_TRUE(f.out()->started);
    auto buffers = f.out()->buffers();
    ASSERT_EQ(buffers.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(buffers[static_cast<size_t>(k)].first, k);
        EXPECT_EQ(buffers[static_cast<size_t>(k)].second, chunk(100, static_cast<uint8_t>(k + 1)));
    }
    EXPECT_EQ(f.player->cachDataArray().size(), 1u);

    // Buffer 1 comes back while 0 and 2 are still out, so the refill must reuse tag 1 and not
    // simply the next in turn.
    f.played(1);
    buffers = f.out()->buffers();
    ASSERT_EQ(buffers.size(), 4u);
    EXPECT_EQ(buffers[3].first, 1) << "refilled the buffer that came back";
    EXPECT_EQ(buffers[3].second, chunk(100, 4));
    EXPECT_TRUE(f.player->cachDataArray().empty());
}

TEST(WZQAudioStreamPlayer, LongChunkPlaysItsFirstBufferful) {
    PlayerFixture f;
    std::vector<uint8_t> big(30000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    f.player->play(big);
    f.settle();
    const auto buffers = f.out()->buffers();
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].second, std::vector<uint8_t>(big.begin(), big.begin() + 20480));
}

TEST(WZQAudioStreamPlayerThreads, EveryChunkPlaysOnceInOrder) {
    PlayerFixture f;
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> heard;
    size_t handedBack = 0;
    for (int round = 0; round < 400; ++round) {
        if (rng() % 2) {
            // Sizes are even, from 2 to 100 bytes, so each chunk holds whole 16-bit samples; the
            // fill value wraps after 256 chunks.
            sent.push_back(chunk(2 + 2 * (rng() % 50), static_cast<uint8_t>(sent.size())));
            f.player->play(sent.back());
        } else {
            f.settle();
            auto buffers = f.out()->buffers();
            // handedBack counts the buffers returned so far and so indexes the oldest one still in
            // flight.
            if (handedBack < buffers.size()) f.played(buffers[handedBack++].first);
        }
    }
    // Drain: hand back whatever is in flight until nothing new comes.
    for (;;) {
        // A hand-back can submit a waiting chunk, so the list is read afresh each round; the loop
        // ends once every submitted buffer has been returned.
        f.settle();
        auto buffers = f.out()->buffers();
        if (handedBack == buffers.size()) break;
        f.played(buffers[handedBack++].first);
    }
    for (const auto& b : f.out()->buffers()) heard.push_back(b.second);
    EXPECT_EQ(heard, sent) << "a chunk was lost, repeated or reordered";
}

TEST(WZQAudioStreamPlayer, StopEndsPlayingForGood) {
    PlayerFixture f;
    f.player->play(chunk(10, 1));
    f.player->stop();
    auto out = f.out();
    EXPECT_TRUE(out->stopped);
    EXPECT_TRUE(out->released);
    f.player->play(chunk(10, 2));
    f.settle();
    EXPECT_EQ(out->buffers().size(), 1u);
    f.player.reset();
}

TEST(WZQAudioStreamPlayer, UnplayableFormatsPlayNothing) {
    struct Case {
        const char* name;
        uint32_t formatID, flags;
        int64_t bits;
    };
    const Case cases[] = {
        {"not linear PCM", 0x61616320, kSignedPacked, 16},
        {"float", WZQAudioStreamPlayer::kFormatLinearPCM, WZQAudioStreamPlayer::kFormatFlagIsFloat, 32},
        {"8-bit", WZQAudioStreamPlayer::kFormatLinearPCM, kSignedPacked, 8},
        {"big-endian", WZQAudioStreamPlayer::kFormatLinearPCM, kSignedPacked | WZQAudioStreamPlayer::kFormatFlagIsBigEndian, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioSystem audio;
        WZQAudioStreamPlayer player(&audio, 16000, c.formatID, c.flags, 1, c.bits, 1);
        player.play(chunk(10, 1));
        EXPECT_TRUE(player.cachDataArray().empty());
        EXPECT_TRUE(audio.playbacks().empty());
    }
    FakeAudioSystem failing;
    // Set before the player is built, since construction already creates the output.
    failing.failPlayback = true;
    WZQAudioStreamPlayer player(&failing, 16000, WZQAudioStreamPlayer::kFormatLinearPCM, kSignedPacked, 1, 16, 1);
    player.play(chunk(10, 1));
    EXPECT_TRUE(player.cachDataArray().empty());
}

}  // namespace
}  // namespace mc::test

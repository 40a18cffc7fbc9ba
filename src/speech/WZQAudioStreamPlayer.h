#pragma once
// A streaming PCM player on the default output: chunks given to play() are played in order
// through three buffers of 20480 bytes (a longer chunk plays its first 20480 bytes). All work on
// the cache and the buffers runs on the serial queue "audio queue play queue"; play() returns at
// once from any thread. stop() ends playing for good.
//
// The output plays interleaved signed 16-bit integer PCM; a player built for another format
// plays nothing.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/audio.h"
#include "speech/SerialQueue.h"

namespace mc {

// A linear-PCM stream description.
struct AudioStreamDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
};

class WZQAudioStreamPlayer {
public:
    static constexpr uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
    static constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
    static constexpr uint32_t kFormatFlagIsBigEndian = 1u << 1;
    static constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
    static constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
    static constexpr size_t kBufferBytes = 20480;
    static constexpr int kBufferCount = 3;

    WZQAudioStreamPlayer(AudioSystem* audio, int64_t initWithSampleRate, uint32_t formatID, uint32_t formatFlags,
                         int64_t channelsPerFrame, int64_t bitsPerChannel, int64_t framesPerPacket);
    ~WZQAudioStreamPlayer();
    WZQAudioStreamPlayer(const WZQAudioStreamPlayer&) = delete;
    WZQAudioStreamPlayer& operator=(const WZQAudioStreamPlayer&) = delete;

    const AudioStreamDescription& audioDescription() const { return audioDescription_; }

    // Opens the output and makes the cache; without an output the player plays nothing.
    void setupAudioQueue();
    // Queues a chunk for playing; returns at once. Dropped after stop().
    void play(std::vector<uint8_t> data);
    // On the play queue: moves the oldest cached chunk into a free buffer and queues it.
    void enqueueBuffers();
    // On the play queue: the first free buffer, now marked used, or -1.
    int getNotUsedBuffer();
    // The buffer `buffer` has been played: frees it and refills.
    void playerCallback(int buffer);
    void stop();

    // Read on the play queue (they wait for the work queued before).
    bool isFirstPlay();
    void setIsFirstPlay(bool v);
    bool callBackHaveNoDo();
    void setCallBackHaveNoDo(bool v);
    std::vector<std::vector<uint8_t>> cachDataArray();
    int64_t enqueueDataCount();
    void setEnqueueDataCount(int64_t v);
    SerialQueue& playQueue() { return playQueue_; }

private:
    AudioSystem* audio_;
    AudioStreamDescription audioDescription_;
    SerialQueue playQueue_;
    // Below: only on playQueue_.
    std::unique_ptr<AudioPlaybackStream> audioQueue_;
    bool hasCache_ = false;
    std::array<bool, kBufferCount> audioQueueUsed_{};
    bool isFirstPlay_ = true;
    bool callBackHaveNoDo_ = false;
    std::deque<std::vector<uint8_t>> cachDataArray_;
    int64_t enqueueDataCount_ = 0;
};

}  // namespace mc

#include "speech/WZQAudioStreamPlayer.h"

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace mc {

WZQAudioStreamPlayer::WZQAudioStreamPlayer(AudioSystem* audio, int64_t initWithSampleRate, uint32_t formatID,
                                           uint32_t formatFlags, int64_t channelsPerFrame, int64_t bitsPerChannel,
                                           int64_t framesPerPacket)
    : audio_(audio), playQueue_("audio queue play queue") {
    auto& d = audioDescription_;
    d.mSampleRate = static_cast<double>(initWithSampleRate);
    d.mFormatID = formatID;
    d.mFormatFlags = formatFlags;
    d.mChannelsPerFrame = static_cast<uint32_t>(channelsPerFrame);
    d.mFramesPerPacket = static_cast<uint32_t>(framesPerPacket);
    d.mBitsPerChannel = static_cast<uint32_t>(bitsPerChannel);
    d.mBytesPerFrame = static_cast<uint32_t>(bitsPerChannel / 8 * channelsPerFrame);
    d.mBytesPerPacket = d.mBytesPerFrame * d.mFramesPerPacket;
    playQueue_.sync([this] { setupAudioQueue(); });
}

WZQAudioStreamPlayer::~WZQAudioStreamPlayer() { stop(); }

void WZQAudioStreamPlayer::setupAudioQueue() {
    const auto& d = audioDescription_;
    const bool supported = audio_ && d.mFormatID == kFormatLinearPCM && (d.mFormatFlags & kFormatFlagIsSignedInteger) &&
                           !(d.mFormatFlags & (kFormatFlagIsFloat | kFormatFlagIsBigEndian)) &&
                           d.mBitsPerChannel == 16 && d.mFramesPerPacket == 1 && d.mChannelsPerFrame >= 1 &&
                           d.mSampleRate >= 1 && d.mSampleRate <= 384000;
    if (!supported) return;
    const AudioFormat format{static_cast<int32_t>(d.mSampleRate), static_cast<int32_t>(d.mChannelsPerFrame)};
    // The output's thread hands played buffers back through the play queue.
    std::string error;
    audioQueue_ = audio_->openPlayback(
        format, [this](int tag) { playQueue_.sync([this, tag] { playerCallback(tag); }); }, &error);
    if (!audioQueue_) {
        log::warning("the sound output cannot be opened: %s", error.empty() ? "no reason given" : error.c_str());
        return;
    }
    hasCache_ = true;
    cachDataArray_.clear();
    audioQueueUsed_.fill(false);
}

void WZQAudioStreamPlayer::play(std::vector<uint8_t> data) {
    playQueue_.async([this, data = std::move(data)]() mutable {
        if (!audioQueue_ || !hasCache_) return;
        cachDataArray_.push_back(std::move(data));
        if (isFirstPlay_) {
            audioQueue_->start();
            isFirstPlay_ = false;
        }
        if (enqueueDataCount_ <= 2) {
            enqueueBuffers();
            ++enqueueDataCount_;
        }
    });
}

void WZQAudioStreamPlayer::enqueueBuffers() {
    if (!audioQueue_) return;
    if (!cachDataArray_.empty()) {
        const int buffer = getNotUsedBuffer();
        if (buffer < 0) return;
        std::vector<uint8_t> chunk = std::move(cachDataArray_.front());
        cachDataArray_.pop_front();
        if (chunk.size() > kBufferBytes) chunk.resize(kBufferBytes);
        // Whole frames only: the output takes nothing else.
        const size_t frame = std::max<size_t>(audioDescription_.mBytesPerFrame, 1);
        chunk.resize(chunk.size() / frame * frame);
        audioQueue_->enqueue(buffer, std::move(chunk));
    }
    if (cachDataArray_.empty() && callBackHaveNoDo_) {
        --enqueueDataCount_;
        callBackHaveNoDo_ = false;
    }
}

int WZQAudioStreamPlayer::getNotUsedBuffer() {
    for (int k = 0; k < kBufferCount; ++k) {
        if (!audioQueueUsed_[static_cast<size_t>(k)]) {
            audioQueueUsed_[static_cast<size_t>(k)] = true;
            return k;
        }
    }
    return -1;
}

void WZQAudioStreamPlayer::playerCallback(int buffer) {
    if (buffer < 0 || buffer >= kBufferCount) return;
    audioQueueUsed_[static_cast<size_t>(buffer)] = false;
    callBackHaveNoDo_ = true;
    enqueueBuffers();
}

void WZQAudioStreamPlayer::stop() {
    std::unique_ptr<AudioPlaybackStream> stream;
    playQueue_.sync([&] {
        if (audioQueue_) audioQueue_->stop();
        stream = std::move(audioQueue_);
    });
    // Released outside the play queue: the output's thread may be waiting for it.
    stream.reset();
}

bool WZQAudioStreamPlayer::isFirstPlay() {
    bool v = false;
    playQueue_.sync([&] { v = isFirstPlay_; });
    return v;
}
void WZQAudioStreamPlayer::setIsFirstPlay(bool v) {
    playQueue_.sync([&] { isFirstPlay_ = v; });
}
bool WZQAudioStreamPlayer::callBackHaveNoDo() {
    bool v = false;
    playQueue_.sync([&] { v = callBackHaveNoDo_; });
    return v;
}
void WZQAudioStreamPlayer::setCallBackHaveNoDo(bool v) {
    playQueue_.sync([&] { callBackHaveNoDo_ = v; });
}
std::vector<std::vector<uint8_t>> WZQAudioStreamPlayer::cachDataArray() {
    std::vector<std::vector<uint8_t>> v;
    playQueue_.sync([&] { v.assign(cachDataArray_.begin(), cachDataArray_.end()); });
    return v;
}
int64_t WZQAudioStreamPlayer::enqueueDataCount() {
    int64_t v = 0;
    playQueue_.sync([&] { v = enqueueDataCount_; });
    return v;
}
void WZQAudioStreamPlayer::setEnqueueDataCount(int64_t v) {
    playQueue_.sync([&] { enqueueDataCount_ = v; });
}

}  // namespace mc

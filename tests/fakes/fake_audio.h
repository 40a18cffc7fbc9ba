#pragma once
// An audio system in memory. Every stream opened is recorded (and stays inspectable after its
// owner has released it); the test delivers captured buffers and hands back played buffers
// itself, on whatever thread it chooses, as the real stream's own thread would.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace mc::test {

struct FakeCapture {
    AudioFormat format;
    size_t bufferBytes = 0;
    AudioSystem::CaptureHandler onBuffer;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> released{false};

    bool running() const { return started && !stopped && !released; }
    // Delivers one buffer as the stream's thread would; does nothing (false) unless running.
    bool deliver(const std::vector<uint8_t>& bytes) {
        if (!running()) return false;
        onBuffer(bytes.data(), bytes.size());
        return true;
    }
};

struct FakePlayback {
    AudioFormat format;
    AudioSystem::PlayedHandler onPlayed;
    std::mutex mutex;
    std::vector<std::pair<int, std::vector<uint8_t>>> enqueued;  // in order
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> released{false};
    std::atomic<int> drains{0};

    std::vector<std::pair<int, std::vector<uint8_t>>> buffers() {
        std::lock_guard lock(mutex);
        return enqueued;
    }
    // Hands back the buffer queued with `tag` as the stream's thread would.
    void played(int tag) {
        if (!stopped && !released) onPlayed(tag);
    }
};

class FakeAudioSystem final : public AudioSystem {
public:
    std::atomic<bool> failCapture{false};
    std::atomic<bool> failCaptureStart{false};
    std::atomic<bool> failPlayback{false};

    std::vector<std::shared_ptr<FakeCapture>> captures() {
        std::lock_guard lock(mutex_);
        return captures_;
    }
    std::vector<std::shared_ptr<FakePlayback>> playbacks() {
        std::lock_guard lock(mutex_);
        return playbacks_;
    }
    int runningCaptures() {
        int n = 0;
        for (auto& c : captures()) n += c->running();
        return n;
    }

    std::unique_ptr<AudioCaptureStream> openCapture(const AudioFormat& format, size_t bufferBytes,
                                                    CaptureHandler onBuffer, std::string* error) override {
        if (failCapture) {
            if (error) *error = "no input device";
            return nullptr;
        }
        auto record = std::make_shared<FakeCapture>();
        record->format = format;
        record->bufferBytes = bufferBytes;
        record->onBuffer = std::move(onBuffer);
        {
            std::lock_guard lock(mutex_);
            captures_.push_back(record);
        }
        return std::make_unique<Capture>(record, failCaptureStart);
    }

    std::unique_ptr<AudioPlaybackStream> openPlayback(const AudioFormat& format, PlayedHandler onPlayed,
                                                      std::string* error) override {
        if (failPlayback) {
            if (error) *error = "no output device";
            return nullptr;
        }
        auto record = std::make_shared<FakePlayback>();
        record->format = format;
        record->onPlayed = std::move(onPlayed);
        {
            std::lock_guard lock(mutex_);
            playbacks_.push_back(record);
        }
        return std::make_unique<Playback>(record);
    }

private:
    struct Capture final : AudioCaptureStream {
        Capture(std::shared_ptr<FakeCapture> r, bool failStart) : record(std::move(r)), failStart(failStart) {}
        ~Capture() override { record->released = true; }
        bool start() override {
            if (failStart || record->stopped) return false;
            record->started = true;
            return true;
        }
        void stop() override { record->stopped = true; }
        std::shared_ptr<FakeCapture> record;
        bool failStart;
    };
    struct Playback final : AudioPlaybackStream {
        explicit Playback(std::shared_ptr<FakePlayback> r) : record(std::move(r)) {}
        ~Playback() override { record->released = true; }
        void enqueue(int tag, std::vector<uint8_t> pcm) override {
            if (record->stopped) return;
            std::lock_guard lock(record->mutex);
            record->enqueued.emplace_back(tag, std::move(pcm));
        }
        bool start() override {
            record->started = true;
            return !record->stopped;
        }
        void stop() override { record->stopped = true; }
        void drain() override { ++record->drains; }
        std::shared_ptr<FakePlayback> record;
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeCapture>> captures_;
    std::vector<std::shared_ptr<FakePlayback>> playbacks_;
};

}  // namespace mc::test

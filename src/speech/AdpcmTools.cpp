#include "speech/AdpcmTools.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio.h"
#include "platform/log.h"
#include "platform/services.h"

namespace mc {

namespace {

// The published IMA ADPCM tables.
constexpr std::array<int16_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int8_t, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct Decoder {
    int64_t predictor;  // wide: a caller's starting predictor may be any 32-bit value
    int32_t index;      // always within 0 .. 88

    int16_t step(uint8_t code) {
        const int32_t s = kStepTable[static_cast<size_t>(index)];
        int32_t diff = s >> 3;
        if (code & 4) diff += s;
        if (code & 2) diff += s >> 1;
        if (code & 1) diff += s >> 2;
        predictor = (code & 8) ? predictor - diff : predictor + diff;
        predictor = std::clamp<int64_t>(predictor, -32768, 32767);
        index = std::clamp(index + kIndexTable[code], 0, AdpcmTools::kMaxStepIndex);
        return static_cast<int16_t>(predictor);
    }
};

inline void putSample(uint8_t* out, int16_t sample) {
    const auto u = static_cast<uint16_t>(sample);
    out[0] = static_cast<uint8_t>(u & 0xFF);
    out[1] = static_cast<uint8_t>(u >> 8);
}

// The background playbacks of playPCMAudio. Held by the installed Services, so that a playback
// never outlives the audio system it plays on: going away stops what still plays and waits.
class PcmPlaybacks {
public:
    ~PcmPlaybacks() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        for (auto& task : tasks_) task.thread.join();
    }

    void play(AudioSystem& audio, std::vector<uint8_t> pcm, const AudioFormat& format) {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        // Forget playbacks that have ended.
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (*it->done) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<bool>(false);
        tasks_.push_back({std::thread([this, &audio, pcm = std::move(pcm), format, done] {
                              run(audio, pcm, format);
                              std::lock_guard l(mutex_);
                              *done = true;
                          }),
                          done});
    }

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<bool> done;  // guarded by mutex_
    };

    // Three consecutive parts of a third each, cut at whole frames; the last part takes what is
    // left over, and a trailing partial frame is not played.
    void run(AudioSystem& audio, const std::vector<uint8_t>& pcm, const AudioFormat& format) {
        constexpr int kParts = 3;
        const size_t frame = format.bytesPerFrame();
        const size_t playable = pcm.size() / frame * frame;
        const size_t part = pcm.size() / kParts / frame * frame;
        if (playable == 0) return;

        bool lastPlayed = false;
        std::string error;
        auto stream = audio.openPlayback(
            format,
            [this, &lastPlayed](int tag) {
                if (tag != kParts - 1) return;
                {
                    std::lock_guard lock(mutex_);
                    lastPlayed = true;
                }
                changed_.notify_all();
            },
            &error);
        if (!stream) {
            log::warning("the sound output cannot be opened: %s", error.empty() ? "no reason given" : error.c_str());
            return;
        }
        for (int k = 0; k < kParts; ++k) {
            const size_t begin = part * static_cast<size_t>(k);
            const size_t end = k == kParts - 1 ? playable : begin + part;
            stream->enqueue(k, std::vector<uint8_t>(pcm.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    pcm.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        if (!stream->start()) {
            log::warning("the sound output cannot be started");
            return;
        }
        bool heard;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return lastPlayed || closing_; });
            heard = lastPlayed && !closing_;
        }
        if (heard) stream->drain();
        stream->stop();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool closing_ = false;
    std::list<Task> tasks_;
};

}  // namespace

std::optional<std::vector<uint8_t>> AdpcmTools::adpcmToPcmWithData(const uint8_t* data, size_t length,
                                                                   int32_t outputLength) {
    if (outputLength < 0) return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(outputLength) * 2, 0);
    if (!data || length < kHeaderBytes + 1) return out;

    Decoder d{static_cast<int16_t>(static_cast<uint16_t>(data[0] | (data[1] << 8))),
              std::min<int32_t>(data[2], kMaxStepIndex)};
    const uint8_t* codes = data + kHeaderBytes;
    const size_t samples = std::min(static_cast<size_t>(outputLength), (length - kHeaderBytes) * 2);
    uint8_t* o = out.data();
    for (size_t k = 0; k + 1 < samples; k += 2, o += 4) {
        const uint8_t byte = codes[k / 2];
        putSample(o, d.step(byte >> 4));
        putSample(o + 2, d.step(byte & 0x0F));
    }
    if (samples % 2) putSample(o, d.step(codes[samples / 2] >> 4));
    return out;
}

std::optional<std::vector<uint8_t>> AdpcmTools::decodeADPCMToPCM(const uint8_t* data, size_t length,
                                                                 int32_t /*sampleRate*/, int32_t channels,
                                                                 std::span<const AdpcmChannelState> initialState) {
    if (!data || length == 0 || channels < 1 || initialState.size() < static_cast<size_t>(channels))
        return std::nullopt;
    const auto nch = static_cast<size_t>(channels);
    const size_t n = length / nch;
    std::vector<uint8_t> out(nch * 2 * n * 2);
    for (size_t c = 0; c < nch; ++c) {
        Decoder d{initialState[c].predictor, std::clamp<int32_t>(initialState[c].stepIndex, 0, kMaxStepIndex)};
        const uint8_t* codes = data + c * n;
        for (size_t j = 0; j < n; ++j) {
            putSample(&out[((2 * j) * nch + c) * 2], d.step(codes[j] >> 4));
            putSample(&out[((2 * j + 1) * nch + c) * 2], d.step(codes[j] & 0x0F));
        }
    }
    return out;
}

void AdpcmTools::playPCMAudio(const std::vector<uint8_t>& data, int32_t sampleRate, int32_t channels) {
    if (data.empty() || sampleRate <= 0 || channels <= 0) return;
    Services& services = Services::installed();
    AudioSystem* audio = services.platform().audio;
    if (!audio) return;
    services.get<PcmPlaybacks>([](Services&) { return std::make_shared<PcmPlaybacks>(); })
        .play(*audio, data, AudioFormat{sampleRate, channels});
}

}  // namespace mc

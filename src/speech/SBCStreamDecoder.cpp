#include "speech/SBCStreamDecoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "platform/loadable_module.h"
#include "platform/log.h"
#include "platform/services.h"

namespace mc {

// A codec as this process found it: its table (null when it cannot be had), and whether a
// failure to set it up was said.
struct SBCStreamDecoder::Codec {
    const McSbcFfmpegApi* api = nullptr;
    log::Once setUpFailureSaid;
};

namespace {

bool servesThisProgram(const McSbcFfmpegApi* api) {
    return api->version == MC_SBC_FFMPEG_API_VERSION && api->size >= sizeof(McSbcFfmpegApi);
}

// The codec modules this process tried, by path: each is tried once (a failure is said once and
// not tried again), and one that loaded stays for the process's life.
SBCStreamDecoder::Codec& codecModule(const std::string& path) {
    static std::mutex mutex;
    static auto* tried = new std::map<std::string, SBCStreamDecoder::Codec>;  // never destroyed
    std::lock_guard lock(mutex);
    if (const auto it = tried->find(path); it != tried->end()) return it->second;
    SBCStreamDecoder::Codec& codec = (*tried)[path];
    std::string why;
    if (void* symbol = openResidentModule(path, MC_SBC_FFMPEG_ENTRY, why)) {
        SBCStreamDecoder::LinkedCodec entry = nullptr;
        static_assert(sizeof entry == sizeof symbol);
        std::memcpy(&entry, &symbol, sizeof entry);
        const McSbcFfmpegApi* api = entry();
        if (!api)
            why = "its entry point gave no codec";
        else if (!servesThisProgram(api))
            why = "it is of version " + std::to_string(api->version) + ", this program needs version " +
                  std::to_string(MC_SBC_FFMPEG_API_VERSION);
        else
            codec.api = api;
    }
    if (codec.api)
        log::debug("SBC audio: codec module %s loaded", path.c_str());
    else
        log::warning("SBC audio: the codec module %s was not loaded (%s); SBC audio from the mouse is dropped",
                     path.c_str(), why.c_str());
    return codec;
}

}  // namespace

SBCStreamDecoder::SBCStreamDecoder() = default;

SBCStreamDecoder::SBCStreamDecoder(std::string modulePath) : modulePath_(std::move(modulePath)) {}

SBCStreamDecoder::SBCStreamDecoder(LinkedCodec linked) : linked_(linked) {}

SBCStreamDecoder::~SBCStreamDecoder() {
    std::lock_guard lock(mutex_);
    freeLocked();
}

SBCStreamDecoder& SBCStreamDecoder::sharedInstance() { return sharedInstance(Services::installed()); }

SBCStreamDecoder& SBCStreamDecoder::sharedInstance(Services& services) {
    return services.get<SBCStreamDecoder>([](Services&) { return std::make_shared<SBCStreamDecoder>(); });
}

std::string SBCStreamDecoder::codecModulePath() {
    return programModulePath(MC_SBC_FFMPEG_FROM_BINDIR, MC_SBC_FFMPEG_FILE_NAME, MC_BUILD_TREE, MC_SBC_FFMPEG_BUILD_PATH);
}

void SBCStreamDecoder::initSBCDecodec() {
    std::lock_guard lock(mutex_);
    freeLocked();  // a second set-up replaces the first instead of leaking it
    state_ = State::Prepared;
}

SBCStreamDecoder::Codec& SBCStreamDecoder::findCodec() const {
    if (!linked_) return codecModule(modulePath_.empty() ? codecModulePath() : modulePath_);
    static std::mutex mutex;
    static auto* linked = new std::map<LinkedCodec, Codec>;  // never destroyed
    std::lock_guard lock(mutex);
    const auto [it, added] = linked->try_emplace(linked_);
    if (added) {
        const McSbcFfmpegApi* api = linked_();
        it->second.api = api && servesThisProgram(api) ? api : nullptr;
        if (!it->second.api) log::warning("SBC audio: the codec linked in is of another version; SBC audio is dropped");
    }
    return it->second;
}

bool SBCStreamDecoder::openLocked() {
    Codec& codec = findCodec();
    api_ = codec.api;
    if (api_) {
        char why[160] = "";
        codec_ = api_->create(why, sizeof why);
        // The same FFmpeg each time: said once per process.
        if (!codec_ && codec.setUpFailureSaid.first())
            log::warning("SBC audio: the SBC decoder could not be set up (%s); SBC audio from the mouse is dropped",
                         why[0] ? why : "no reason given");
    }
    state_ = codec_ ? State::Open : State::Failed;
    return codec_ != nullptr;
}

void SBCStreamDecoder::startNewStream() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;  // a codec not made yet starts with a new stream anyway
    pending_.clear();
    if (!api_->restart(codec_)) {
        log::warning("SBC audio: the SBC decoder could not start a new stream; SBC audio is dropped until it is set up again");
        freeLocked();
        state_ = State::Failed;
    }
}

void SBCStreamDecoder::finishSBCDecode() {
    std::lock_guard lock(mutex_);
    freeLocked();
}

void SBCStreamDecoder::freeLocked() {
    state_ = State::Idle;
    if (codec_) api_->destroy(codec_);
    codec_ = nullptr;
    pending_.clear();
}

bool SBCStreamDecoder::isReady() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Prepared || state_ == State::Open;
}

bool SBCStreamDecoder::isCodecOpen() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Open;
}

void SBCStreamDecoder::setOnRecvPCMData(PCMReceiver receiver) {
    std::lock_guard lock(receiverMutex_);
    onRecvPCMData_ = std::move(receiver);
}

SBCStreamDecoder::PCMReceiver SBCStreamDecoder::onRecvPCMData() const {
    std::lock_guard lock(receiverMutex_);
    return onRecvPCMData_;
}

namespace {

using FrameHeader = SBCStreamDecoder::FrameHeader;

constexpr uint8_t kSyncWord = 0x9C;
constexpr uint8_t kMsbcSyncWord = 0xAD;
constexpr size_t kMsbcFrameBytes = 57;
constexpr size_t kHeaderBytes = 3;  // enough to know a frame's length

// The frame whose header starts at `h` (kHeaderBytes readable).
FrameHeader frameHeader(const uint8_t* h) {
    static constexpr int kSampleRates[4] = {16000, 32000, 44100, 48000};
    if (h[0] == kMsbcSyncWord && h[1] == 0 && h[2] == 0) return {kMsbcFrameBytes, 16000};
    if (h[0] != kSyncWord) return {};
    enum { kMono = 0, kDualChannel = 1, kStereo = 2, kJointStereo = 3 };
    const size_t blocks = ((static_cast<size_t>(h[1] >> 4) & 0x03) + 1) * 4;
    const int mode = (h[1] >> 2) & 0x03;
    const size_t subbands = ((static_cast<size_t>(h[1]) & 0x01) + 1) * 4;
    const size_t bitpool = h[2];
    const size_t channels = mode == kMono ? 1 : 2;
    const size_t joint = mode == kJointStereo ? 1 : 0;
    const size_t audioBits = (mode == kDualChannel ? 2 : 1) * blocks * bitpool + joint * subbands;
    return {4 + subbands * channels / 2 + (audioBits + 7) / 8, kSampleRates[(h[1] >> 6) & 0x03]};
}

}  // namespace

void SBCStreamDecoder::decodeSBCData(const uint8_t* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (!data || length == 0) return;
    // The first data after the set-up loads the codec, here and now, and is then decoded.
    if (state_ == State::Prepared) openLocked();
    if (state_ != State::Open) return;
    const PCMReceiver receiver = onRecvPCMData();

    // Frames are reassembled here and reach the parser whole: FFmpeg's SBC parser keeps only a
    // frame's first piece between calls, reads past the input when a header is split, and holds
    // a complete frame back until more bytes come. A frame is decoded in the call that supplies
    // its last byte.
    // Bytes left from earlier calls are completed from the new ones; after that the frames are
    // taken from the caller's bytes directly, and whatever starts a frame and is left over is
    // kept for the next call.
    size_t used = 0;  // of the caller's bytes
    while (!pending_.empty() && used < length) {
        if (pending_.size() < kHeaderBytes) {
            pending_.push_back(data[used++]);
            continue;
        }
        const FrameHeader header = frameHeader(pending_.data());
        if (header.length == 0) {  // not a frame start: look for the next sync word
            pending_.erase(pending_.begin());
            continue;
        }
        const size_t take = std::min(header.length - pending_.size(), length - used);
        pending_.insert(pending_.end(), data + used, data + used + take);
        used += take;
        if (pending_.size() == header.length) {
            decodeFrame(pending_.data(), header, receiver);
            pending_.clear();
        }
    }
    while (length - used >= kHeaderBytes) {
        const FrameHeader header = frameHeader(data + used);
        if (header.length == 0) {
            ++used;
            continue;
        }
        if (length - used < header.length) break;  // completed by a later call
        decodeFrame(data + used, header, receiver);
        used += header.length;
    }
    if (used < length) {
        // A frame's start, or fewer bytes than a header: kept (bytes before a sync word are
        // dropped when the next call looks at them).
        pending_.insert(pending_.end(), data + used, data + length);
    }
}

namespace {

// Hands the PCM of one packet to the decoder's receiver.
void deliver(void* user, const uint8_t* pcm, size_t length) {
    const auto& receiver = *static_cast<const SBCStreamDecoder::PCMReceiver*>(user);
    if (receiver && length > 0) receiver(std::vector<uint8_t>(pcm, pcm + length));
}

void collect(void* user, const uint8_t* pcm, size_t length) {
    auto& out = *static_cast<std::vector<uint8_t>*>(user);
    out.insert(out.end(), pcm, pcm + length);
}

}  // namespace

void SBCStreamDecoder::decodeFrame(const uint8_t* frame, const FrameHeader& header, const PCMReceiver& receiver) {
    api_->decodeFrame(codec_, frame, header.length, header.sampleRate, deliver,
                      const_cast<PCMReceiver*>(&receiver));
}

std::vector<uint8_t> SBCStreamDecoder::decodeAudioData(AVCodecContext* codecContext, AVPacket* pkt, AVFrame* frame) {
    std::vector<uint8_t> pcm;
    const McSbcFfmpegApi* api = nullptr;
    {
        std::lock_guard lock(mutex_);
        api = api_;
    }
    if (api && codecContext && pkt && frame) api->decodePacket(codecContext, pkt, frame, collect, &pcm);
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

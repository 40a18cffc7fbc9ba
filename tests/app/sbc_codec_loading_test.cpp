// FFmpeg, the SBC decoder's codec, joins the process only with the first SBC data: the
// composition sets the decoder up at start-up without mapping libavcodec or libavutil, and the
// first frames handed over (in pieces, as the USB receiver cuts them) are decoded whole, sample
// for sample as the reference decoder makes them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/Composition.h"
#include "fake_platform.h"
#include "platform/services.h"
#include "speech/SBCStreamDecoder.h"

namespace mc::test {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/audio/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether this process maps a file whose name starts with `prefix` ("libavcodec.so").
bool mapsLibrary(const std::string& prefix) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

[[noreturn]] void fail(int code, const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    _exit(code);  // the composition's threads still run: no static destructors
}

// The application's start-up on the fake platform, then its first SBC data. Runs in a process of
// its own (below), since a codec once loaded stays for the process's life.
[[noreturn]] void startThenFirstSbcData() {
    const auto sbc = fixture("speech16k.sbc");
    const auto reference = fixture("speech16k.s16le");
    constexpr size_t kFrames = 3, kFrameBytes = 60, kPcmPerFrame = 256;
    if (sbc.size() < kFrames * kFrameBytes || reference.size() < kFrames * kPcmPerFrame) fail(9, "no fixture");

    FakePlatform fp;
    auto services = std::make_shared<Services>(fp.platform);
    Services::install(services);
    auto composition = std::make_unique<Composition>(*services);  // the controller sets the decoder up
    fp.loop.runPending();
    SBCStreamDecoder& decoder = composition->sbcDecoder();
    if (!decoder.isReady()) fail(2, "the decoder is not set up after start-up");
    if (mapsLibrary("libavcodec.so") || mapsLibrary("libavutil.so"))
        fail(3, "FFmpeg is mapped after start-up, before any SBC data");

    std::vector<uint8_t> pcm;
    size_t packets = 0;
    decoder.setOnRecvPCMData([&](const std::vector<uint8_t>& chunk) {
        pcm.insert(pcm.end(), chunk.begin(), chunk.end());
        ++packets;
    });
    for (size_t pos = 0; pos < kFrames * kFrameBytes; pos += 32)
        decoder.decodeSBCData(sbc.data() + pos, std::min<size_t>(32, kFrames * kFrameBytes - pos));
    if (!mapsLibrary("libavcodec.so")) fail(4, "FFmpeg is not mapped after the first SBC data");
    if (packets != kFrames) fail(5, "the first frames did not each yield one packet");
    if (!std::equal(pcm.begin(), pcm.end(), reference.begin()) || pcm.size() != kFrames * kPcmPerFrame)
        fail(6, "the first frames' PCM differs from the reference decoder's");
    fail(0, "ok");
}

TEST(SBCCodecLoading, FfmpegComesWithTheFirstSbcDataWhoseFramesDecodeWhole) {
    // A fresh process (this program run again for this test alone), whatever ran before here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startThenFirstSbcData(), ::testing::ExitedWithCode(0), "ok");
}

}  // namespace
}  // namespace mc::test

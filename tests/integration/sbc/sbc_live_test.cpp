// SBC streams made now from synthetic speech by real encoders (sbc-tools' sbcenc, FFmpeg's SBC
// encoder), decoded by the stream decoder fed whole, at odd split points and one byte at a time,
// and compared sample for sample with the reference decoder sbcdec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speech/SBCStreamDecoder.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they compare anything.
std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Output the command does not redirect itself is not wanted.
int run(const std::string& cmd) { return std::system(("exec 2>/dev/null; " + cmd + (cmd.find('>') == std::string::npos ? " >/dev/null" : "")).c_str()); }

// The speech is synthesised once for the suite, and the test reads it from the shared directory.
class SbcLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/mc-sbc-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string wav = (dir / "speech.wav").string();
        ASSERT_EQ(run("espeak-ng -w " + wav + " 'Please write this down: the quick brown fox jumps over the lazy dog.'"), 0);
        // The encoders get 16 kHz mono 16-bit input, the format mSBC is defined for. The .au copy
        // feeds sbcenc and the .wav below feeds ffmpeg.
        ASSERT_EQ(run("sox " + wav + " -r 16000 -c 1 -b 16 -e signed-integer " + (dir / "speech.au").string()), 0);
        ASSERT_EQ(run("sox " + wav + " -r 16000 -c 1 -b 16 -e signed-integer " + (dir / "speech16.wav").string()), 0);
    }
    static void TearDownTestSuite() {
        // With an error_code, a failed clean-up is ignored and does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // What sbcdec makes of `sbc`, as raw s16le.
    static std::vector<uint8_t> reference(const fs::path& sbc, bool msbc) {
        const fs::path au = sbc.string() + ".dec.au", raw = sbc.string() + ".dec.raw";
        // EXPECT, not ASSERT: a fatal assertion returns void and would not compile in a function
        // with a result. After a failure the caller sees an empty or differing reference.
        EXPECT_EQ(run(std::string("sbcdec ") + (msbc ? "-m " : "") + "-f " + au.string() + " " + sbc.string()), 0);
        EXPECT_EQ(run("sox " + au.string() + " -t raw -e signed-integer -b 16 -L " + raw.string()), 0);
        return readFile(raw);
    }

    // Each call uses a new decoder, so no bytes left over from one split size can reach the next.
    // `piece` must be above zero or the loop never advances. The last piece may be short: 100
    // bytes in pieces of 61 go in as 61 and 39.
    static std::vector<uint8_t> decode(const std::vector<uint8_t>& sbc, size_t piece) {
        mc::SBCStreamDecoder decoder;
        decoder.initSBCDecodec();
        std::vector<uint8_t> pcm;
        decoder.setOnRecvPCMData([&](const std::vector<uint8_t>& p) { pcm.insert(pcm.end(), p.begin(), p.end()); });
        for (size_t pos = 0; pos < sbc.size(); pos += piece)
            decoder.decodeSBCData(sbc.data() + pos, std::min(piece, sbc.size() - pos));
        return pcm;
    }

    static inline fs::path dir;
};

TEST_F(SbcLive, MatchesSbcdecSampleForSampleHoweverSplit) {
    struct Case {
        const char* name;
        std::string encode;  // {in} and {out} replaced
        bool msbc;
    };
    const std::vector<Case> cases = {
        {"sbcenc 8 subbands 16 blocks bitpool 26", "sbcenc -s 8 -B 16 -b 26 {in}.au > {out}", false},
        {"sbcenc 4 subbands 8 blocks bitpool 18 SNR", "sbcenc -s 4 -B 8 -b 18 -S {in}.au > {out}", false},
        {"sbcenc 8 subbands 4 blocks bitpool 53", "sbcenc -s 8 -B 4 -b 53 {in}.au > {out}", false},
        {"sbcenc mSBC", "sbcenc -m {in}.au > {out}", true},
        {"ffmpeg sbc encoder", "ffmpeg -nostdin -y -i {in}16.wav -c:a sbc -b:a 64k -f sbc {out}", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / ("stream" + std::to_string(n++) + ".sbc");
        std::string cmd = c.encode;
        // {in} carries no extension, so "{in}.au" becomes speech.au and "{in}16.wav" becomes
        // speech16.wav.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", (dir / "speech").string()},
                                         std::pair<std::string, std::string>{"{out}", out.string()}}) {
            for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
        }
        ASSERT_EQ(run(cmd), 0) << cmd;
        const auto sbc = readFile(out);
        // Above 1000 bytes, even the largest fixed piece below really splits the stream.
        ASSERT_GT(sbc.size(), 1000u);
        const auto want = reference(out, c.msbc);
        ASSERT_FALSE(want.empty());
        for (size_t piece : {sbc.size(), size_t{1}, size_t{7}, size_t{32}, size_t{61}, size_t{1000}}) {
            SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
            const auto got = decode(sbc, piece);
            // Sizes first, so lost or extra samples show up as two numbers. The contents go
            // through EXPECT_TRUE, which keeps a mismatch from printing both buffers.
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
        }
    }
}

}  // namespace

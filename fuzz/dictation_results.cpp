// Dictation result frames from the speech service, through the real speech client into the
// session controller's transcript: the replies' words, their replacement ranges ("pgs":"rpl"
// with "rg") and final results that type the text and connect anew or end the dictation. The
// overlay always shows the transcript the controller holds.
//
// Input: byte 0 chooses the mode (bit 0: translation, bit 1: meeting); the rest is lines, each
// one text frame on the current connection, except these events:
//   "#d" the voice key goes down, "#u" it comes up, "#t" 0.1 s pass,
//   "#c" the connection closes abnormally, "#f" it fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller_rig.h"
#include "mouse_frames.h"

namespace {

std::vector<uint8_t> voiceKey(uint8_t code) { return mc::test::mouseCommand(code, 50); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    mc::fuzz::ControllerRig rig;
    rig.real.speechClient = true;
    rig.start();
    if (data[0] & 1) rig.info().setInputModeType(2);
    auto frame = [&](const std::vector<uint8_t>& f) { rig.op->idrData(2, static_cast<int32_t>(f.size()), f.data()); };
    if (data[0] & 2) {
        // The page starts a meeting: its results go to the page as they come.
        rig.info().setStreamType(1);
        rig.op->startMeeting();
    } else {
        frame(voiceKey(0x21));
    }
    rig.serveSpeech();

    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(at, end - at));
        at = end + 1;
        auto socket = rig.socket();
        if (line == "#d") frame(voiceKey(0x21));
        else if (line == "#u") frame(voiceKey(0x22));
        else if (line == "#t") rig.fp.loop.advance(0.1);
        else if (line == "#c" && socket) socket->playClose(1006);
        else if (line == "#f" && socket) socket->playFailure();
        else if (socket) socket->playText(line);
        rig.serveSpeech();
        if (rig.fakes.view->text != rig.transcript()) __builtin_trap();
    }
    rig.fp.loop.advance(5.0);
    rig.serveSpeech();
    return 0;
}

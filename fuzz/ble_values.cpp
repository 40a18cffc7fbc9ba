// Values the mouse notifies over BLE, through the BLE receive queue (sorted by length: 16-byte
// frames, 128-byte ADPCM blocks, SBC data) into the session controller and the real ADPCM and
// SBC decoders. The queue's worker step runs on this thread, so a run replays exactly.
// Every ADPCM block reaches the speech client as 248 samples, SBC data only in whole samples,
// and whatever goes back to the mouse is a command frame.
//
// Input: records of one length byte and that many bytes (one value); a length byte of 0 makes
// the next byte a pause of that many tenths of a second instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "controller_rig.h"
#include "device/DataParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mc::fuzz::ControllerRig rig;
    rig.real.decoders = true;
    // The receive queue without its worker thread: its step is taken below.
    auto queue = std::make_shared<mc::DataParser>(rig.fp.loop);
    rig.services().put(queue);
    rig.start();
    mc::IDataParser* link = queue.get();  // as the BLE link hands values over

    size_t blocks = 0;
    for (size_t at = 0; at < size;) {
        const size_t length = data[at++];
        if (length == 0) {
            if (at < size) rig.fp.loop.advance(0.1 * data[at++]);
            continue;
        }
        const size_t n = std::min(length, size - at);
        auto value = std::make_shared<const std::vector<uint8_t>>(data + at, data + at + n);
        at += n;
        const bool adpcm = n == 128 && (*value)[0] != 0x9C && (*value)[1] != 0x9C;
        if (adpcm && rig.op->recordStatus() != 2) ++blocks;
        link->addCMDDataToList(value);
        if (queue->pageDataList().size() != 1) __builtin_trap();
        queue->parseData();
        rig.fp.loop.runPending();
    }
    rig.fp.loop.advance(5.0);

    size_t decodedBlocks = 0;
    for (const auto& chunk : rig.fakes.speech->sent()) {
        if (chunk.data.size() % 2) __builtin_trap();
        decodedBlocks += chunk.data.size() == 496;
    }
    if (decodedBlocks != blocks) __builtin_trap();
    if (!rig.bleWritesAreCommands()) __builtin_trap();
    return 0;
}

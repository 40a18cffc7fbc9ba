// Input reports of the mouse's USB receiver (0 to 64 bytes), through the real USB link's
// report queue and its 2 ms hand-off into the session controller. Whatever goes back to the
// receiver is a command frame in an output report with report ID 10.
//
// Input: records of one length byte and that many bytes (one report; lengths above 64 count
// modulo 65); a length byte of 0xFF makes the next byte an event instead: below 0xF0 a pause
// of that many 2 ms ticks, 0xF0 the receiver is unplugged, 0xF1 it is plugged in again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "controller_rig.h"
#include "device/KVHIDDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mc::fuzz::ControllerRig rig;
    rig.real.hidDevice = true;
    auto receiver = std::make_shared<mc::test::FakeHidDevice>("hidraw0", mc::KVHIDDevice::kVendorIdA,
                                                             mc::KVHIDDevice::kProductIdA,
                                                             mc::KVHIDDevice::kVendorUsagePage);
    rig.hidManager.plug(receiver);
    rig.start();
    if (!receiver->isOpen()) __builtin_trap();

    for (size_t at = 0; at < size;) {
        const uint8_t length = data[at++];
        if (length == 0xFF) {
            if (at >= size) break;
            const uint8_t event = data[at++];
            if (event < 0xF0) rig.fp.loop.advance(mc::KVHIDDevice::kHandOffInterval * event);
            else if (event == 0xF0) rig.hidManager.unplug(receiver);
            else if (event == 0xF1 && std::find(rig.hidManager.devices.begin(), rig.hidManager.devices.end(),
                                                receiver) == rig.hidManager.devices.end())
                rig.hidManager.plug(receiver);
            continue;
        }
        const size_t n = std::min<size_t>(length % 65, size - at);
        // The report in a buffer of its own size, so a read past it is caught.
        receiver->input(std::vector<uint8_t>(data + at, data + at + n));
        at += n;
        rig.fp.loop.runPending();
    }
    rig.fp.loop.advance(5.0);

    for (const auto& report : receiver->sent)
        if (report.type != mc::HidReportType::output || report.id != 10 || !rig.isCommandFrame(report.data))
            __builtin_trap();
    for (const auto& chunk : rig.fakes.speech->sent())
        if (chunk.data.size() % 2) __builtin_trap();
    if (!rig.bleWritesAreCommands()) __builtin_trap();
    return 0;
}

#pragma once
// A session controller on the fake platform and fakes of everything it drives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/DataApplication.h"
#include "common/DeviceInfo.h"
#include "device/DataOperate.h"
#include "device/SendBleDataOperate.h"
#include "fake_device_ports.h"
#include "fake_platform.h"
#include "fake_workspace.h"
#include "mouse_frames.h"
#include "speech/Data.h"
#include "speech/Result.h"
#include "speech/Ws.h"
#include "speech/iFlyText.h"
#include "speech/iflyResponseData.h"

namespace mc::test {

inline constexpr char kTestSerialKey[] = "Qm7#vK";

// Declared in this order so the platform (and the controller in it) goes first.
struct ControllerRig {
    FakeDevicePorts fakes;
    FakeWorkspace workspace;
    FakePlatform fp;
    DataOperate* op = nullptr;

    ControllerRig() {
        fp.platform.workspace = &workspace;
        fp.settings.set("serial_key", kTestSerialKey);
        auto& services = fp.install();
        fakes.ble->clock = [this] { return fp.loop.now(); };
        fakes.hid->clock = [this] { return fp.loop.now(); };
        op = &fakes.makeController(services);
        fp.loop.runPending();
        fakes.log.clear();
    }

    DeviceInfo& info() { return *DataApplication::shareInfo().deviceInfo(); }

    void frame(const std::vector<uint8_t>& bytes) {
        op->idrData(2, static_cast<int32_t>(bytes.size()), bytes.data());
    }

    // A 16-byte command frame from the mouse.
    static std::vector<uint8_t> command(uint8_t code, uint8_t battery = 77) { return test::mouseCommand(code, battery); }

    // A serial frame with an 8-byte chunk and a 6-byte trailer.
    static std::vector<uint8_t> serial(const std::vector<uint8_t>& chunk, const std::vector<uint8_t>& trailer) {
        std::vector<uint8_t> f = {0x0A, 0x0A};
        f.insert(f.end(), chunk.begin(), chunk.end());
        f.insert(f.end(), trailer.begin(), trailer.end());
        return f;
    }
    static std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

    // The chunk that descrambles (with the test's serial key) to `plain`.
    static std::vector<uint8_t> scrambled(const std::vector<uint8_t>& plain) {
        std::vector<uint8_t> out(plain.size());
        const std::string key = kTestSerialKey;
        for (size_t i = 0; i < plain.size(); ++i) out[i] = plain[i] ^ static_cast<uint8_t>(key[i % key.size()]);
        return out;
    }

    // The command codes (byte 2) of the frames waiting for the USB link.
    std::vector<int> queuedCommands() const {
        std::vector<int> codes;
        for (const auto& f : op->allSendDataList()) codes.push_back(f.size() > 2 ? f[2] : -1);
        return codes;
    }
    // The command codes written over BLE, in order.
    std::vector<int> bleCommands() const {
        std::vector<int> codes;
        for (const auto& w : fakes.ble->written) codes.push_back(w.data.size() > 2 ? w.data[2] : -1);
        return codes;
    }
    std::vector<int> hidCommands() const {
        std::vector<int> codes;
        for (const auto& w : fakes.hid->written) codes.push_back(w.size() > 2 ? w[2] : -1);
        return codes;
    }
};

}  // namespace mc::test

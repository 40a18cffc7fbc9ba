#pragma once
// Recording stand-ins for the session controller and the keychain store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/IDWKeyChainDataManager.h"
#include "device/IDataOperate.h"

namespace mc::test {

class FakeDataOperate final : public IDataOperate {
public:
    std::vector<std::string> calls;  // "startMeeting", "writeDPIToDevice", "pasteboardWord:<text>", ...
    std::vector<int32_t> dpiWritten;  // the record's dpi at each writeDPIToDevice
    std::function<int32_t()> currentDpi;

    void startMeeting() override { calls.push_back("startMeeting"); }
    void stopMeeting() override { calls.push_back("stopMeeting"); }
    void pauseMeeting() override { calls.push_back("pauseMeeting"); }
    void continueMeeting() override { calls.push_back("continueMeeting"); }
    void writeDPIToDevice() override {
        calls.push_back("writeDPIToDevice");
        if (currentDpi) dpiWritten.push_back(currentDpi());
    }
    void pasteboardWord(const std::string& text) override { calls.push_back("pasteboardWord:" + text); }
};

class FakeKeyChain final : public IDWKeyChainDataManager {
public:
    std::optional<std::string> stored;
    int saves = 0;
    void saveUUID(const std::string& id) override {
        ++saves;
        stored = id;
    }
    std::optional<std::string> readUUID() override { return stored; }
};

}  // namespace mc::test

#pragma once
// A BLE central in memory: the test sets the peripherals the system is connected to, drives
// the delegate itself and reads back what the link asked for.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ble_central.h"

namespace mc::test {

class FakeBleCentral final : public BleCentral {
public:
    struct Write {
        std::string characteristic;
        std::vector<uint8_t> data;
        BleWriteType type;
    };

    BleCentralDelegate* delegate = nullptr;
    BleCentralState currentState = BleCentralState::poweredOn;
    // Peripherals connected to the system, with the services they offer, in listing order.
    std::vector<std::pair<BlePeripheralId, std::vector<std::string>>> systemPeripherals;
    // Peripherals connected at application level.
    std::vector<BlePeripheralId> appConnected;

    std::vector<BlePeripheralId> connects;
    std::vector<std::vector<std::string>> retrieveQueries;
    // When each query was made, by `clock` (0 without one).
    std::function<double()> clock;
    std::vector<double> retrievedAt;
    int cancelAllCount = 0;
    std::vector<Write> writes;
    std::map<std::string, ValueHandler> notifying;  // by characteristic id

    void setDelegate(BleCentralDelegate* d) override { delegate = d; }
    BleCentralState state() const override { return currentState; }

    std::vector<BlePeripheralId> retrieveConnectedPeripherals(const std::vector<std::string>& services) override {
        retrieveQueries.push_back(services);
        retrievedAt.push_back(clock ? clock() : 0.0);
        std::vector<BlePeripheralId> out;
        for (const auto& [id, offered] : systemPeripherals)
            for (const auto& s : offered)
                if (std::find(services.begin(), services.end(), s) != services.end()) {
                    out.push_back(id);
                    break;
                }
        return out;
    }
    bool isConnected(const BlePeripheralId& p) const override {
        return std::find(appConnected.begin(), appConnected.end(), p) != appConnected.end();
    }
    void connect(const BlePeripheralId& p) override { connects.push_back(p); }
    void cancelAllConnections() override {
        ++cancelAllCount;
        appConnected.clear();
        notifying.clear();
    }
    void setNotify(const BleCharacteristic& c, bool enabled, ValueHandler handler) override {
        if (enabled)
            notifying[c.id] = std::move(handler);
        else
            notifying.erase(c.id);
    }
    void writeValue(const BleCharacteristic& c, std::span<const uint8_t> data, BleWriteType type) override {
        writes.push_back({c.id, {data.begin(), data.end()}, type});
    }

    // --- driving the link as the system would
    void reportConnected(const BlePeripheralId& p) {
        appConnected.push_back(p);
        delegate->didConnectPeripheral(p);
    }
    void reportDisconnected(const BlePeripheralId& p) {
        std::erase(appConnected, p);
        delegate->didDisconnectPeripheral(p);
    }
    // The whole discovery of a connect chain: services, the characteristics of each, done.
    void reportDiscovery(const BlePeripheralId& p, const std::vector<BleService>& services) {
        delegate->didDiscoverServices(p);
        for (const auto& s : services) delegate->didDiscoverCharacteristics(p, s);
        delegate->didFinishDiscovery(p);
    }
    // The system exported the GATT database anew: reported, then discovered again.
    void reportModified(const BlePeripheralId& p, const std::vector<BleService>& services) {
        delegate->didModifyServices(p);
        reportDiscovery(p, services);
    }
    // Sends a value of a characteristic to its handler; false when it has none.
    bool notify(const std::string& characteristic, std::vector<uint8_t> value) {
        auto it = notifying.find(characteristic);
        if (it == notifying.end()) return false;
        BleCharacteristic c;
        c.id = characteristic;
        it->second(c, value);
        return true;
    }
};

}  // namespace mc::test

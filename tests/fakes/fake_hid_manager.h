#pragma once
// HID interfaces in memory: the test plugs and unplugs them and sends input reports; each
// interface records its opens, closes and reports.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_manager.h"

namespace mc::test {

class FakeHidDevice final : public HidDevice {
public:
    FakeHidDevice(std::string id, int64_t vendor, int64_t product, std::optional<int64_t> usagePage)
        : id_(std::move(id)) {
        ints[kHidVendorID] = vendor;
        ints[kHidProductID] = product;
        if (usagePage) ints[kHidPrimaryUsagePage] = *usagePage;
    }

    std::map<std::string, int64_t> ints;
    int32_t openResult = hidStatus::success;
    int opens = 0, closes = 0;
    bool open_ = false;
    struct Report {
        HidReportType type;
        uint8_t id;
        std::vector<uint8_t> data;
    };
    std::vector<Report> sent;
    std::vector<uint8_t> feature = {0x00, 0x11, 0x22};
    size_t maxInput = 0;
    InputReportHandler handler;

    std::string identifier() const override { return id_; }
    std::optional<int64_t> intProperty(const std::string& key) const override {
        auto it = ints.find(key);
        if (it == ints.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> stringProperty(const std::string& key) const override {
        if (key == kHidProduct) return "Receiver";
        return std::nullopt;
    }
    int32_t open() override {
        ++opens;
        if (openResult == hidStatus::success) open_ = true;
        return openResult;
    }
    int32_t close() override {
        ++closes;
        bool was = open_;
        open_ = false;
        return was ? hidStatus::success : hidStatus::notOpen;
    }
    bool isOpen() const override { return open_; }
    void setInputReportHandler(size_t maxSize, InputReportHandler h) override {
        maxInput = maxSize;
        handler = std::move(h);
    }
    int32_t setReport(HidReportType type, uint8_t reportId, std::span<const uint8_t> data) override {
        if (!open_) return hidStatus::notOpen;
        sent.push_back({type, reportId, {data.begin(), data.end()}});
        return hidStatus::success;
    }
    int32_t getReport(HidReportType, uint8_t, std::span<uint8_t> buffer) override {
        if (!open_) return hidStatus::notOpen;
        size_t n = std::min(buffer.size(), feature.size());
        std::copy_n(feature.begin(), n, buffer.begin());
        return static_cast<int32_t>(n);
    }
    // Delivers one input report as the system would (only while open with a handler).
    bool input(std::vector<uint8_t> report) {
        if (!open_ || !handler) return false;
        handler(report);
        return true;
    }

private:
    std::string id_;
};

class FakeHidManager final : public HidManager {
public:
    DeviceHandler matched, removed;
    std::optional<int64_t> matchingVendor;
    bool startResult = true;
    bool started = false;
    std::vector<std::shared_ptr<FakeHidDevice>> devices;

    void setDeviceMatchingCallback(DeviceHandler h) override { matched = std::move(h); }
    void setDeviceRemovalCallback(DeviceHandler h) override { removed = std::move(h); }
    void setDeviceMatching(std::optional<int64_t> vendor) override { matchingVendor = vendor; }
    bool start() override {
        if (!startResult) return false;
        started = true;
        for (const auto& d : devices)
            if (matches(*d) && matched) matched(d);
        return true;
    }
    void stop() override { started = false; }
    std::vector<std::shared_ptr<HidDevice>> copyDevices() const override {
        std::vector<std::shared_ptr<HidDevice>> out;
        for (const auto& d : devices)
            if (matches(*d)) out.push_back(d);
        return out;
    }

    void plug(const std::shared_ptr<FakeHidDevice>& d) {
        devices.push_back(d);
        if (started && matches(*d) && matched) matched(d);
    }
    void unplug(const std::shared_ptr<FakeHidDevice>& d) {
        std::erase(devices, d);
        d->open_ = false;  // the node is gone
        if (started && removed) removed(d);
    }

private:
    bool matches(const FakeHidDevice& d) const {
        return !matchingVendor || d.intProperty(kHidVendorID) == matchingVendor;
    }
};

}  // namespace mc::test

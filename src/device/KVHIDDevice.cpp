#include "device/KVHIDDevice.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "device/DeviceDelegate.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/services.h"

namespace mc {

KVHIDDevice::KVHIDDevice(MainLoop* mainLoop, HidManager* manager)
    : mainLoop_(mainLoop ? mainLoop : &Services::installed().mainLoop()),
      gIOHIDManager_(manager ? manager : Services::installed().platform().hid),
      alive_(this) {}

KVHIDDevice::~KVHIDDevice() {
    alive_.end();
    if (timer_) timer_->cancel();
    if (gIOHIDDev_) {
        gIOHIDDev_->setInputReportHandler(kReportBufferSize, {});
        gIOHIDDev_->close();
    }
    if (gIOHIDManager_ && managerStarted_) gIOHIDManager_->stop();
}

int32_t KVHIDDevice::hidIntProperty(const HidDevice& device, const char* key) {
    auto value = device.intProperty(key);
    return value ? static_cast<int32_t>(*value) : 0;
}

bool KVHIDDevice::isReceiverDevice(const HidDevice& device) {
    const int64_t vid = hidIntProperty(device, kHidVendorID);
    const int64_t pid = hidIntProperty(device, kHidProductID);
    return (vid == kVendorIdA && pid == kProductIdA) || (vid == kVendorIdB && pid == kProductIdB);
}

bool KVHIDDevice::initialize(std::shared_ptr<DeviceDelegate> delegate) {
    gIOHIDDev_.reset();
    if (!gIOHIDManager_) return false;
    devDelegate_ = std::move(delegate);
    sendDataTimer();
    auto alive = alive_.ref();
    gIOHIDManager_->setDeviceMatchingCallback([alive](const std::shared_ptr<HidDevice>& device) {
        if (auto* self = alive.get()) self->hidDeviceMatched(device);
    });
    gIOHIDManager_->setDeviceRemovalCallback([alive](const std::shared_ptr<HidDevice>& device) {
        if (auto* self = alive.get()) self->hidDeviceRemoved(device);
    });
    gIOHIDManager_->setDeviceMatching(std::nullopt);
    managerStarted_ = gIOHIDManager_->start();
    return managerStarted_;
}

// --- arrival and departure

void KVHIDDevice::hidDeviceMatched(const std::shared_ptr<HidDevice>& device) {
    if (device && isReceiverDevice(*device)) setIOHIDDevFound(device, true);
}

void KVHIDDevice::hidDeviceRemoved(const std::shared_ptr<HidDevice>& device) {
    if (!device) return;
    // Only the removal of the open interface closes it; any other is forgotten.
    if (gIOHIDDev_ && isReceiverDevice(*device) && device == gIOHIDDev_) {
        setIOHIDDevFound(device, false);
    } else {
        std::erase(attached_, device);
    }
}

void KVHIDDevice::setIOHIDDevFound(const std::shared_ptr<HidDevice>& device, bool attach) {
    if (attach) {
        if (std::find(attached_.begin(), attached_.end(), device) == attached_.end()) attached_.push_back(device);
        // The open happens on a later turn of the main loop, after the callback has returned;
        // an interface removed meanwhile is not opened.
        auto alive = alive_.ref();
        std::weak_ptr<HidDevice> weak = device;
        mainLoop_->post([alive, weak] {
            auto* self = alive.get();
            auto device = weak.lock();
            if (!self || !device) return;
            auto& attached = self->attached_;
            if (std::find(attached.begin(), attached.end(), device) == attached.end()) return;
            self->openDevice(device);
        });
        return;
    }
    std::erase(attached_, device);
    if (!gIOHIDDev_ || device != gIOHIDDev_) return;
    isOpened_ = false;
    gIOHIDDev_->setInputReportHandler(kReportBufferSize, {});
    gIOHIDDev_->close();
    closeDevice();
    // A receiver that is still attached (a second one) takes the place of the removed one.
    offerAttached();
}

void KVHIDDevice::offerAttached() {
    const auto candidates = attached_;
    for (const auto& device : candidates) setIOHIDDevFound(device, true);
}

int32_t KVHIDDevice::openDevice(const std::shared_ptr<HidDevice>& device) {
    if (!device) return hidStatus::badArgument;
    // One receiver at a time: while one is open, another interface is not opened at all, so
    // none is left open unrecorded.
    if (gIOHIDDev_) return gIOHIDDev_ == device ? hidStatus::success : hidStatus::exclusiveAccess;
    const int32_t opened = device->open();
    if (opened != hidStatus::success) return opened;
    if (!devDelegate_) return device->close();
    const auto vendorId = static_cast<uint32_t>(hidIntProperty(*device, kHidVendorID));
    const auto page = device->intProperty(kHidPrimaryUsagePage);
    if (!page || *page != kVendorUsagePage) return device->close();
    gIOHIDDev_ = device;
    noReceiver_.reset();
    auto alive = alive_.ref();
    device->setInputReportHandler(kReportBufferSize, [alive](std::span<const uint8_t> report) {
        if (auto* self = alive.get()) self->hidInputReport(report);
    });
    devDelegate_->idrReaderOpened(vendorId);
    return hidStatus::success;
}

int32_t KVHIDDevice::closeDevice() {
    const int32_t status = checkHIDDevice();
    if (devDelegate_) {
        const auto vendorId = gIOHIDDev_ ? static_cast<uint32_t>(hidIntProperty(*gIOHIDDev_, kHidVendorID)) : 0u;
        devDelegate_->idrReaderClosed(vendorId);
    }
    gIOHIDDev_.reset();
    // Reports still waiting go with the receiver: none of them is handed on after its close.
    allSendDataList_.clear();
    if (timer_) timer_->cancel();
    return status;
}

int32_t KVHIDDevice::checkHIDDevice() const { return gIOHIDDev_ ? hidStatus::success : hidStatus::notOpen; }

// --- reports

void KVHIDDevice::hidInputReport(std::span<const uint8_t> report) {
    const size_t len = std::min(report.size(), kReportBufferSize);
    readDataBack(report.data(), static_cast<int32_t>(len));
}

void KVHIDDevice::readDataBack(const uint8_t* data, int32_t withLen) {
    size_t len = withLen > 0 && data ? static_cast<size_t>(withLen) : 0;
    len = std::min(len, kReportBufferSize);
    allSendDataList_.emplace_back(data, data + len);
    // The hand-off ticks only while reports wait.
    if (!timer_ || !timer_->isValid()) {
        auto alive = alive_.ref();
        timer_ = mainLoop_->schedule(kHandOffInterval, true, [alive] {
            if (auto* self = alive.get()) self->handOffTick();
        });
    }
}

void KVHIDDevice::sendDataTimer() {
    allSendDataList_.clear();
    if (timer_) timer_->cancel();
    timer_.reset();
}

void KVHIDDevice::handOffTick() {
    if (allSendDataList_.empty()) {
        if (timer_) timer_->cancel();
        return;
    }
    std::array<uint8_t, kReportBufferSize> buffer{};
    const std::vector<uint8_t> report = std::move(allSendDataList_.front());
    allSendDataList_.pop_front();
    if (allSendDataList_.empty() && timer_) timer_->cancel();
    if (!devDelegate_) return;
    const size_t len = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), len, buffer.begin());
    devDelegate_->idrData(kReportTypeUsb, static_cast<int32_t>(len), buffer.data());
}

int32_t KVHIDDevice::hidWrite(const uint8_t* data, int64_t size) {
    // Why an open receiver refused a report, the HID manager logs where it happens; what only
    // the link knows is that no receiver is open, and then every frame is dropped until one is.
    if (const int32_t status = checkHIDDevice(); status != hidStatus::success) {
        if (noReceiver_.first()) log::debug("no USB receiver is open: frames to the mouse are dropped until one opens");
        return status;
    }
    if (size < 0 || (!data && size > 0)) return hidStatus::badArgument;
    return gIOHIDDev_->setReport(HidReportType::output, kOutputReportId,
                                 std::span<const uint8_t>(data, static_cast<size_t>(size)));
}

int32_t KVHIDDevice::hidRead(uint8_t* buffer, int64_t size) {
    if (const int32_t status = checkHIDDevice(); status != hidStatus::success) return status;
    if (size < 0 || (!buffer && size > 0)) return hidStatus::badArgument;
    return gIOHIDDev_->getReport(HidReportType::feature, kFeatureReportId,
                                 std::span<uint8_t>(buffer, static_cast<size_t>(size)));
}

// --- operations nothing else calls

void KVHIDDevice::findDevice() {
    if (!gIOHIDManager_) return;
    gIOHIDManager_->setDeviceMatching(kVendorIdA);
    const auto devices = gIOHIDManager_->copyDevices();
    if (devices.empty()) return;
    const auto& first = devices.front();
    (void)first->stringProperty(kHidProduct);  // read, as before each open; nothing uses it
    openDevice(first);
}

void KVHIDDevice::finalize() {
    if (gIOHIDDev_) {
        // Closed as well as forgotten, so that no interface stays open behind the link.
        gIOHIDDev_->setInputReportHandler(kReportBufferSize, {});
        gIOHIDDev_->close();
        closeDevice();
    }
    if (gIOHIDManager_ && managerStarted_) {
        gIOHIDManager_->stop();
        managerStarted_ = false;
    }
    devDelegate_.reset();
}

}  // namespace mc

#pragma once
// The link to the mouse's USB receiver.
//
// The receiver is an HID device with vendor/product ID 0xABC8/0xCA88 or 0xABC9/0xCA89; of its
// interfaces only the vendor interface with primary usage page 0xFF03 is used. The link
// watches for the receiver, opens that interface when it arrives, queues every input report and
// hands the queued reports to its DeviceDelegate one per 2 ms tick, in arrival order. The tick
// runs only while reports wait; reports still waiting when the receiver is closed are dropped
// with it, so nothing of a receiver comes after its close. Command frames go to the receiver as
// output reports with report ID 10.
//
// One receiver is open at a time: a second receiver's vendor interface stays closed while one
// is open and is taken when the open one goes. Only the removal of the open interface closes it.
//
// Main thread only. Not a singleton: the session controller makes and owns it.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/hid_manager.h"
#include "platform/liveness.h"
#include "platform/log.h"
#include "device/IKVHIDDevice.h"

namespace mc {

class DeviceDelegate;
class MainLoop;
class Timer;

class KVHIDDevice final : public IKVHIDDevice {
public:
    static constexpr int64_t kVendorIdA = 0xABC8, kProductIdA = 0xCA88;
    static constexpr int64_t kVendorIdB = 0xABC9, kProductIdB = 0xCA89;
    static constexpr int64_t kVendorUsagePage = 0xFF03;
    static constexpr size_t kReportBufferSize = 34;
    static constexpr uint8_t kOutputReportId = 10;
    static constexpr uint8_t kFeatureReportId = 0;
    static constexpr double kHandOffInterval = 0.002;
    static constexpr int32_t kReportTypeUsb = 2;

    // Null arguments: the installed Services' main loop and HID manager.
    explicit KVHIDDevice(MainLoop* mainLoop = nullptr, HidManager* manager = nullptr);
    ~KVHIDDevice() override;
    KVHIDDevice(const KVHIDDevice&) = delete;
    KVHIDDevice& operator=(const KVHIDDevice&) = delete;

    // Set-up: stores the delegate, starts the report hand-off and watches for receivers.
    // False when there is no HID manager or it cannot start.
    bool initialize(std::shared_ptr<DeviceDelegate> delegate);
    // The same with a delegate that is not owned: its owner outlives the link.
    bool initialize(DeviceDelegate* delegate) override {
        return initialize(std::shared_ptr<DeviceDelegate>(std::shared_ptr<void>(), delegate));
    }

    // Sends the bytes as one output report with report ID 10 to the open receiver; its status,
    // or 0xE00002CD (sending nothing) when no receiver is open (a debug line, once until a
    // receiver opens). A report the receiver refuses leaves a warning from the HID manager.
    int32_t hidWrite(const uint8_t* data, int64_t size) override;
    // Reads a feature report with report ID 0 into the buffer: the number of bytes read, a
    // failure status, or 0xE00002CD when no receiver is open.
    int32_t hidRead(uint8_t* buffer, int64_t size);

    // Attach (true) or detach (false) handling of one interface of a receiver.
    void setIOHIDDevFound(const std::shared_ptr<HidDevice>& device, bool attach);
    int32_t openDevice(const std::shared_ptr<HidDevice>& device);
    int32_t closeDevice();
    int32_t checkHIDDevice() const;
    // Appends a copy of one report (at most 34 bytes) to the input report FIFO.
    void readDataBack(const uint8_t* data, int32_t withLen);
    void sendDataTimer();
    void findDevice();
    void finalize();

    static bool isReceiverDevice(const HidDevice& device);
    static int32_t hidIntProperty(const HidDevice& device, const char* key);

    const std::shared_ptr<HidDevice>& gIOHIDDev() const { return gIOHIDDev_; }
    bool isOpened() const { return isOpened_; }
    size_t pendingReports() const { return allSendDataList_.size(); }

private:
    void hidDeviceMatched(const std::shared_ptr<HidDevice>& device);
    void hidDeviceRemoved(const std::shared_ptr<HidDevice>& device);
    void hidInputReport(std::span<const uint8_t> report);
    void handOffTick();
    void offerAttached();

    MainLoop* mainLoop_;
    HidManager* gIOHIDManager_;
    bool managerStarted_ = false;
    std::shared_ptr<HidDevice> gIOHIDDev_;
    std::shared_ptr<DeviceDelegate> devDelegate_;
    std::shared_ptr<Timer> timer_;
    bool isOpened_ = false;
    std::deque<std::vector<uint8_t>> allSendDataList_;
    // Receiver interfaces that are attached (matched and not removed), in arrival order.
    std::vector<std::shared_ptr<HidDevice>> attached_;
    // Callbacks given to the manager, the devices and the loop check this.
    Liveness<KVHIDDevice> alive_;
    log::Once noReceiver_;  // frames dropped for want of a receiver: said once per absence
};

}  // namespace mc

#pragma once
// The BLE write queue: command frames wait here while the BLE link is up and leave one per
// 200 ms tick, oldest first. Lives on the main thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace mc {

class MainLoop;
class Timer;
class IBluetoothDataManager;
class DataApplication;

class SendBleDataOperate : public std::enable_shared_from_this<SendBleDataOperate> {
public:
    static constexpr double kSendInterval = 0.2;

    // Call sendDataTimer() once after construction (shareInfo() does).
    SendBleDataOperate(MainLoop& loop, std::shared_ptr<IBluetoothDataManager> bluetooth, DataApplication& application);
    ~SendBleDataOperate();
    SendBleDataOperate(const SendBleDataOperate&) = delete;
    SendBleDataOperate& operator=(const SendBleDataOperate&) = delete;

    // The one instance of the installed Services; made with the BLE link of its DevicePorts.
    static SendBleDataOperate& shareInfo();

    // Empties the queue and starts the send timer; its first tick is due at once.
    void sendDataTimer();
    // Queues a non-empty frame while the BLE link is up; drops it otherwise.
    void sendCMDData(const std::vector<uint8_t>& data);
    // Queues a non-empty frame whatever the link state.
    void testSend(const std::vector<uint8_t>& data);
    // Hands data to the BLE link at once, not queued.
    void sendHostoryDataToDevice(const std::vector<uint8_t>& data);
    void sendFileDataToDevice(const std::vector<uint8_t>& data);
    void sendFileAtToDevice(const std::vector<uint8_t>& data);
    void sendBteInitData();

    const std::deque<std::vector<uint8_t>>& allSendDataList() const { return allSendDataList_; }

private:
    void tick();

    MainLoop& loop_;
    std::shared_ptr<IBluetoothDataManager> bluetooth_;
    DataApplication& application_;
    std::deque<std::vector<uint8_t>> allSendDataList_;
    std::shared_ptr<Timer> timer_;
};

}  // namespace mc

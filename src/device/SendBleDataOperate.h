#pragma once
// The BLE write queue: command frames wait here while the BLE link is up and leave one at a
// time, oldest first, at least 200 ms apart: the spacing counts from the moment the last frame
// was handed to the link. A frame queued when none left for 200 ms leaves on the next turn of
// the main loop; the send timer runs only while frames wait, so an idle queue never wakes the
// loop. Lives on the main thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace mc {

class MainLoop;
class Timer;
class IBluetoothDataManager;
class DataApplication;
class Services;

class SendBleDataOperate : public std::enable_shared_from_this<SendBleDataOperate> {
public:
    static constexpr double kSendInterval = 0.2;

    // Call sendDataTimer() once after construction. `bluetooth` is not owned and outlives the queue.
    SendBleDataOperate(MainLoop& loop, IBluetoothDataManager& bluetooth, DataApplication& application);
    ~SendBleDataOperate();
    SendBleDataOperate(const SendBleDataOperate&) = delete;
    SendBleDataOperate& operator=(const SendBleDataOperate&) = delete;

    // The queue made for the installed Services (the composition's); throws std::logic_error
    // when none was made.
    static SendBleDataOperate& shareInfo();
    // The queue made for `services`; throws std::logic_error when none was made.
    static SendBleDataOperate& shareInfo(Services& services);

    // Empties the queue.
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
    void enqueue(const std::vector<uint8_t>& data);
    // The next tick: on the next turn of the loop, or when 200 ms have passed since the last
    // frame was handed over.
    void scheduleTick();
    // Hands the oldest frame to the link.
    void tick();

    MainLoop& loop_;
    IBluetoothDataManager* bluetooth_;
    DataApplication& application_;
    std::deque<std::vector<uint8_t>> allSendDataList_;
    // One-shot, due when the next waiting frame may leave. (A repeating timer keeps its period
    // from the loop pass, not from the hand-over: a late tick would be followed by an early one.)
    std::shared_ptr<Timer> timer_;
    // A tick is posted for the next turn of the loop.
    bool tickPosted_ = false;
    // Main loop time at which the last frame was handed to the link.
    std::optional<double> lastSentAt_;
};

}  // namespace mc

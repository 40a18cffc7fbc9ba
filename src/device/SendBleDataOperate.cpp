/*
 * Paces command frames to the BLE link with a single pending tick. Queueing a frame arranges a
 * tick unless one is due; the tick sends the oldest frame and arranges the next while frames
 * remain. The direct sends bypass both the queue and its spacing.
 */
#include "device/SendBleDataOperate.h"

#include <cassert>
#include <stdexcept>

#include "common/DataApplication.h"
#include "device/IBluetoothDataManager.h"
#include "platform/main_loop.h"
#include "platform/services.h"

namespace mc {

SendBleDataOperate::SendBleDataOperate(MainLoop& loop, IBluetoothDataManager& bluetooth, DataApplication& application)
    : loop_(loop), bluetooth_(&bluetooth), application_(application) {}

SendBleDataOperate::~SendBleDataOperate() {
    if (timer_) timer_->cancel();
}

SendBleDataOperate& SendBleDataOperate::shareInfo() { return shareInfo(Services::installed()); }

SendBleDataOperate& SendBleDataOperate::shareInfo(Services& services) {
    auto queue = services.find<SendBleDataOperate>();
    if (!queue) throw std::logic_error("no BLE write queue was made for these services");
    return *queue;
}

// A tick already arranged stays due and finds the queue empty; lastSentAt_ is kept, so the spacing
// also holds across a clear.
void SendBleDataOperate::sendDataTimer() {
    assert(loop_.isMainThread());
    allSendDataList_.clear();
}

void SendBleDataOperate::enqueue(const std::vector<uint8_t>& data) {
    assert(loop_.isMainThread());
    allSendDataList_.push_back(data);
    if (tickPosted_ || (timer_ && timer_->isValid())) return;  // the next tick is on its way
    scheduleTick();
}

void SendBleDataOperate::scheduleTick() {
    // The queue must be owned by a shared_ptr, or this weak pointer is empty and no tick runs.
    std::weak_ptr<SendBleDataOperate> weak = weak_from_this();
    // With the last frame at 10.00 s, a call at 10.05 waits 0.15 s; at 10.30 the result is
    // negative and the tick is posted.
    const double wait = lastSentAt_ ? *lastSentAt_ + kSendInterval - loop_.now() : 0.0;
    if (wait > 0) {
        timer_ = loop_.schedule(wait, false, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
        return;
    }
    tickPosted_ = true;
    loop_.post([weak] {
        if (auto self = weak.lock()) {
            self->tickPosted_ = false;
            self->tick();
        }
    });
}

void SendBleDataOperate::tick() {
    if (allSendDataList_.empty()) return;
    std::vector<uint8_t> frame = std::move(allSendDataList_.front());
    allSendDataList_.pop_front();
    lastSentAt_ = loop_.now();
    bluetooth_->sendData(frame, static_cast<int64_t>(frame.size()), 1);
    if (!allSendDataList_.empty()) scheduleTick();
}

// The link state is tested only here, so frames already queued still go out after the link drops.
void SendBleDataOperate::sendCMDData(const std::vector<uint8_t>& data) {
    if (data.empty() || !application_.deviceInfo()->deviceBleState()) return;
    enqueue(data);
}

void SendBleDataOperate::testSend(const std::vector<uint8_t>& data) {
    if (data.empty()) return;
    enqueue(data);
}

void SendBleDataOperate::sendHostoryDataToDevice(const std::vector<uint8_t>& data) {
    bluetooth_->sendData(data, static_cast<int64_t>(data.size()), 2);
}

void SendBleDataOperate::sendFileDataToDevice(const std::vector<uint8_t>& data) { bluetooth_->sendFileDeviceData(data); }

void SendBleDataOperate::sendFileAtToDevice(const std::vector<uint8_t>& data) { bluetooth_->fileAtData(data); }

void SendBleDataOperate::sendBteInitData() {}

}  // namespace mc

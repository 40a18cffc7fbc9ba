#include "device/SendBleDataOperate.h"

#include <cassert>

#include "device/DataApplication.h"
#include "device/ports/DevicePorts.h"
#include "platform/main_loop.h"
#include "platform/services.h"

namespace mc {

SendBleDataOperate::SendBleDataOperate(MainLoop& loop, std::shared_ptr<IBluetoothDataManager> bluetooth,
                                       DataApplication& application)
    : loop_(loop), bluetooth_(std::move(bluetooth)), application_(application) {}

SendBleDataOperate::~SendBleDataOperate() {
    if (timer_) timer_->cancel();
}

SendBleDataOperate& SendBleDataOperate::shareInfo() {
    return Services::installed().get<SendBleDataOperate>([](Services& s) {
        auto queue = std::make_shared<SendBleDataOperate>(s.mainLoop(), DevicePorts::of(s).bluetooth,
                                                          DataApplication::shareInfo());
        queue->sendDataTimer();
        return queue;
    });
}

void SendBleDataOperate::sendDataTimer() {
    assert(loop_.isMainThread());
    allSendDataList_.clear();
    if (timer_) timer_->cancel();
    std::weak_ptr<SendBleDataOperate> weak = weak_from_this();
    auto onTick = [weak] {
        if (auto self = weak.lock()) self->tick();
    };
    timer_ = loop_.schedule(kSendInterval, true, onTick);
    // First tick due now: on the next turn of the loop.
    loop_.post(onTick);
}

void SendBleDataOperate::tick() {
    if (allSendDataList_.empty()) return;
    std::vector<uint8_t> frame = std::move(allSendDataList_.front());
    allSendDataList_.pop_front();
    bluetooth_->sendData(frame, static_cast<int64_t>(frame.size()), 1);
}

void SendBleDataOperate::sendCMDData(const std::vector<uint8_t>& data) {
    if (data.empty() || !application_.deviceInfo()->deviceBleState()) return;
    allSendDataList_.push_back(data);
}

void SendBleDataOperate::testSend(const std::vector<uint8_t>& data) {
    if (data.empty()) return;
    allSendDataList_.push_back(data);
}

void SendBleDataOperate::sendHostoryDataToDevice(const std::vector<uint8_t>& data) {
    bluetooth_->sendData(data, static_cast<int64_t>(data.size()), 2);
}

void SendBleDataOperate::sendFileDataToDevice(const std::vector<uint8_t>& data) { bluetooth_->sendFileDeviceData(data); }

void SendBleDataOperate::sendFileAtToDevice(const std::vector<uint8_t>& data) { bluetooth_->fileAtData(data); }

void SendBleDataOperate::sendBteInitData() {}

}  // namespace mc

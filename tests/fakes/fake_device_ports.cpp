#include "fake_device_ports.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/DataApplication.h"
#include "device/DataParser.h"
#include "device/SendBleDataOperate.h"
#include "platform/services.h"

namespace mc::test {

void CallLog::add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}
std::vector<std::string> CallLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}
std::vector<std::string> CallLog::take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(entries_);
    return out;
}
void CallLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}
bool CallLog::contains(const std::string& entry) const { return count(entry) > 0; }
size_t CallLog::count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

void FakeNQSocketManager::connect(uint64_t dictation) {
    dictations.push_back(dictation);
    log_.add("speech.connect");
}
void FakeNQSocketManager::close() { log_.add("speech.close"); }
void FakeNQSocketManager::finishSending() { log_.add("speech.finish"); }
void FakeNQSocketManager::sendDataMessage(const std::vector<uint8_t>& data, int32_t withStatus) {
    if (onSend) onSend(data, withStatus);
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({data, withStatus});
    }
    log_.add("speech.send(" + std::to_string(data.size()) + "," + std::to_string(withStatus) + ")");
}
void FakeNQSocketManager::setDelegete(RecordDataDelegate* delegete) { delegete_.store(delegete); }
std::vector<SentChunk> FakeNQSocketManager::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void FakeRecordingView::showRecordingView() {
    shown = true;
    log_.add("view.show");
}
void FakeRecordingView::hiddenRecordingView() {
    shown = false;
    log_.add("view.hide");
}
void FakeRecordingView::addTextToView(const std::string& value) {
    text = value;
    log_.add("view.text(" + value + ")");
}

void FakePasteboardTools::writeToOtherApp(const std::string& text) {
    typed.push_back(text);
    log_.add("paste.type(" + text + ")");
}

std::vector<uint8_t> FakeAdpcmTools::adpcmToPcmWithData(const std::vector<uint8_t>& data, int32_t outputLength) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(data);
    }
    return std::vector<uint8_t>(static_cast<size_t>(outputLength) * 2, data.empty() ? 0 : data[0]);
}
std::vector<std::vector<uint8_t>> FakeAdpcmTools::blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

void FakeSBCStreamDecoder::startNewStream() {
    if (inDecode_.load() != 0) ++overlaps;
    ++streamsStarted;
    std::lock_guard lock(mutex_);
    partial_.clear();
}

void FakeSBCStreamDecoder::setOnRecvPCMData(PCMHandler onRecvPCMData) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(onRecvPCMData);
}

void FakeSBCStreamDecoder::decodeSBCData(const std::vector<uint8_t>& data) {
    if (inDecode_.fetch_add(1) != 0) ++overlaps;
    if (slow.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    PCMHandler handler;
    std::vector<std::vector<uint8_t>> chunks;
    {
        std::lock_guard lock(mutex_);
        inputs_.push_back(data);
        handler = handler_;
        partial_.insert(partial_.end(), data.begin(), data.end());
        size_t used = 0;
        for (; partial_.size() - used >= 32; used += 32)
            chunks.emplace_back(partial_.begin() + static_cast<long>(used), partial_.begin() + static_cast<long>(used) + 32);
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(used));
    }
    for (const auto& chunk : chunks)
        if (handler) handler(chunk);
    inDecode_.fetch_sub(1);
}

std::vector<std::vector<uint8_t>> FakeSBCStreamDecoder::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

void FakeKQZVADAQRecorder::setDelegate(KQZAQRecorderDelegate* delegate) { delegate_.store(delegate); }

bool FakeKVHIDDevice::initialize(DeviceDelegate* value) {
    delegate = value;
    log_.add("hid.initialize");
    return true;
}
int32_t FakeKVHIDDevice::hidWrite(const uint8_t* data, int64_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    written.push_back(bytes);
    writtenAt.push_back(clock ? clock() : 0.0);
    log_.add("hid.write(" + hexOf(bytes) + ")");
    return 0;
}

void FakeBluetoothDataManager::sendData(const std::vector<uint8_t>& data, int64_t, int32_t withType) {
    written.push_back({data, withType, clock ? clock() : 0.0});
    log_.add("ble.write(" + hexOf(data) + ")");
}
void FakeBluetoothDataManager::sendFileDeviceData(const std::vector<uint8_t>& data) {
    log_.add("ble.file(" + hexOf(data) + ")");
}
void FakeBluetoothDataManager::fileAtData(const std::vector<uint8_t>& data) { log_.add("ble.fileAt(" + hexOf(data) + ")"); }

DataOperate::Collaborators FakeDevicePorts::collaborators(DataParser& receiveQueue, SendBleDataOperate& bleWriteQueue) {
    DataOperate::Collaborators p;
    p.receiveQueue = &receiveQueue;
    p.bleWriteQueue = &bleWriteQueue;
    p.socketManager = speech.get();
    p.recordingView = view.get();
    p.pasteboardTools = paste.get();
    p.adpcmTools = adpcm.get();
    p.sbcDecoder = sbc.get();
    p.recorder = recorder.get();
    p.jsParser = js.get();
    p.appDelegate = app.get();
    p.triggerParser = triggers.get();
    p.makeHidDevice = [this] {
        ++hidDevicesMade;
        return std::shared_ptr<IKVHIDDevice>(hid);
    };
    return p;
}

DataOperate& FakeDevicePorts::makeController(Services& services, IBluetoothDataManager* bleLink,
                                             const std::function<void(DataOperate::Collaborators&)>& wire) {
    auto queue = services.find<DataParser>();
    if (!queue) {
        queue = std::make_shared<DataParser>(services.mainLoop());
        services.put(queue);
        queue->checkPageData();
    }
    auto writeQueue = std::make_shared<SendBleDataOperate>(services.mainLoop(), bleLink ? *bleLink : *ble,
                                                           DataApplication::shareInfo(services));
    services.put(writeQueue);
    writeQueue->sendDataTimer();
    DataOperate::Collaborators peers = collaborators(*queue, *writeQueue);
    if (wire) wire(peers);
    auto controller = DataOperate::create(services, std::move(peers));
    services.put(controller);
    // Goes first with the services, as the composition goes: the worker stops and the queue lets
    // go of the controller, so that the controller goes next, before anything it was given.
    struct LetGo {
        std::shared_ptr<DataParser> queue;
        ~LetGo() {
            queue->stopWorker();
            queue->setFileDataDelegate(nullptr);
        }
    };
    auto letGo = std::make_shared<LetGo>();
    letGo->queue = queue;
    services.put(letGo);
    return *controller;
}

}  // namespace mc::test

#include "app/DeviceLinkAdapters.h"

#include "device/BluetoothDataManager.h"
#include "device/DataParser.h"
#include "device/KVHIDDevice.h"
#include "platform/services.h"
#include "speech/AdpcmTools.h"
#include "speech/KQZVADAQRecorder.h"
#include "speech/NQSocketManager.h"
#include "speech/PasteboardTools.h"
#include "speech/RecordingView.h"
#include "speech/SBCStreamDecoder.h"

namespace mc {

namespace {

class SocketManagerPort final : public INQSocketManager {
public:
    void connect() override { NQSocketManager::sharedInstance().connect(); }
    void close() override { NQSocketManager::sharedInstance().close(); }
    void sendDataMessage(const std::vector<uint8_t>& data, int32_t withStatus) override {
        NQSocketManager::sharedInstance().sendDataMessage(&data, withStatus);
    }
    // Letting go reaches only the client a delegate was given to, if it is still there: the
    // controller lets go while the process goes down, when the client may be gone already and
    // must not be made again.
    void setDelegete(RecordDataDelegate* delegete) override {
        if (!delegete) {
            if (auto client = client_.lock()) client->setDelegete(nullptr);
            return;
        }
        NQSocketManager& client = NQSocketManager::sharedInstance();
        client_ = client.weak_from_this();
        client.setDelegete(delegete);
    }

private:
    std::weak_ptr<NQSocketManager> client_;
};

class RecordingViewPort final : public IRecordingView {
public:
    void showRecordingView() override { RecordingView::shareRecordingView().showRecordingView(); }
    void hiddenRecordingView() override { RecordingView::shareRecordingView().hiddenRecordingView(); }
    void addTextToView(const std::string& text) override { RecordingView::shareRecordingView().addTextToView(text); }
    std::string getTextFromView() override { return RecordingView::shareRecordingView().getTextFromView(); }
};

class PasteboardToolsPort final : public IPasteboardTools {
public:
    void writeToOtherApp(const std::string& text) override { PasteboardTools::writeToOtherApp(text); }
    void enterCurrent() override { PasteboardTools::enterCurrent(); }
    void backDelCurrent() override { PasteboardTools::backDelCurrent(); }
    void savePng() override { PasteboardTools::savePng(); }
};

class AdpcmToolsPort final : public IAdpcmTools {
public:
    std::vector<uint8_t> adpcmToPcmWithData(const std::vector<uint8_t>& data, int32_t outputLength) override {
        return AdpcmTools::adpcmToPcmWithData(data, outputLength).value_or(std::vector<uint8_t>{});
    }
};

class SbcDecoderPort final : public ISBCStreamDecoder {
public:
    void initSBCDecodec() override { SBCStreamDecoder::sharedInstance().initSBCDecodec(); }
    void setOnRecvPCMData(PCMHandler handler) override {
        SBCStreamDecoder::sharedInstance().setOnRecvPCMData(std::move(handler));
    }
    void decodeSBCData(const std::vector<uint8_t>& data) override {
        SBCStreamDecoder::sharedInstance().decodeSBCData(data);
    }
};

class RecorderPort final : public IKQZVADAQRecorder {
public:
    // Like the speech client's: letting go never makes the recorder again.
    void setDelegate(KQZAQRecorderDelegate* delegate) override {
        if (!delegate) {
            if (auto recorder = recorder_.lock()) recorder->setDelegate(nullptr);
            return;
        }
        KQZVADAQRecorder& recorder = KQZVADAQRecorder::shared();
        recorder_ = recorder.weak_from_this();
        recorder.setDelegate(delegate);
    }
    void start() override { KQZVADAQRecorder::shared().start(); }
    void stop() override { KQZVADAQRecorder::shared().stop(); }

private:
    std::weak_ptr<KQZVADAQRecorder> recorder_;
};

class BluetoothPort final : public IBluetoothDataManager {
public:
    void sendData(const std::vector<uint8_t>& data, int64_t withLenght, int32_t withType) override {
        BluetoothDataManager::shareBluetoothDataManager().sendData(data, withLenght, withType);
    }
    void sendFileDeviceData(const std::vector<uint8_t>& data) override {
        BluetoothDataManager::shareBluetoothDataManager().sendFileDeviceData(data);
    }
    void fileAtData(const std::vector<uint8_t>& data) override {
        BluetoothDataManager::shareBluetoothDataManager().fileAtData(data);
    }
};

class HidDevicePort final : public IKVHIDDevice {
public:
    bool initialize(DeviceDelegate* delegate) override {
        // The session controller owns the link and outlives it: a non-owning reference.
        return device_.initialize(std::shared_ptr<DeviceDelegate>(std::shared_ptr<void>(), delegate));
    }
    int32_t hidWrite(const uint8_t* data, int64_t size) override { return device_.hidWrite(data, size); }

private:
    KVHIDDevice device_;
};

class ReceiveQueuePort final : public IDataParser {
public:
    void addCMDDataToList(std::shared_ptr<const std::vector<uint8_t>> value) override {
        if (value) DataParser::shareInfo().addCMDDataToList(*value);
    }
};

}  // namespace

void addAudioAndLinkPorts(Services&, DevicePorts& ports) {
    ports.socketManager = std::make_shared<SocketManagerPort>();
    ports.recordingView = std::make_shared<RecordingViewPort>();
    ports.pasteboardTools = std::make_shared<PasteboardToolsPort>();
    ports.adpcmTools = std::make_shared<AdpcmToolsPort>();
    ports.sbcDecoder = std::make_shared<SbcDecoderPort>();
    ports.recorder = std::make_shared<RecorderPort>();
    ports.bluetooth = std::make_shared<BluetoothPort>();
    ports.makeHidDevice = [] { return std::make_shared<HidDevicePort>(); };
}

IDataParser* receiveQueueOf(Services& services) {
    return &services.get<ReceiveQueuePort>([](Services&) { return std::make_shared<ReceiveQueuePort>(); });
}

}  // namespace mc

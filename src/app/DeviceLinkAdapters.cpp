/*
 * Wraps the concrete speech and device classes in small adapters that implement the session
 * controller's interfaces. Most adapters hold a WiredInstance and look their object up through it
 * on a call, so they keep no state of their own. Typing and ADPCM forward to static functions, and
 * the USB adapter owns its device outright. addAudioAndLinkPorts puts new adapters into a
 * DevicePorts, while receiveQueueOf returns one that the Services hold. The adapters add no
 * locking and no queueing: a call runs on the thread that makes it.
 */
#include "app/DeviceLinkAdapters.h"

#include "app/WiredInstance.h"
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

// Each port reaches the instance of the Services it was wired into (see WiredInstance): audio
// handed over while the process goes down finds that instance or nothing, and never makes one.
class SocketManagerPort final : public INQSocketManager {
public:
    explicit SocketManagerPort(Services& services) : client_(services, &NQSocketManager::sharedInstance) {}
    void connect(uint64_t dictation) override {
        // The result is tested because get() can come back empty while the process goes down; the
        // connect request is then dropped without a word to the caller.
        if (auto client = client_.get()) client->connect(dictation);
    }
    void close() override { client_.call(&NQSocketManager::close); }
    void finishSending() override { client_.call(&NQSocketManager::finishSending); }
    void setAsideEndedConnection() override { client_.call(&NQSocketManager::setAsideEndedConnection); }
    void sendDataMessage(const std::vector<uint8_t>& data, int32_t withStatus) override {
        // The client takes a pointer here, so it receives the address of the caller's own vector.
        // That address is never null, but it is good only as long as the caller keeps the vector.
        if (auto client = client_.get()) client->sendDataMessage(&data, withStatus);
    }
    // Letting go reaches only a client already taken: the controller lets go while the process
    // goes down, when there may be none to take.
    void setDelegete(RecordDataDelegate* delegete) override {
        if (auto client = delegete ? client_.get() : client_.taken()) client->setDelegete(delegete);
    }

private:
    WiredInstance<NQSocketManager> client_;
};

class RecordingViewPort final : public IRecordingView {
public:
    explicit RecordingViewPort(Services& services) : view_(services, &RecordingView::shareRecordingView) {}
    void showRecordingView() override { view_.call(&RecordingView::showRecordingView); }
    void hiddenRecordingView() override { view_.call(&RecordingView::hiddenRecordingView); }
    void addTextToView(const std::string& text) override { view_.call(&RecordingView::addTextToView, text); }
    std::string getTextFromView() override {
        auto view = view_.get();
        // A missing overlay gives an empty string, so the caller cannot tell it from an overlay
        // that shows no text.
        return view ? view->getTextFromView() : std::string();
    }

private:
    WiredInstance<RecordingView> view_;
};

// Needs no Services and no instance: the four operations are static functions of PasteboardTools.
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
        // A decode without a result becomes an empty vector, so the caller sees zero bytes of PCM
        // and no separate error.
        return AdpcmTools::adpcmToPcmWithData(data, outputLength).value_or(std::vector<uint8_t>{});
    }
};

class SbcDecoderPort final : public ISBCStreamDecoder {
public:
    explicit SbcDecoderPort(Services& services) : decoder_(services, &SBCStreamDecoder::sharedInstance) {}
    void initSBCDecodec() override { decoder_.call(&SBCStreamDecoder::initSBCDecodec); }
    void startNewStream() override { decoder_.call(&SBCStreamDecoder::startNewStream); }
    void setOnRecvPCMData(PCMHandler handler) override {
        // The handler is moved on and the port keeps no copy, so it cannot hand it over a second
        // time.
        decoder_.call(&SBCStreamDecoder::setOnRecvPCMData, std::move(handler));
    }
    void decodeSBCData(const std::vector<uint8_t>& data) override {
        if (auto decoder = decoder_.get()) decoder->decodeSBCData(data);
    }

private:
    WiredInstance<SBCStreamDecoder> decoder_;
};

class RecorderPort final : public IKQZVADAQRecorder {
public:
    explicit RecorderPort(Services& services) : recorder_(services, &KQZVADAQRecorder::shared) {}
    // Like the speech client's: letting go never takes the recorder.
    void setDelegate(KQZAQRecorderDelegate* delegate) override {
        // A null delegate picks taken(), so with no recorder taken yet the call ends here. Any
        // other delegate goes through get().
        if (auto recorder = delegate ? recorder_.get() : recorder_.taken()) recorder->setDelegate(delegate);
    }
    void start() override { recorder_.call(&KQZVADAQRecorder::start); }
    void stop() override { recorder_.call(&KQZVADAQRecorder::stop); }

private:
    WiredInstance<KQZVADAQRecorder> recorder_;
};

class BluetoothPort final : public IBluetoothDataManager {
public:
    explicit BluetoothPort(Services& services) : link_(services, &BluetoothDataManager::shareBluetoothDataManager) {}
    void sendData(const std::vector<uint8_t>& data, int64_t withLenght, int32_t withType) override {
        link_.call(&BluetoothDataManager::sendData, data, withLenght, withType);
    }
    void sendFileDeviceData(const std::vector<uint8_t>& data) override {
        link_.call(&BluetoothDataManager::sendFileDeviceData, data);
    }
    void fileAtData(const std::vector<uint8_t>& data) override { link_.call(&BluetoothDataManager::fileAtData, data); }

private:
    WiredInstance<BluetoothDataManager> link_;
};

// Unlike the other ports, this one contains its object: two ports are two separate devices, and a
// device goes when its port goes.
class HidDevicePort final : public IKVHIDDevice {
public:
    // The shared_ptr made here holds the delegate's address but owns nothing: it never deletes the
    // delegate, and a weak_ptr made from it counts as expired from the start.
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
    explicit ReceiveQueuePort(Services& services) : queue_(services, &DataParser::shareInfo) {}
    void addCMDDataToList(std::shared_ptr<const std::vector<uint8_t>> value) override {
        // A null value is dropped before it is dereferenced. The queue gets a plain reference and
        // no share in the ownership of the bytes.
        if (!value) return;
        if (auto queue = queue_.get()) queue->addCMDDataToList(*value);
    }

private:
    WiredInstance<DataParser> queue_;
};

}  // namespace

// Sets eight members and replaces what they held. Other members of `ports` stay as the caller left
// them.
void addAudioAndLinkPorts(Services& services, DevicePorts& ports) {
    ports.socketManager = std::make_shared<SocketManagerPort>(services);
    ports.recordingView = std::make_shared<RecordingViewPort>(services);
    ports.pasteboardTools = std::make_shared<PasteboardToolsPort>();
    ports.adpcmTools = std::make_shared<AdpcmToolsPort>();
    ports.sbcDecoder = std::make_shared<SbcDecoderPort>(services);
    ports.recorder = std::make_shared<RecorderPort>(services);
    ports.bluetooth = std::make_shared<BluetoothPort>(services);
    // A factory and not an object: each call makes a new port with its own device. It captures
    // nothing, so it does not depend on `services` staying alive.
    ports.makeHidDevice = [] { return std::make_shared<HidDevicePort>(); };
}

IDataParser* receiveQueueOf(Services& services) {
    // The lambda makes the port and the Services hold it. The caller gets a bare pointer, which it
    // must not delete or use once the Services are gone.
    return &services.get<ReceiveQueuePort>([](Services& s) { return std::make_shared<ReceiveQueuePort>(s); });
}

}  // namespace mc

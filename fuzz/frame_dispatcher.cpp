// Device frames and second-service texts into the session controller. The input is a series
// of records: one length byte, then that many bytes; a length byte of 0xFF makes the next
// record a second-service text instead of a frame (a text whose own length byte is 0xFF is the
// rest of the input, so that texts of any length are tried), 0xFE advances the clock by 0.1 s
// per unit of the following byte.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/DataApplication.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "device/IBluetoothDataManager.h"
#include "device/SendBleDataOperate.h"
#include "platform/main_loop.h"
#include "platform/services.h"

namespace {

using namespace mc;

// A main loop with a manual clock, enough for the controller's timers.
class StepLoop final : public MainLoop {
public:
    class StepTimer final : public Timer {
    public:
        StepTimer(double due, double interval, bool repeats, std::function<void()> fn)
            : due(due), interval(interval), repeats(repeats), fn(std::move(fn)) {}
        void cancel() override { valid = false; }
        void fire() override {
            if (!valid) return;
            if (!repeats) valid = false;
            auto f = fn;
            f();
        }
        bool isValid() const override { return valid; }
        double due, interval;
        bool repeats, valid = true;
        std::function<void()> fn;
    };
    void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
    std::shared_ptr<Timer> schedule(double interval, bool repeats, std::function<void()> fn) override {
        auto t = std::make_shared<StepTimer>(now_ + interval, interval, repeats, std::move(fn));
        timers_.push_back(t);
        return t;
    }
    double now() const override { return now_; }
    bool isMainThread() const override { return true; }
    void runPending() {
        for (size_t i = 0; i < posted_.size() && i < 10000; ++i) {
            auto fn = std::move(posted_[i]);
            fn();
        }
        posted_.clear();
    }
    void advance(double seconds) {
        now_ += seconds;
        for (size_t i = 0; i < timers_.size(); ++i) {
            auto t = timers_[i];
            for (int guard = 0; t->valid && t->due <= now_ && guard < 1000; ++guard) {
                t->due += t->interval;
                t->fire();
            }
        }
        std::erase_if(timers_, [](const auto& t) { return !t->valid; });
        runPending();
    }

private:
    double now_ = 0;
    std::vector<std::function<void()>> posted_;
    std::vector<std::shared_ptr<StepTimer>> timers_;
};

struct Quiet : INQSocketManager, IRecordingView, IPasteboardTools, IAdpcmTools, ISBCStreamDecoder, IKQZVADAQRecorder,
               IJsParser, IAppDelegate, IJsonTriggerParser, IKVHIDDevice, IBluetoothDataManager {
    std::string text;
    void connect(uint64_t) override {}
    void close() override {}
    void finishSending() override {}
    void setAsideEndedConnection() override {}
    void sendDataMessage(const std::vector<uint8_t>&, int32_t) override {}
    void setDelegete(RecordDataDelegate*) override {}
    void showRecordingView() override {}
    void hiddenRecordingView() override {}
    void addTextToView(const std::string& t) override { text = t; }
    std::string getTextFromView() const override { return text; }
    void writeToOtherApp(const std::string&) override {}
    void enterCurrent() override {}
    void backDelCurrent() override {}
    void savePng() override {}
    std::vector<uint8_t> adpcmToPcmWithData(const std::vector<uint8_t>&, int32_t n) override {
        return std::vector<uint8_t>(static_cast<size_t>(n) * 2);
    }
    void initSBCDecodec() override {}
    void startNewStream() override {}
    void setOnRecvPCMData(PCMHandler h) override { handler = std::move(h); }
    void decodeSBCData(const std::vector<uint8_t>& d) override {
        if (handler) handler(d);
    }
    void setDelegate(KQZAQRecorderDelegate*) override {}
    void start() override {}
    void stop() override {}
    void sendHardwareStatus() override {}
    void sendUpdateInfo() override {}
    void reloadWebViewData(int32_t) override {}
    void mouseConnectView() override {}
    void mouseDisconnectView() override {}
    void reloadCurView() override {}
    void MenuJump(int32_t) override {}
    void aiWordChanged(const std::string&) override {}
    void echoMeetingResult(const std::string&) override {}
    void echoMeetingRecordingStatus(const std::string&) override {}
    void sendTranslateRequest(const std::string&) override {}
    void sendTlUrl(const std::string&) override {}
    void showAiViewController() override {}
    std::optional<std::string> isRegexData(const std::string&) override { return std::nullopt; }
    bool initialize(DeviceDelegate*) override { return true; }
    int32_t hidWrite(const uint8_t*, int64_t) override { return 0; }
    void sendData(const std::vector<uint8_t>&, int64_t, int32_t) override {}
    void sendFileDeviceData(const std::vector<uint8_t>&) override {}
    void fileAtData(const std::vector<uint8_t>&) override {}
    PCMHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StepLoop loop;
    Platform platform;
    platform.mainLoop = &loop;
    auto services = std::make_shared<Services>(platform);
    Services::install(services);
    {
        auto quiet = std::make_shared<Quiet>();
        // The BLE receive queue without its worker: the frames go to the controller directly.
        auto queue = std::make_shared<DataParser>(loop);
        auto writeQueue = std::make_shared<SendBleDataOperate>(loop, *quiet, DataApplication::shareInfo(*services));
        DataOperate::Collaborators peers;
        peers.receiveQueue = queue.get();
        peers.bleWriteQueue = writeQueue.get();
        peers.socketManager = quiet.get();
        peers.recordingView = quiet.get();
        peers.pasteboardTools = quiet.get();
        peers.adpcmTools = quiet.get();
        peers.sbcDecoder = quiet.get();
        peers.recorder = quiet.get();
        peers.jsParser = quiet.get();
        peers.appDelegate = quiet.get();
        peers.triggerParser = quiet.get();
        peers.makeHidDevice = [quiet] { return std::shared_ptr<IKVHIDDevice>(quiet); };
        auto controller = DataOperate::create(*services, std::move(peers));
        auto& op = *controller;
        size_t at = 0;
        while (at < size) {
            const uint8_t length = data[at++];
            if (length == 0xFE && at < size) {
                loop.advance(0.1 * data[at++]);
                continue;
            }
            bool text = false;
            size_t n = length;
            if (length == 0xFF && at < size) {
                text = true;
                n = data[at++];
                if (n == 0xFF) n = size - at;
            }
            n = std::min(n, size - at);
            if (text) op.recordTlData(std::string(reinterpret_cast<const char*>(data + at), n));
            else op.idrData(2, static_cast<int32_t>(n), data + at);
            at += n;
            loop.runPending();
        }
        loop.advance(5.0);
        queue->setFileDataDelegate(nullptr);  // the controller goes first, before what it was given
    }
    Services::install(nullptr);
    return 0;
}

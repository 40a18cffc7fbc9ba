#pragma once
// Fakes of the classes the session controller drives, each recording what it was asked into
// one shared call log (so a test sees the order across collaborators) and, where a test needs
// the details, into fields of its own. The speech client and the decoders are called from
// several threads at once and lock what they record.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/DataOperate.h"
#include "device/IBluetoothDataManager.h"
#include "device/IKVHIDDevice.h"

namespace mc {
class DataParser;
class SendBleDataOperate;
class Services;
}  // namespace mc

namespace mc::test {

class CallLog {
public:
    void add(std::string entry);
    std::vector<std::string> entries() const;
    // Entries added since the last take(), removed from the log.
    std::vector<std::string> take();
    void clear();
    bool contains(const std::string& entry) const;
    size_t count(const std::string& entry) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// One chunk as the speech client received it.
struct SentChunk {
    std::vector<uint8_t> data;
    int32_t status;
};

class FakeNQSocketManager final : public INQSocketManager {
public:
    explicit FakeNQSocketManager(CallLog& log) : log_(log) {}
    // Logged as "speech.connect"; the dictation number is kept in dictations.
    void connect(uint64_t dictation) override;
    std::vector<uint64_t> dictations;
    void close() override;
    // Logged as "speech.finish".
    void finishSending() override;
    // Counted in setAsides, not logged (every session start calls it).
    void setAsideEndedConnection() override { ++setAsides; }
    int setAsides = 0;
    // Logged as "speech.send(<bytes>,<status>)".
    void sendDataMessage(const std::vector<uint8_t>& data, int32_t withStatus) override;
    void setDelegete(RecordDataDelegate* delegete) override;

    std::vector<SentChunk> sent() const;
    RecordDataDelegate* delegete() const { return delegete_.load(); }

    // Called on the sending thread before a chunk is recorded (set it before any audio flows).
    std::function<void(const std::vector<uint8_t>& data, int32_t withStatus)> onSend;

private:
    CallLog& log_;
    mutable std::mutex mutex_;
    std::vector<SentChunk> sent_;
    std::atomic<RecordDataDelegate*> delegete_{nullptr};
};

class FakeRecordingView final : public IRecordingView {
public:
    explicit FakeRecordingView(CallLog& log) : log_(log) {}
    void showRecordingView() override;
    void hiddenRecordingView() override;
    // Logged as "view.text(<text>)".
    void addTextToView(const std::string& text) override;
    std::string getTextFromView() const override { return text; }

    std::string text;
    bool shown = false;

private:
    CallLog& log_;
};

class FakePasteboardTools final : public IPasteboardTools {
public:
    explicit FakePasteboardTools(CallLog& log) : log_(log) {}
    // Logged as "paste.type(<text>)".
    void writeToOtherApp(const std::string& text) override;
    void enterCurrent() override { log_.add("paste.enter"); }
    void backDelCurrent() override { log_.add("paste.backspace"); }
    void savePng() override { log_.add("paste.screenshot"); }

    std::vector<std::string> typed;

private:
    CallLog& log_;
};

// Decodes a block into outputLength*2 bytes, each the block's first byte, and keeps the blocks.
class FakeAdpcmTools final : public IAdpcmTools {
public:
    std::vector<uint8_t> adpcmToPcmWithData(const std::vector<uint8_t>& data, int32_t outputLength) override;
    std::vector<std::vector<uint8_t>> blocks() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> blocks_;
};

// "Decodes" by handing the input back as one PCM chunk per 32 bytes (a shorter tail is kept
// for the next call, like a parser holding a partial frame). Counts overlapping decodes, and
// decodes that reach a receiver other than the one set for them.
class FakeSBCStreamDecoder final : public ISBCStreamDecoder {
public:
    void initSBCDecodec() override { ++initialised; }
    // Forgets the partial chunk; counted.
    void startNewStream() override;
    void setOnRecvPCMData(PCMHandler onRecvPCMData) override;
    void decodeSBCData(const std::vector<uint8_t>& data) override;

    std::vector<std::vector<uint8_t>> inputs() const;
    std::atomic<int> initialised{0};
    std::atomic<int> streamsStarted{0};
    std::atomic<int> overlaps{0};
    // A pause inside each decode, widening the window for an overlap (threads tests).
    std::atomic<bool> slow{false};

private:
    mutable std::mutex mutex_;
    PCMHandler handler_;
    std::vector<uint8_t> partial_;
    std::vector<std::vector<uint8_t>> inputs_;
    std::atomic<int> inDecode_{0};
};

class FakeKQZVADAQRecorder final : public IKQZVADAQRecorder {
public:
    explicit FakeKQZVADAQRecorder(CallLog& log) : log_(log) {}
    void setDelegate(KQZAQRecorderDelegate* delegate) override;
    void start() override { log_.add("recorder.start"); }
    void stop() override { log_.add("recorder.stop"); }
    KQZAQRecorderDelegate* delegate() const { return delegate_.load(); }

private:
    CallLog& log_;
    std::atomic<KQZAQRecorderDelegate*> delegate_{nullptr};
};

class FakeJsParser final : public IJsParser {
public:
    explicit FakeJsParser(CallLog& log) : log_(log) {}
    void sendHardwareStatus() override { log_.add("js.sendHardwareStatus"); }
    void sendUpdateInfo() override { log_.add("js.sendUpdateInfo"); }
    void reloadWebViewData(int32_t type) override { log_.add("js.reloadWebViewData(" + std::to_string(type) + ")"); }
    void mouseConnectView() override { log_.add("js.mouseConnectView"); }
    void mouseDisconnectView() override { log_.add("js.mouseDisconnectView"); }
    void reloadCurView() override { log_.add("js.reloadCurView"); }
    void MenuJump(int32_t index) override { log_.add("js.MenuJump(" + std::to_string(index) + ")"); }
    void aiWordChanged(const std::string& text) override { log_.add("js.aiWordChanged(" + text + ")"); }
    void echoMeetingResult(const std::string& text) override { log_.add("js.echoMeetingResult(" + text + ")"); }
    void echoMeetingRecordingStatus(const std::string& status) override {
        log_.add("js.echoMeetingRecordingStatus(" + status + ")");
    }
    void sendTranslateRequest(const std::string& text) override { log_.add("js.sendTranslateRequest(" + text + ")"); }
    void sendTlUrl(const std::string& url) override { log_.add("js.sendTlUrl(" + url + ")"); }

private:
    CallLog& log_;
};

class FakeAppDelegate final : public IAppDelegate {
public:
    explicit FakeAppDelegate(CallLog& log) : log_(log) {}
    void showAiViewController() override { log_.add("app.showAiViewController"); }

private:
    CallLog& log_;
};

// Answers with `url` when the text contains `match`.
class FakeJsonTriggerParser final : public IJsonTriggerParser {
public:
    std::optional<std::string> isRegexData(const std::string& text) override {
        if (!match.empty() && text.find(match) != std::string::npos) return url;
        return std::nullopt;
    }
    std::string match;
    std::string url;
};

class FakeKVHIDDevice final : public IKVHIDDevice {
public:
    explicit FakeKVHIDDevice(CallLog& log) : log_(log) {}
    bool initialize(DeviceDelegate* delegate) override;
    // Logged as "hid.write(<hex>)"; kept in `written`, with the time of each write (by `clock`)
    // in `writtenAt`.
    int32_t hidWrite(const uint8_t* data, int64_t size) override;

    DeviceDelegate* delegate = nullptr;
    std::vector<std::vector<uint8_t>> written;
    std::function<double()> clock;
    std::vector<double> writtenAt;

private:
    CallLog& log_;
};

class FakeBluetoothDataManager final : public IBluetoothDataManager {
public:
    explicit FakeBluetoothDataManager(CallLog& log) : log_(log) {}
    // Logged as "ble.write(<hex>)"; kept in `written` with the time of the write.
    void sendData(const std::vector<uint8_t>& data, int64_t withLenght, int32_t withType) override;
    void sendFileDeviceData(const std::vector<uint8_t>& data) override;
    void fileAtData(const std::vector<uint8_t>& data) override;

    std::function<double()> clock;
    struct Write {
        std::vector<uint8_t> data;
        int32_t type;
        double at;
    };
    std::vector<Write> written;

private:
    CallLog& log_;
};

// One set of fakes, and a session controller made with them.
struct FakeDevicePorts {
    CallLog log;
    std::shared_ptr<FakeNQSocketManager> speech = std::make_shared<FakeNQSocketManager>(log);
    std::shared_ptr<FakeRecordingView> view = std::make_shared<FakeRecordingView>(log);
    std::shared_ptr<FakePasteboardTools> paste = std::make_shared<FakePasteboardTools>(log);
    std::shared_ptr<FakeAdpcmTools> adpcm = std::make_shared<FakeAdpcmTools>();
    std::shared_ptr<FakeSBCStreamDecoder> sbc = std::make_shared<FakeSBCStreamDecoder>();
    std::shared_ptr<FakeKQZVADAQRecorder> recorder = std::make_shared<FakeKQZVADAQRecorder>(log);
    std::shared_ptr<FakeJsParser> js = std::make_shared<FakeJsParser>(log);
    std::shared_ptr<FakeAppDelegate> app = std::make_shared<FakeAppDelegate>(log);
    std::shared_ptr<FakeJsonTriggerParser> triggers = std::make_shared<FakeJsonTriggerParser>();
    std::shared_ptr<FakeBluetoothDataManager> ble = std::make_shared<FakeBluetoothDataManager>(log);
    std::shared_ptr<FakeKVHIDDevice> hid = std::make_shared<FakeKVHIDDevice>(log);
    int hidDevicesMade = 0;

    // The controller's collaborators: these fakes, and the two queues given.
    DataOperate::Collaborators collaborators(DataParser& receiveQueue, SendBleDataOperate& bleWriteQueue);
    // Makes, on `services`, the BLE receive queue (its worker started on the next turn of the
    // loop; a queue already put there is taken instead), the BLE write queue on `bleLink` (null:
    // the fake BLE link), and a session controller with them and these fakes; each is put into
    // `services`, which owns them (so the class operations return them). `wire` may replace
    // collaborators before the controller is made. When the services go, the worker stops and
    // the controller goes first, as with the composition.
    DataOperate& makeController(Services& services, IBluetoothDataManager* bleLink = nullptr,
                                const std::function<void(DataOperate::Collaborators&)>& wire = {});
};

// Upper-case hex of bytes, for log entries.
std::string hexOf(const std::vector<uint8_t>& bytes);

}  // namespace mc::test

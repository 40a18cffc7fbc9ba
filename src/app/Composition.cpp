#include "app/Composition.h"

#include "app/DeviceLinkAdapters.h"
#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "app/JsonTriggerParser.h"
#include "app/ports/IDWKeyChainDataManager.h"
#include "app/ports/IDataOperate.h"
#include "app/ports/Port.h"
#include "app/WiredInstance.h"
#include "device/BluetoothDataManager.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "device/ports/DevicePorts.h"
#include "platform/services.h"
#include "services/DWKeyChainDataManager.h"
#include "speech/KQZVADAQRecorder.h"

namespace mc {

namespace {

// Like the device link's ports, each reaches the instance of the Services it was wired into.
class JsParserPort final : public IJsParser {
public:
    explicit JsParserPort(Services& services) : bridge_(services, &JsParser::shareInfo) {}
    void sendHardwareStatus() override { bridge_.call(&JsParser::sendHardwareStatus); }
    void sendUpdateInfo() override { bridge_.call(&JsParser::sendUpdateInfo); }
    void reloadWebViewData(int32_t type) override { bridge_.call(&JsParser::reloadWebViewData, type); }
    void mouseConnectView() override { bridge_.call(&JsParser::mouseConnectView); }
    void mouseDisconnectView() override { bridge_.call(&JsParser::mouseDisconnectView); }
    void reloadCurView() override { bridge_.call(&JsParser::reloadCurView); }
    void MenuJump(int32_t index) override { bridge_.call(&JsParser::MenuJump, index); }
    void aiWordChanged(const std::string& text) override { bridge_.call(&JsParser::aiWordChanged, text); }
    void echoMeetingResult(const std::string& text) override { bridge_.call(&JsParser::echoMeetingResult, text); }
    void echoMeetingRecordingStatus(const std::string& status) override {
        bridge_.call(&JsParser::echoMeetingRecordingStatus, status);
    }
    void sendTranslateRequest(const std::string& text) override { bridge_.call(&JsParser::sendTranslateRequest, text); }
    void sendTlUrl(const std::string& url) override { bridge_.call(&JsParser::sendTlUrl, url); }

private:
    WiredInstance<JsParser> bridge_;
};

class AppDelegatePort final : public IAppDelegate {
public:
    void showAiViewController() override {
        if (AppDelegate* app = AppDelegate::shared()) app->showAiViewController();
    }
};

class TriggerParserPort final : public IJsonTriggerParser {
public:
    explicit TriggerParserPort(Services& services) : triggers_(services, &JsonTriggerParser::shareInfo) {}
    std::optional<std::string> isRegexData(const std::string& text) override {
        auto triggers = triggers_.get();
        return triggers ? triggers->isRegexData(text) : std::nullopt;
    }

private:
    WiredInstance<JsonTriggerParser> triggers_;
};

class SessionControllerPort final : public IDataOperate {
public:
    explicit SessionControllerPort(Services& services) : controller_(services, &DataOperate::shareInfo) {}
    void startMeeting() override { controller_.call(&DataOperate::startMeeting); }
    void stopMeeting() override { controller_.call(&DataOperate::stopMeeting); }
    void pauseMeeting() override { controller_.call(&DataOperate::pauseMeeting); }
    void continueMeeting() override { controller_.call(&DataOperate::continueMeeting); }
    void writeDPIToDevice() override { controller_.call(&DataOperate::writeDPIToDevice); }
    void pasteboardWord(const std::string& text) override { controller_.call(&DataOperate::pasteboardWord, text); }

private:
    WiredInstance<DataOperate> controller_;
};

class KeychainPort final : public IDWKeyChainDataManager {
public:
    void saveUUID(const std::string& identifier) override { DWKeyChainDataManager::saveUUID(identifier); }
    std::optional<std::string> readUUID() override { return DWKeyChainDataManager::readUUID(); }
};

}  // namespace

struct Composition::Adapters {
    explicit Adapters(Services& services) : session(services) {}
    SessionControllerPort session;
    KeychainPort keychain;
};

Composition::Composition(Services& services)
    : services_(services), adapters_(std::make_unique<Adapters>(services)) {
    DevicePorts ports;
    addAudioAndLinkPorts(services, ports);
    ports.jsParser = std::make_shared<JsParserPort>(services);
    ports.appDelegate = std::make_shared<AppDelegatePort>();
    ports.triggerParser = std::make_shared<TriggerParserPort>(services);
    DevicePorts::install(services, std::move(ports));

    setPort<IDataOperate>(services, &adapters_->session);
    setPort<IDWKeyChainDataManager>(services, &adapters_->keychain);
}

Composition::~Composition() {
    // The audio threads stop before the Services, and everything their hand-overs reach, go:
    // the BLE receive worker ends, and the microphone stops delivering.
    if (auto queue = services_.find<DataParser>()) queue->stopWorker();
    if (auto recorder = services_.find<KQZVADAQRecorder>()) recorder->stop();
    setPort<IDataOperate>(services_, nullptr);
    setPort<IDWKeyChainDataManager>(services_, nullptr);
}

void Composition::setAppDelegate(AppDelegate* delegate) { AppDelegate::install(delegate); }

AppDelegate::Wiring Composition::wiring(std::function<std::shared_ptr<View>(HomeViewController&)> makeView) {
    AppDelegate::Wiring w;
    w.startSessionController = [] { DataOperate::shareInfo(); };
    w.startBleLink = [this] {
        auto& link = BluetoothDataManager::shareBluetoothDataManager();
        Services* services = &services_;
        link.setReceiveQueue([services] { return receiveQueueOf(*services); });
        link.scanForPeripherals(true);
    };
    w.makeHomeController = [this] {
        WebViewFactory* factory = services_.platform().webViews;
        if (factory) home_ = std::make_shared<HomeViewController>(*factory);
    };
    w.homeView = [this, makeView] {
        if (!homeView_ && home_) {
            home_->viewDidLoad();  // builds the web view and starts loading the page
            homeView_ = makeView(*home_);
        }
        return homeView_;
    };
    w.connectBridge = [this] {
        if (home_) JsParser::shareInfo().setHomeController(home_);
    };
    return w;
}

}  // namespace mc

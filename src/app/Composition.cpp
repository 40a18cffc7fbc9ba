#include "app/Composition.h"

#include "app/DeviceLinkAdapters.h"
#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "app/JsonTriggerParser.h"
#include "app/ports/IDWKeyChainDataManager.h"
#include "app/ports/IDataOperate.h"
#include "app/ports/Port.h"
#include "device/BluetoothDataManager.h"
#include "device/DataOperate.h"
#include "device/ports/DevicePorts.h"
#include "platform/services.h"
#include "services/DWKeyChainDataManager.h"

namespace mc {

namespace {

class JsParserPort final : public IJsParser {
public:
    void sendHardwareStatus() override { JsParser::shareInfo().sendHardwareStatus(); }
    void sendUpdateInfo() override { JsParser::shareInfo().sendUpdateInfo(); }
    void reloadWebViewData(int32_t type) override { JsParser::shareInfo().reloadWebViewData(type); }
    void mouseConnectView() override { JsParser::shareInfo().mouseConnectView(); }
    void mouseDisconnectView() override { JsParser::shareInfo().mouseDisconnectView(); }
    void reloadCurView() override { JsParser::shareInfo().reloadCurView(); }
    void MenuJump(int32_t index) override { JsParser::shareInfo().MenuJump(index); }
    void aiWordChanged(const std::string& text) override { JsParser::shareInfo().aiWordChanged(text); }
    void echoMeetingResult(const std::string& text) override { JsParser::shareInfo().echoMeetingResult(text); }
    void echoMeetingRecordingStatus(const std::string& status) override {
        JsParser::shareInfo().echoMeetingRecordingStatus(status);
    }
    void sendTranslateRequest(const std::string& text) override { JsParser::shareInfo().sendTranslateRequest(text); }
    void sendTlUrl(const std::string& url) override { JsParser::shareInfo().sendTlUrl(url); }
};

class AppDelegatePort final : public IAppDelegate {
public:
    void showAiViewController() override {
        if (AppDelegate* app = AppDelegate::shared()) app->showAiViewController();
    }
};

class TriggerParserPort final : public IJsonTriggerParser {
public:
    std::optional<std::string> isRegexData(const std::string& text) override {
        return JsonTriggerParser::shareInfo().isRegexData(text);
    }
};

class SessionControllerPort final : public IDataOperate {
public:
    void startMeeting() override { DataOperate::shareInfo().startMeeting(); }
    void stopMeeting() override { DataOperate::shareInfo().stopMeeting(); }
    void pauseMeeting() override { DataOperate::shareInfo().pauseMeeting(); }
    void continueMeeting() override { DataOperate::shareInfo().continueMeeting(); }
    void writeDPIToDevice() override { DataOperate::shareInfo().writeDPIToDevice(); }
    void pasteboardWord(const std::string& text) override { DataOperate::shareInfo().pasteboardWord(text); }
};

class KeychainPort final : public IDWKeyChainDataManager {
public:
    void saveUUID(const std::string& identifier) override { DWKeyChainDataManager::saveUUID(identifier); }
    std::optional<std::string> readUUID() override { return DWKeyChainDataManager::readUUID(); }
};

}  // namespace

struct Composition::Adapters {
    SessionControllerPort session;
    KeychainPort keychain;
};

Composition::Composition(Services& services) : services_(services), adapters_(std::make_unique<Adapters>()) {
    DevicePorts ports;
    addAudioAndLinkPorts(services, ports);
    ports.jsParser = std::make_shared<JsParserPort>();
    ports.appDelegate = std::make_shared<AppDelegatePort>();
    ports.triggerParser = std::make_shared<TriggerParserPort>();
    DevicePorts::install(services, std::move(ports));

    setPort<IDataOperate>(services, &adapters_->session);
    setPort<IDWKeyChainDataManager>(services, &adapters_->keychain);
}

Composition::~Composition() {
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

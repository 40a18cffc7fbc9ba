#pragma once
// The one road from native code into the web application of the home view: calls of page
// functions, reads of the page's local storage and the switch between the home view's
// connected and disconnected states. Every script goes into the home controller's web view,
// and only while that view shows a document of the web application's origin; until start-up
// has handed the bridge its home controller, and while another document is shown or loading,
// every call and read does nothing and is not kept.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/IJsParser.h"
#include "platform/liveness.h"
#include "platform/log.h"
#include "platform/web_view.h"

namespace mc {

class HomeViewController;
class IDataOperate;
class IDWKeyChainDataManager;
class Services;

class JsParser final : public IJsParser {
public:
    // `keychain`: where the request identifier is kept, not owned; null: a new one each time.
    explicit JsParser(IDWKeyChainDataManager* keychain = nullptr) : keychain_(keychain) {}
    JsParser(const JsParser&) = delete;
    JsParser& operator=(const JsParser&) = delete;

    // The bridge of the installed Services, made on first use.
    static JsParser& shareInfo();
    // The bridge of `services`.
    static JsParser& shareInfo(Services& services);

    void setHomeController(std::shared_ptr<HomeViewController> controller);
    std::shared_ptr<HomeViewController> homeController() const { return homeController_; }
    // The session controller a read of the pointer resolution is sent to, not owned; null
    // (until start-up gives it): the read only fills the device record.
    void setSessionController(IDataOperate* controller) { controller_ = controller; }

    // Home view operations.
    void reloadWebViewData(int32_t type) override;
    void mouseConnectView() override;
    void mouseDisconnectView() override;
    void reloadCurView() override;

    // Page functions; results are ignored.
    void MenuJump(int32_t index) override;
    void aiWordChanged(const std::string& text) override;
    void sendDataTojs(const std::string& script);
    void sendTranslateRequest(const std::string& text) override;
    // `frame` is a JSON text, handed to the page as a JSON value; a frame that is not JSON
    // makes no call.
    void echoMeetingResult(const std::string& frame) override;
    void echoMeetingRecordingStatus(const std::string& status) override;
    void nativeWriteLogToWeb(const std::string& text);
    void sendUpdateInfo() override;
    void sendHardwareStatus() override;
    void sendTlUrl(const std::string& url) override;

    // Local storage. getJsMode() reads one key and copies its value into the device record;
    // the values of several reads are applied in the order the reads were issued.
    void getJsMode(const std::string& key);
    void setJsMode(const std::string& key, const std::string& withValue);

    // A new request identifier: "KVSN" and the milliseconds since 1970.
    static std::string getDateTimeTOMilliSeconds();

    // The status JSON and the action JSON as the page receives them.
    static std::string statusJson();
    static std::string actionJson(const std::string& url, const std::string& requestId);

private:
    WebView* target() const;
    void applyJsMode(const std::string& key, const ScriptResult& result);
    void drainJsModes();

    IDWKeyChainDataManager* keychain_ = nullptr;
    log::Once brokenMeetingFrame_;  // a meeting result that could not be read, told once a meeting
    IDataOperate* controller_ = nullptr;
    std::shared_ptr<HomeViewController> homeController_;
    // Reads whose values have come back but wait for an earlier read.
    struct Arrived {
        std::string key;
        ScriptResult result;
    };
    uint64_t nextRead_ = 0;
    uint64_t nextApplied_ = 0;
    std::map<uint64_t, Arrived> arrived_;
    Liveness<JsParser> alive_{this};
};

}  // namespace mc

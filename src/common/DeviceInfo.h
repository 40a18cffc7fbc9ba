#pragma once
// The device state record: what the application knows about the mouse and the settings that
// steer a session. A plain bag of properties with no behaviour, except that it tells its watchers
// of each change of the BLE link flag (deviceBleState). Every property is atomic: a getter
// returns a value that stays valid whatever other threads store meanwhile; texts are unset
// (std::nullopt) or a string, and the two are kept apart. No lock spans several fields.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Atomic.h"
#include "common/MeetingConfig.h"

namespace mc {

class WebUrlInfo;

// `streamType`: the kind of stream a speech connection carries.
enum StreamType : int32_t { kStreamDictation = 0, kStreamMeeting = 1 };
// `mouseMode`: the edition of the connected mouse.
enum MouseMode : int32_t { kMouseModeNone = 0, kMouseModeStandard = 1, kMouseModeCustomer = 2 };
// `inputModeType`: the page's dictation mode; this one sends every final text to translation.
inline constexpr int32_t kInputModeTranslate = 2;

using WebUrlList = std::vector<std::shared_ptr<WebUrlInfo>>;

class DeviceInfo {
public:
    std::optional<std::string> deviceProID() const { return deviceProID_.get(); }
    void setDeviceProID(std::optional<std::string> value) { deviceProID_.set(std::move(value)); }
    std::optional<std::string> deviceVersionMianCode() const { return deviceVersionMianCode_.get(); }
    void setDeviceVersionMianCode(std::optional<std::string> value) { deviceVersionMianCode_.set(std::move(value)); }
    std::optional<std::string> deviceName() const { return deviceName_.get(); }
    void setDeviceName(std::optional<std::string> value) { deviceName_.set(std::move(value)); }
    std::optional<std::string> deviceSerialCode() const { return deviceSerialCode_.get(); }
    void setDeviceSerialCode(std::optional<std::string> value) { deviceSerialCode_.set(std::move(value)); }
    std::optional<std::string> deviceMacCode() const { return deviceMacCode_.get(); }
    void setDeviceMacCode(std::optional<std::string> value) { deviceMacCode_.set(std::move(value)); }
    bool appBleState() const { return appBleState_.load(); }
    void setAppBleState(bool value) { appBleState_.store(value); }
    bool deviceBleState() const { return deviceBleState_.load(); }
    // A store that changes the flag is told to every watcher, on the storing thread, after the
    // store; a store of the value it holds is not.
    void setDeviceBleState(bool value) {
        if (deviceBleState_.exchange(value) != value) deviceBleStateWatchers_.tell();
    }
    // `changed` is called after each change of deviceBleState until unwatched. It reads the flag
    // itself: changes stored by two threads at once may be told in either order.
    uint64_t watchDeviceBleState(std::function<void()> changed) {
        return deviceBleStateWatchers_.add(std::move(changed));
    }
    void unwatchDeviceBleState(uint64_t token) { deviceBleStateWatchers_.remove(token); }
    bool hidState() const { return hidState_.load(); }
    void setHidState(bool value) { hidState_.store(value); }
    int32_t cbcNumber() const { return cbcNumber_.load(); }
    void setCbcNumber(int32_t value) { cbcNumber_.store(value); }
    int32_t platform() const { return platform_.load(); }
    void setPlatform(int32_t value) { platform_.store(value); }
    bool updateState() const { return updateState_.load(); }
    void setUpdateState(bool value) { updateState_.store(value); }
    bool isCharge() const { return isCharge_.load(); }
    void setIsCharge(bool value) { isCharge_.store(value); }
    std::optional<std::string> version() const { return version_.get(); }
    void setVersion(std::optional<std::string> value) { version_.set(std::move(value)); }
    int32_t clientID() const { return clientID_.load(); }
    void setClientID(int32_t value) { clientID_.store(value); }
    int32_t vid() const { return vid_.load(); }
    void setVid(int32_t value) { vid_.store(value); }
    int32_t btnType() const { return btnType_.load(); }
    void setBtnType(int32_t value) { btnType_.store(value); }
    int32_t mouseType() const { return mouseType_.load(); }
    void setMouseType(int32_t value) { mouseType_.store(value); }
    int32_t inputModeType() const { return inputModeType_.load(); }
    void setInputModeType(int32_t value) { inputModeType_.store(value); }
    int32_t icCut() const { return icCut_.load(); }
    void setIcCut(int32_t value) { icCut_.store(value); }
    std::optional<std::string> inputLanguage() const { return inputLanguage_.get(); }
    void setInputLanguage(std::optional<std::string> value) { inputLanguage_.set(std::move(value)); }
    std::optional<std::string> accent() const { return accent_.get(); }
    void setAccent(std::optional<std::string> value) { accent_.set(std::move(value)); }
    std::optional<std::string> sn() const { return sn_.get(); }
    void setSn(std::optional<std::string> value) { sn_.set(std::move(value)); }
    int32_t dpi() const { return dpi_.load(); }
    void setDpi(int32_t value) { dpi_.store(value); }
    std::optional<std::string> mkey() const { return mkey_.get(); }
    void setMkey(std::optional<std::string> value) { mkey_.set(std::move(value)); }
    std::optional<std::string> languageFrom() const { return languageFrom_.get(); }
    void setLanguageFrom(std::optional<std::string> value) { languageFrom_.set(std::move(value)); }
    std::optional<std::string> languageTo() const { return languageTo_.get(); }
    void setLanguageTo(std::optional<std::string> value) { languageTo_.set(std::move(value)); }
    std::optional<std::string> gotoUrl() const { return gotoUrl_.get(); }
    void setGotoUrl(std::optional<std::string> value) { gotoUrl_.set(std::move(value)); }
    bool mInputTranslate() const { return mInputTranslate_.load(); }
    void setMInputTranslate(bool value) { mInputTranslate_.store(value); }
    int32_t streamType() const { return streamType_.load(); }
    void setStreamType(int32_t value) { streamType_.store(value); }
    std::optional<std::string> appid() const { return appid_.get(); }
    void setAppid(std::optional<std::string> value) { appid_.set(std::move(value)); }
    std::optional<std::string> apiSecret() const { return apiSecret_.get(); }
    void setApiSecret(std::optional<std::string> value) { apiSecret_.set(std::move(value)); }
    std::optional<std::string> apiKey() const { return apiKey_.get(); }
    void setApiKey(std::optional<std::string> value) { apiKey_.set(std::move(value)); }
    std::optional<std::string> host() const { return host_.get(); }
    void setHost(std::optional<std::string> value) { host_.set(std::move(value)); }
    std::optional<std::string> hostUrl() const { return hostUrl_.get(); }
    void setHostUrl(std::optional<std::string> value) { hostUrl_.set(std::move(value)); }
    std::shared_ptr<MeetingConfig> meetingConfig() const { return meetingConfig_.get(); }
    void setMeetingConfig(std::shared_ptr<MeetingConfig> value) { meetingConfig_.set(std::move(value)); }
    int32_t mouseMode() const { return mouseMode_.load(); }
    void setMouseMode(int32_t value) { mouseMode_.store(value); }
    // The list of open extra web windows. Main thread only.
    std::shared_ptr<WebUrlList> webUrlList() const { return webUrlList_.get(); }
    void setWebUrlList(std::shared_ptr<WebUrlList> value) { webUrlList_.set(std::move(value)); }

private:
    AtomicText deviceProID_;
    AtomicText deviceVersionMianCode_;
    AtomicText deviceName_;
    AtomicText deviceSerialCode_;
    AtomicText deviceMacCode_;
    std::atomic<bool> appBleState_{false};
    std::atomic<bool> deviceBleState_{false};
    ChangeWatchers deviceBleStateWatchers_;
    std::atomic<bool> hidState_{false};
    std::atomic<int32_t> cbcNumber_{0};
    std::atomic<int32_t> platform_{0};
    std::atomic<bool> updateState_{false};
    std::atomic<bool> isCharge_{false};
    AtomicText version_;
    std::atomic<int32_t> clientID_{0};
    std::atomic<int32_t> vid_{0};
    std::atomic<int32_t> btnType_{0};
    std::atomic<int32_t> mouseType_{0};
    std::atomic<int32_t> inputModeType_{0};
    std::atomic<int32_t> icCut_{0};
    AtomicText inputLanguage_;
    AtomicText accent_;
    AtomicText sn_;
    std::atomic<int32_t> dpi_{0};
    AtomicText mkey_;
    AtomicText languageFrom_;
    AtomicText languageTo_;
    AtomicText gotoUrl_;
    std::atomic<bool> mInputTranslate_{false};
    std::atomic<int32_t> streamType_{0};
    AtomicText appid_;
    AtomicText apiSecret_;
    AtomicText apiKey_;
    AtomicText host_;
    AtomicText hostUrl_;
    AtomicRef<MeetingConfig> meetingConfig_;
    std::atomic<int32_t> mouseMode_{0};
    AtomicRef<WebUrlList> webUrlList_;
};

}  // namespace mc

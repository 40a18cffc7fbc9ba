#pragma once
// What the session controller asks of the native-to-page bridge. Main thread only.

#include <cstdint>
#include <string>

namespace mc {

class IJsParser {
public:
    virtual ~IJsParser() = default;
    // Sends the status JSON (link state, battery, serial) to the page.
    virtual void sendHardwareStatus() = 0;
    virtual void sendUpdateInfo() = 0;
    // Loads the web application's root (0) or its second page (1) in the home view.
    virtual void reloadWebViewData(int32_t type) = 0;
    virtual void mouseConnectView() = 0;
    virtual void mouseDisconnectView() = 0;
    virtual void reloadCurView() = 0;
    virtual void MenuJump(int32_t index) = 0;
    virtual void aiWordChanged(const std::string& text) = 0;
    virtual void echoMeetingResult(const std::string& text) = 0;
    virtual void echoMeetingRecordingStatus(const std::string& status) = 0;
    virtual void sendTranslateRequest(const std::string& text) = 0;
    virtual void sendTlUrl(const std::string& url) = 0;
};

}  // namespace mc

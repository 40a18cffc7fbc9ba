#pragma once
// The record of one extra web window, kept in DeviceInfo::webUrlList() in opening order.
// The entry holds the window and the window's controller: both live as long as the entry is
// listed (or, once unlisted, as long as the window stays open; see HomeViewController).

#include <memory>
#include <string>

#include "platform/web_view.h"

namespace mc {

class WebViewController;

class WebUrlInfo {
public:
    const std::string& webUrl() const { return webUrl_; }
    void setWebUrl(std::string value) { webUrl_ = std::move(value); }
    // The request's policy word; stored, read by nothing.
    const std::string& webType() const { return webType_; }
    void setWebType(std::string value) { webType_ = std::move(value); }
    // The window of the controller below.
    WebWindow* webMouseWindow() const;
    const std::shared_ptr<WebViewController>& webViewController() const { return controller_; }
    void setWebViewController(std::shared_ptr<WebViewController> controller) { controller_ = std::move(controller); }

private:
    std::string webUrl_;
    std::string webType_;
    std::shared_ptr<WebViewController> controller_;
};

}  // namespace mc

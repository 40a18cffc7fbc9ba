#include "app/PermissionsViewController.h"

#include "app/PermissionsTools.h"
#include "platform/main_loop.h"
#include "platform/services.h"

namespace mc {

PermissionsViewController::PermissionsViewController()
    : PermissionsViewController(Services::installed().platform().ui
                                    ? Services::installed().platform().ui->createPermissionsPage()
                                    : nullptr) {}

namespace {

void checkOn(PermissionsPage& page) {
    const bool mic = PermissionsTools::getMicAuthorizationStatus();
    page.setButtonHidden(PermissionRow::Microphone, mic);
    page.setLabelHidden(PermissionRow::Microphone, !mic);

    const bool trusted = PermissionsTools::checkAccessibility();
    page.setButtonHidden(PermissionRow::Accessibility, trusted);
    page.setLabelHidden(PermissionRow::Accessibility, !trusted);
    // No synthetic key is posted here: on this desktop nothing lists an application for
    // having tried one, and the key would land in whatever window has the focus.

    const bool hid = PermissionsTools::getIOHIDAccess();
    page.setButtonHidden(PermissionRow::InputMonitoring, hid);
    page.setLabelHidden(PermissionRow::InputMonitoring, !hid);
}

// Opens the row's settings panel; where the desktop has none, the page says what to do. Access
// to the receiver comes from no panel but from the udev rule: that row always says how.
void openRow(PermissionsPage& page, PermissionRow row) {
    const char* help = "";
    bool always = false;
    switch (row) {
        case PermissionRow::Accessibility:
            PermissionsTools::openAccessibility();
            help = "请开启桌面的辅助功能（AT-SPI）并使用 X11 会话，然后点击“重新检测”。";
            break;
        case PermissionRow::InputMonitoring:
            PermissionsTools::openIOHIDCheckAccess();
            help = "接收器无法读写。请安装 udev 规则 70-mousecompanion.rules，然后运行：\n"
                   "sudo udevadm control --reload\n"
                   "sudo udevadm trigger --subsystem-match=hidraw";
            always = true;
            break;
        case PermissionRow::Microphone:
            PermissionsTools::openPrivacyMicSettingPane();
            help = "请在桌面的声音设置中选择麦克风。";
            break;
        case PermissionRow::ScreenRecording:
            PermissionsTools::openPrivacyScreenRecordingSettingPane();
            help = "X11 会话中屏幕录制无需授权。";
            break;
    }
    if (always || !PermissionsTools::lastPanelOpened()) page.setHelpText(help);
}

}  // namespace

PermissionsViewController::PermissionsViewController(std::shared_ptr<PermissionsPage> page) : page_(std::move(page)) {
    if (!page_) return;
    // The page's buttons hold the page weakly and never the controller: a page that was
    // replaced in the window simply goes away with its actions.
    std::weak_ptr<PermissionsPage> weak = page_;
    page_->setActions(
        [weak](PermissionRow row) {
            if (auto page = weak.lock()) openRow(*page, row);
        },
        [weak] {
            if (auto page = weak.lock()) checkOn(*page);
        });
    viewDidLoad();
}

void PermissionsViewController::viewDidLoad() {
    // One check 2.0 s after loading. The timer holds the page, so a check scheduled for an
    // earlier page still runs once on that page.
    auto page = page_;
    Services::installed().mainLoop().schedule(2.0, false, [page] { checkOn(*page); });
}

void PermissionsViewController::checkPermission() {
    if (page_) checkOn(*page_);
}

void PermissionsViewController::micAction() {
    if (page_) openRow(*page_, PermissionRow::Accessibility);
}
void PermissionsViewController::keyAction() {
    if (page_) openRow(*page_, PermissionRow::InputMonitoring);
}
void PermissionsViewController::recordAction() {
    if (page_) openRow(*page_, PermissionRow::Microphone);
}
void PermissionsViewController::screenAction() {
    if (page_) openRow(*page_, PermissionRow::ScreenRecording);
}
void PermissionsViewController::updateAction() { checkPermission(); }

void PermissionsViewController::replaceTextInView(PermissionsPage* view, const std::string* oldString,
                                                  const std::string* newString) {
    if (!view || !oldString || !newString || oldString->empty()) return;
    view->replaceText(*oldString, *newString);
}

}  // namespace mc

#include "fake_ui.h"

#include <algorithm>

namespace mc::test {

void FakeWindow::setContentView(std::shared_ptr<View> view) {
    content_ = std::move(view);
    if (auto* sized = dynamic_cast<FakeNaturalSize*>(content_.get()); sized && sized->naturalSize) {
        // The top-left corner stays put (origins are bottom-left).
        frame_.origin.y += frame_.size.height - sized->naturalSize->height;
        frame_.size = *sized->naturalSize;
    }
    auto* named = dynamic_cast<FakeView*>(content_.get());
    ui_->log.push_back("content " + (named ? named->name : content_ ? std::string("page") : std::string("none")));
}

void FakeWindow::center() {
    auto s = screen();
    if (!s) return;
    frame_.origin = {s->frame.size.width / 2 - frame_.size.width / 2, s->frame.size.height / 2 - frame_.size.height / 2};
}

void FakeWindow::orderFront() {
    visible_ = true;
    ui_->raise(this);
}

void FakeWindow::orderOut() {
    visible_ = false;
    ui_->lower(this);
}

void FakeWindow::makeKeyAndOrderFront() {
    ++keyCount;
    orderFront();
}

std::optional<ScreenInfo> FakeWindow::screen() const {
    if (ui_->screenList.empty()) return std::nullopt;
    return ui_->screenList.front();
}

void FakePermissionsPage::replaceText(const std::string& oldText, const std::string& newText) {
    for (auto& text : texts) {
        std::string out;
        size_t pos = 0;
        for (size_t hit; (hit = text.find(oldText, pos)) != std::string::npos; pos = hit + oldText.size())
            out += text.substr(pos, hit - pos) + newText;
        text = out + text.substr(pos);
    }
}

std::shared_ptr<Window> FakeUi::createWindow(const Rect& contentRect, int styleMask, bool alwaysActivatable) {
    auto w = std::make_shared<FakeWindow>(this, contentRect, styleMask, alwaysActivatable);
    windows.push_back(w);
    log.push_back("window " + std::to_string(static_cast<int>(contentRect.size.width)) + "x" +
                  std::to_string(static_cast<int>(contentRect.size.height)) + " style " + std::to_string(styleMask));
    return w;
}

std::shared_ptr<Window> FakeUi::firstWindow() {
    for (auto& w : windows)
        if (!windowList.empty() && w.get() == windowList.front()) return w;
    return nullptr;
}

std::unique_ptr<StatusItem> FakeUi::addStatusItem(const std::string& imagePath, const std::string& menuTitle,
                                                  const std::vector<StatusMenuEntry>& entries) {
    statusItems.push_back({imagePath + "|" + menuTitle, entries});
    log.push_back("status item");
    return std::make_unique<StatusItem>();
}

std::shared_ptr<PermissionsPage> FakeUi::createPermissionsPage() {
    auto page = std::make_shared<FakePermissionsPage>();
    page->naturalSize = pageSize;
    pages.push_back(page);
    return page;
}

void FakeUi::raise(FakeWindow* w) {
    lower(w);
    windowList.insert(windowList.begin(), w);
}

void FakeUi::lower(FakeWindow* w) { windowList.erase(std::remove(windowList.begin(), windowList.end(), w), windowList.end()); }

}  // namespace mc::test

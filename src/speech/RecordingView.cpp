/*
 * Shows a text in an overlay window, or keeps it in a plain string when there is no overlay or its
 * view fails to load. The constructor settles which, and the other methods branch on overlay_
 * being null. The window is made lazily by recordingWindow(), at the first show or hide if not
 * before. The main thread is required, but only an assert checks it.
 */
#include "speech/RecordingView.h"

#include <cassert>
#include <memory>

#include "platform/main_loop.h"
#include "platform/overlay_window.h"
#include "platform/screens.h"
#include "platform/services.h"

namespace mc {

namespace {
constexpr const char* kInterfaceName = "RecordingView";
constexpr double kMargin = 20;
}  // namespace

RecordingView::RecordingView(OverlayWindow* overlay, Screens* screens, MainLoop* mainLoop)
    : overlay_(overlay), screens_(screens), mainLoop_(mainLoop) {
    checkThread();
    if (!overlay_) return;
    viewSize_ = overlay_->loadView(kInterfaceName);
    if (!viewSize_) {
        overlay_ = nullptr;  // nothing to show: keep the transcript here
        return;
    }
    overlay_->setTextWraps(true);
    overlay_->setCloseAction([this] { closeAction(this); });
}

RecordingView::~RecordingView() {
    // The close action holds a bare this; left set, it could call into a destroyed object.
    if (overlay_) overlay_->setCloseAction({});
}

RecordingView& RecordingView::shareRecordingView() { return shareRecordingView(Services::installed()); }

RecordingView& RecordingView::shareRecordingView(Services& services) {
    return services.get<RecordingView>([](Services& s) {
        return std::make_shared<RecordingView>(s.platform().overlay, s.platform().screens, s.platform().mainLoop);
    });
}

void RecordingView::checkThread() const { assert(!mainLoop_ || mainLoop_->isMainThread()); }

Rect RecordingView::windowFrame(double screenWidth, Size view) {
    // A 300 by 200 view on a 1920 wide screen gets x = 1920 - 300 - 20 = 1600 and y = 200 - 20 =
    // 180.
    return {{screenWidth - view.width - kMargin, view.height - kMargin}, view};
}

OverlayWindow* RecordingView::recordingWindow() {
    checkThread();
    if (!overlay_) return nullptr;
    if (!overlay_->hasWindow()) {
        double width = 0;
        if (screens_) {
            auto all = screens_->screens();
            if (!all.empty()) width = all.front().frame.size.width;
        }
        // viewSize_ has a value here, since the constructor nulls overlay_ when loading gave none.
        overlay_->makeWindow(windowFrame(width, *viewSize_));
    }
    return overlay_;
}

void RecordingView::showRecordingView() {
    checkThread();
    if (!overlay_) return;
    overlay_->orderFrontFirstAppWindow();
    recordingWindow()->orderFront();
    overlay_->setPlaceholder("");
    overlay_->setContentHidden(false);
}

void RecordingView::hiddenRecordingView() {
    checkThread();
    if (!overlay_) return;
    // Called for its side effect: hiding before the first show still makes the window.
    recordingWindow();
    overlay_->setContentHidden(true);
    overlay_->orderOut();
}

void RecordingView::addTextToView(const std::string& text) {
    checkThread();
    if (overlay_)
        overlay_->setText(text);
    else
        detachedText_ = text;
}

std::string RecordingView::getTextFromView() const {
    checkThread();
    return overlay_ ? overlay_->text() : detachedText_;
}

void RecordingView::closeAction(const void*) { hiddenRecordingView(); }

}  // namespace mc

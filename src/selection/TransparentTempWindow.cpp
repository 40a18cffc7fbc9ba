#include "selection/TransparentTempWindow.h"

#include "platform/popup_window.h"

namespace mc {

TransparentTempWindow::TransparentTempWindow(PopupWindows& windows, Rect contentRect, std::optional<ScreenInfo> screen)
    : contentRect_(contentRect), screen_(std::move(screen)), host_(windows.makeHostWindow(contentRect)) {}

TransparentTempWindow::~TransparentTempWindow() = default;

bool TransparentTempWindow::hasContentView() const { return host_ && !host_->isClosed(); }

void TransparentTempWindow::orderFrontRegardless() {
    if (hasContentView()) host_->orderFront();
}

void TransparentTempWindow::close() {
    if (!hasContentView()) return;
    host_->removePanel();
    host_->close();
}

}  // namespace mc

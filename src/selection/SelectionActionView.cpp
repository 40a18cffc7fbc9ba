#include "selection/SelectionActionView.h"

#include <algorithm>

#include "platform/popup_window.h"
#include "selection/TransparentTempWindow.h"

namespace mc {

SelectionActionView::SelectionActionView(const Platform& platform) : platform_(platform) {}

SelectionActionView::~SelectionActionView() {
    aiSearchBlock_ = nullptr;
    copyBlock_ = nullptr;
}

std::shared_ptr<SelectionActionView> SelectionActionView::initWithSelectedText(const Platform& platform,
                                                                               const std::optional<std::string>& text,
                                                                               Point atPoint) {
    if (!text || text->empty()) return nullptr;
    std::shared_ptr<SelectionActionView> view(new SelectionActionView(platform));
    if (!view->isPointValid(atPoint)) return nullptr;
    view->selectedText_ = *text;
    view->targetPoint_ = atPoint;
    view->setupButtons();
    view->setupFlexibleConstraints();
    view->alphaValue_ = 0;
    return view;
}

void SelectionActionView::setupButtons() {
    aiSearchButton_ = Button{"AI搜索", Rect{{12, 4}, {80, 32}}, &SelectionActionView::aiSearchClicked};
    pasteButton_ = Button{"复制", Rect{{108, 4}, {80, 32}}, &SelectionActionView::copyClicked};
}

void SelectionActionView::setupFlexibleConstraints() {
    if (constraintsAdded_) return;
    // One below the default low priority: the frames decide, the rules only describe them.
    constexpr float kPriority = 249;
    auto search = [](const SelectionActionView& v) { return v.aiSearchButton_->frame; };
    auto copy = [](const SelectionActionView& v) { return v.pasteButton_->frame; };
    auto midY = [](Rect r) { return r.minY() + r.size.height / 2; };
    if (aiSearchButton_) {
        constraints_.push_back({"search.leading == panel.leading + 12", kPriority,
                                [=](const SelectionActionView& v) { return search(v).minX() == 12; }});
        constraints_.push_back({"search.centerY == panel.centerY", kPriority, [=](const SelectionActionView& v) {
                                    return midY(search(v)) == v.frame_.size.height / 2;
                                }});
        constraints_.push_back({"search.width >= 80", kPriority,
                                [=](const SelectionActionView& v) { return search(v).size.width >= 80; }});
        constraints_.push_back({"search.height == 32", kPriority,
                                [=](const SelectionActionView& v) { return search(v).size.height == 32; }});
    }
    if (aiSearchButton_ && pasteButton_) {
        constraints_.push_back({"copy.trailing == panel.trailing - 12", kPriority, [=](const SelectionActionView& v) {
                                    return copy(v).maxX() == v.frame_.size.width - 12;
                                }});
        constraints_.push_back({"copy.leading >= search.trailing + 12", kPriority,
                                [=](const SelectionActionView& v) { return copy(v).minX() >= search(v).maxX() + 12; }});
        constraints_.push_back({"copy.centerY == search.centerY", kPriority,
                                [=](const SelectionActionView& v) { return midY(copy(v)) == midY(search(v)); }});
        constraints_.push_back({"copy.width >= search.width", kPriority, [=](const SelectionActionView& v) {
                                    return copy(v).size.width >= search(v).size.width;
                                }});
        constraints_.push_back({"copy.height == search.height", kPriority, [=](const SelectionActionView& v) {
                                    return copy(v).size.height == search(v).size.height;
                                }});
    }
    constraints_.push_back(
        {"panel.width >= 196", kPriority, [](const SelectionActionView& v) { return v.frame_.size.width >= 196; }});
    constraints_.push_back(
        {"panel.height == 40", kPriority, [](const SelectionActionView& v) { return v.frame_.size.height == 40; }});
    constraintsAdded_ = true;
}

std::vector<ScreenInfo> SelectionActionView::screens() const {
    return platform_.screens ? platform_.screens->screens() : std::vector<ScreenInfo>{};
}

std::optional<ScreenInfo> SelectionActionView::screenForPoint(Point point) const {
    for (const ScreenInfo& screen : screens())
        if (screen.visibleFrame.contains(point)) return screen;
    return std::nullopt;
}

bool SelectionActionView::isPointValid(Point point) const { return screenForPoint(point).has_value(); }

Point SelectionActionView::placement(Point p, Size size, Rect vf) {
    const double w = size.width, h = size.height;
    double x = p.x + 10;
    if (p.x + w > vf.maxX()) x = p.x - w - 10;
    double y;
    if (p.y + h > vf.maxY()) {
        y = p.y - h - 10;
    } else {
        y = p.y - h / 2;
        if (y < vf.minY()) y = p.y + 10;
    }
    // Keep 5 points inside the frame; the left and bottom edges win when it is too small.
    x = std::max(vf.minX() + 5, std::min(x, vf.maxX() - w - 5));
    y = std::max(vf.minY() + 5, std::min(y, vf.maxY() - h - 5));
    return {x, y};
}

void SelectionActionView::place(TransparentTempWindow* window) {
    Rect vf;
    if (auto screen = screenForPoint(targetPoint_)) {
        vf = screen->visibleFrame;
    } else if (auto all = screens(); !all.empty()) {
        vf = all.front().visibleFrame;
    }
    const Size size{frame_.size.width > 0 ? frame_.size.width : kWidth,
                    frame_.size.height > 0 ? frame_.size.height : kHeight};
    const Point origin = placement(targetPoint_, size, vf);
    frame_ = Rect{origin, size};  // the panel's frame is kept in screen coordinates

    PopupPanel panel;
    panel.size = size;
    std::weak_ptr<SelectionActionView> weak = weak_from_this();
    for (const auto* button : {&aiSearchButton_, &pasteButton_}) {
        if (!*button) continue;
        auto action = (*button)->action;
        panel.buttons.push_back(PopupButton{(*button)->title, (*button)->frame, [weak, action] {
                                                if (auto self = weak.lock()) ((*self).*action)();
                                            }});
    }
    window->host()->showPanel(frame_, panel);
    superview_ = window;
}

void SelectionActionView::showInWindow(TransparentTempWindow* window) {
    if (!window || !window->screen() || !window->hasContentView()) return;
    if (superview_ == window) {
        updatePositionInWindow(window);
        animateShow();
        return;
    }
    if (superview_) removeFromSuperview();
    place(window);
    animateShow();
}

void SelectionActionView::updatePositionInWindow(TransparentTempWindow* window) {
    // A repeated showing places the panel anew, as the first one did.
    if (!window || !window->screen() || !window->hasContentView()) return;
    place(window);
}

void SelectionActionView::animateShow() {
    // The host window fades the panel in over PopupPanel::fadeInSeconds.
    alphaValue_ = 1;
}

void SelectionActionView::removeFromSuperview() {
    if (!superview_) return;
    if (superview_->hasContentView()) superview_->host()->removePanel();
    superview_ = nullptr;
}

void SelectionActionView::aiSearchClicked() {
    if (aiSearchBlock_ && !selectedText_.empty()) aiSearchBlock_(selectedText_);
}

void SelectionActionView::copyClicked() {
    if (copyBlock_ && !selectedText_.empty()) copyBlock_(selectedText_);
}

void SelectionActionView::layoutIfNeeded() {
    if (frame_.size.width <= 0 || frame_.size.height <= 0) frame_.size = Size{kWidth, kHeight};
}

}  // namespace mc

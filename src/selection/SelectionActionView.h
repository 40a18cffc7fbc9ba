#pragma once
// The popup beside the end of a text selection: a grey panel of 200 x 40 points with the buttons
// "AI搜索" (search the web for the text) and "复制" (copy it). It is placed next to the selection's
// end point inside that screen's visible frame and shown in a TransparentTempWindow.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/platform.h"
#include "platform/screens.h"

namespace mc {

class TransparentTempWindow;

class SelectionActionView : public std::enable_shared_from_this<SelectionActionView> {
public:
    using ActionBlock = std::function<void(const std::string& text)>;

    struct Button {
        std::string title;
        Rect frame;  // in the panel, bottom-left origin
        void (SelectionActionView::*action)();
    };

    // One layout rule between the panel and its buttons; `holds` tells whether the frames obey it.
    struct Constraint {
        const char* rule;
        float priority;
        std::function<bool(const SelectionActionView&)> holds;
    };

    // The panel for `text` at `atPoint` (screen coordinates); null when the text is none or empty
    // or when the point lies in no screen's visible frame.
    static std::shared_ptr<SelectionActionView> initWithSelectedText(const Platform& platform,
                                                                     const std::optional<std::string>& text,
                                                                     Point atPoint);
    ~SelectionActionView();

    const std::string& selectedText() const { return selectedText_; }
    Point targetPoint() const { return targetPoint_; }
    bool constraintsAdded() const { return constraintsAdded_; }
    const std::optional<Button>& aiSearchButton() const { return aiSearchButton_; }
    const std::optional<Button>& pasteButton() const { return pasteButton_; }
    const std::vector<Constraint>& constraints() const { return constraints_; }
    void setAiSearchBlock(ActionBlock block) { aiSearchBlock_ = std::move(block); }
    void setCopyBlock(ActionBlock block) { copyBlock_ = std::move(block); }

    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    double alphaValue() const { return alphaValue_; }
    // The host window the panel is shown in, or null.
    TransparentTempWindow* superview() const { return superview_; }

    void setupButtons();
    void setupFlexibleConstraints();

    // Places the panel beside the target point and shows it in `window`.
    void showInWindow(TransparentTempWindow* window);
    // Where the panel goes: beside `point`, within `visibleFrame` (screen coordinates).
    static Point placement(Point point, Size size, Rect visibleFrame);
    // The first screen whose visible frame contains the point.
    std::optional<ScreenInfo> screenForPoint(Point point) const;
    bool isPointValid(Point point) const;
    void updatePositionInWindow(TransparentTempWindow* window);
    void animateShow();
    void removeFromSuperview();

    void aiSearchClicked();
    void copyClicked();
    void layoutIfNeeded();

    static constexpr double kWidth = 200, kHeight = 40;

private:
    explicit SelectionActionView(const Platform& platform);
    std::vector<ScreenInfo> screens() const;
    void place(TransparentTempWindow* window);

    Platform platform_;
    std::string selectedText_;
    Point targetPoint_;
    bool constraintsAdded_ = false;
    std::optional<Button> aiSearchButton_;
    std::optional<Button> pasteButton_;
    ActionBlock aiSearchBlock_;
    ActionBlock copyBlock_;
    std::vector<Constraint> constraints_;
    Rect frame_{{0, 0}, {kWidth, kHeight}};
    double alphaValue_ = 0;
    TransparentTempWindow* superview_ = nullptr;
};

}  // namespace mc

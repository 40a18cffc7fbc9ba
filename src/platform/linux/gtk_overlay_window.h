#pragma once
#include <functional>
#include <string>

#include "platform/overlay_window.h"

typedef struct _GtkWidget GtkWidget;

namespace mc {

// The overlay on GTK 3 (GTK initialised). The content comes from the GtkBuilder file
// <resource dir>/<name>.ui, which must hold a container "RecordingView" (its size request is
// the content's size), a GtkTextView "recordField" and a GtkButton "closeBtn"; when the file
// is missing or lacks one of them an equivalent content is built in code. The window is a
// borderless top-level kept above the others, out of task bars, that accepts no focus and
// is not focused when mapped; the text field is read-only and not focusable. Main thread.
class GtkOverlayWindow final : public OverlayWindow {
public:
    // `resourceDir` empty: the application's resource directory.
    explicit GtkOverlayWindow(std::string resourceDir = {});
    ~GtkOverlayWindow() override;
    GtkOverlayWindow(const GtkOverlayWindow&) = delete;
    GtkOverlayWindow& operator=(const GtkOverlayWindow&) = delete;

    std::optional<Size> loadView(const std::string& name) override;
    void setTextWraps(bool wraps) override;
    void setText(const std::string& text) override;
    std::string text() const override;
    void setPlaceholder(const std::string& text) override;
    void setCloseAction(std::function<void()> action) override;
    void makeWindow(const Rect& frame) override;
    bool hasWindow() const override { return window_ != nullptr; }
    void setContentHidden(bool hidden) override;
    void orderFront() override;
    void orderOut() override;
    void orderFrontFirstAppWindow() override;

    // For tests and the application: the GTK window (null until made) and the close button.
    GtkWidget* window() const { return window_; }
    GtkWidget* closeButton() const { return closeBtn_; }

private:
    void buildInCode();
    void updatePlaceholder();
    static void onClose(GtkWidget*, void* self);

    std::string resourceDir_;
    GtkWidget* view_ = nullptr;         // held by a reference of ours
    GtkWidget* recordField_ = nullptr;  // GtkTextView
    GtkWidget* closeBtn_ = nullptr;
    GtkWidget* placeholderLabel_ = nullptr;
    GtkWidget* window_ = nullptr;
    Size size_;
    Rect desktopFrame_;
    std::string placeholder_;
    std::function<void()> closeAction_;
};

}  // namespace mc

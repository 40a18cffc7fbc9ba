#pragma once
#include <memory>

#include "platform/pasteboard.h"

namespace mc {

// The CLIPBOARD selection of the default GDK display through GtkClipboard (GTK initialised).
// The text written is served from this process's main loop to whoever asks, until another
// owner takes the clipboard. Images are encoded and decoded with gdk-pixbuf. Main thread.
class GtkPasteboard final : public Pasteboard {
public:
    GtkPasteboard();
    ~GtkPasteboard() override;
    GtkPasteboard(const GtkPasteboard&) = delete;
    GtkPasteboard& operator=(const GtkPasteboard&) = delete;

    void clearContents() override;
    bool writeText(const std::string& text) override;
    void setServedHandler(std::function<void()> handler) override;
    std::optional<std::string> readText() override;
    std::optional<Image> readImage() override;
    bool savePNG(const Image& image, const std::string& path) override;

    // What a text on the clipboard shares with this object; outlives it while GTK holds the text.
    struct Served {
        std::function<void()> handler;
    };

private:
    std::shared_ptr<Served> served_;
};

}  // namespace mc

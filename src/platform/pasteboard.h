#pragma once
// The desktop's clipboard (the CLIPBOARD selection on X11), and PNG files of images.
//
// Text written here stays on offer after the call returns: the process keeps serving it to
// other applications from the main loop until something else takes the clipboard.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mc {

// An image in memory: 8-bit RGBA, rows top to bottom, no padding between rows
// (rgba.size() == width * height * 4).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    bool valid() const {
        return width > 0 && height > 0 &&
               rgba.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    }
    bool operator==(const Image&) const = default;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Gives up whatever the clipboard holds (main thread).
    virtual void clearContents() = 0;
    // Puts the text on the clipboard, replacing its contents. False when the clipboard could
    // not be taken (main thread).
    virtual bool writeText(const std::string& text) = 0;
    // Called on the main thread each time another program has been handed the text that
    // writeText put on the clipboard (its request for the content was served). One handler: a
    // later call replaces it; an empty one stops the calls.
    virtual void setServedHandler(std::function<void()> handler) = 0;
    // The clipboard's text, or nothing when it holds none (main thread; may run the main
    // loop's event processing while it waits for the owner).
    virtual std::optional<std::string> readText() = 0;
    // The clipboard's image (offered as PNG or any other image type), decoded; nothing when
    // it holds none.
    virtual std::optional<Image> readImage() = 0;
    // Writes the image as a PNG file at `path`, replacing any file there. False when the
    // image is not valid or the file could not be written.
    virtual bool savePNG(const Image& image, const std::string& path) = 0;
};

}  // namespace mc

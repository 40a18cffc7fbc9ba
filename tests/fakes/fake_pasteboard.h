#pragma once
// An in-memory clipboard that records what was done to it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace mc::test {

class FakePasteboard final : public Pasteboard {
public:
    std::optional<std::string> text;
    std::optional<Image> image;
    bool writeSucceeds = true;
    std::map<std::string, Image> savedFiles;
    std::vector<std::string>* journal = nullptr;  // shared with other fakes to check order

    void clearContents() override {
        text.reset();
        image.reset();
        note("clear");
    }
    bool writeText(const std::string& t) override {
        note("write:" + t);
        if (!writeSucceeds) return false;
        text = t;
        image.reset();
        return true;
    }
    void setServedHandler(std::function<void()> handler) override { served = std::move(handler); }
    // Another program reads the text on the clipboard, as a paste does.
    void serve() {
        note("served");
        if (served) served();
    }
    std::function<void()> served;
    std::optional<std::string> readText() override { return text; }
    std::optional<Image> readImage() override { return image; }
    bool savePNG(const Image& img, const std::string& path) override {
        if (!img.valid() || path.empty()) return false;
        savedFiles[path] = img;
        return true;
    }

private:
    void note(const std::string& what) {
        if (journal) journal->push_back(what);
    }
};

}  // namespace mc::test

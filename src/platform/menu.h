#pragma once
// A menu as the application describes it: items with titles, actions and submenus. The
// platform's menu bar and status menu are built from this model.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mc {

class Menu;

struct MenuItem {
    std::string title;
    // The action's name ("undo:", "loadOpenView"); sent along the responder chain when the item
    // has no handler of its own.
    std::string action;
    std::function<void()> handler;
    std::string keyEquivalent;
    std::shared_ptr<Menu> submenu;
    bool separator = false;

    static MenuItem makeSeparator() {
        MenuItem item;
        item.separator = true;
        return item;
    }
};

class Menu {
public:
    explicit Menu(std::string title = {}) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    std::vector<MenuItem>& items() { return items_; }
    const std::vector<MenuItem>& items() const { return items_; }

    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    void insertItem(MenuItem item, size_t index) {
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), std::move(item));
    }
    void removeItemAtIndex(size_t index) {
        if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    void removeAllItems() { items_.clear(); }
    // Index of the first item with exactly this title, or -1.
    int indexOfItemWithTitle(const std::string& title) const {
        for (size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].separator && items_[i].title == title) return static_cast<int>(i);
        return -1;
    }
    size_t numberOfItems() const { return items_.size(); }

    // The titles in order, "-" for a separator (for tests and diagnostics).
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& item : items_) out.push_back(item.separator ? "-" : item.title);
        return out;
    }

private:
    std::string title_;
    std::vector<MenuItem> items_;
};

}  // namespace mc

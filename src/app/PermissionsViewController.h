#pragma once
// The permissions page shown in the main window while a grant is missing.

#include <memory>
#include <string>

#include "platform/ui.h"

namespace mc {

class PermissionsViewController {
public:
    // Makes the page (through the installed platform's Ui) and loads it.
    PermissionsViewController();
    explicit PermissionsViewController(std::shared_ptr<PermissionsPage> page);

    std::shared_ptr<PermissionsPage> view() const { return page_; }

    // Schedules the first check 2.0 s later, once.
    void viewDidLoad();
    void viewWillAppear() {}
    void viewDidAppear() {}

    void micAction();
    void keyAction();
    void recordAction();
    void screenAction();
    void updateAction();
    // Shows, for each tested row, the label when the grant is there and the button when not.
    void checkPermission();

    // Replaces every occurrence of oldString by newString in the texts of the view's tree;
    // nothing when any of the three is missing or oldString is empty.
    static void replaceTextInView(PermissionsPage* view, const std::string* oldString, const std::string* newString);

private:
    std::shared_ptr<PermissionsPage> page_;
};

}  // namespace mc

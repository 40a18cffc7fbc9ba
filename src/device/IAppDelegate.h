#pragma once
// What the session controller asks of the application delegate. Main thread only.

namespace mc {

class IAppDelegate {
public:
    virtual ~IAppDelegate() = default;
    // Shows the main window with the home page (or the permissions page when access is missing).
    virtual void showAiViewController() = 0;
};

}  // namespace mc

#pragma once
// How the application's classes are put together in one process: the session controller's
// collaborators, the web interface's reach into the session controller and the keyring, the
// BLE link's receive queue, and what the shell does at each step of start-up.

#include <memory>

#include "app/AppDelegate.h"

namespace mc {

class Services;
class HomeViewController;
class WebViewFactory;

class Composition {
public:
    // Installs every cross-subsystem connection into `services`. The services' platform must
    // have a web view factory for the home page.
    explicit Composition(Services& services);
    // Stops the audio threads (the BLE receive worker, the microphone) and takes the web
    // interface's ports back; the Services and its instances go after it.
    ~Composition();

    // What the shell does at each start-up step; `makeView` turns the home controller's
    // native view into a view a window can show.
    AppDelegate::Wiring wiring(std::function<std::shared_ptr<View>(HomeViewController&)> makeView);

    // The delegate the session controller brings the main window forward through.
    void setAppDelegate(AppDelegate* delegate);

    std::shared_ptr<HomeViewController> homeController() const { return home_; }

private:
    struct Adapters;
    Services& services_;
    std::unique_ptr<Adapters> adapters_;
    std::shared_ptr<HomeViewController> home_;
    std::shared_ptr<View> homeView_;
};

}  // namespace mc

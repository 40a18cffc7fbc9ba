#pragma once
// The home page's web view as content of the shell's windows.

#include <memory>

#include "platform/ui.h"

namespace mc {

class HomeViewController;

// The home controller's native view (GTK) as a view that a GtkUi window can show.
std::shared_ptr<View> hostHomeView(HomeViewController& home);

}  // namespace mc

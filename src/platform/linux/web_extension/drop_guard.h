#pragma once
// Drops onto the application's web views, in the web processes: see drop_guard.cpp.

#include <functional>
#include <string>

typedef struct _WebKitWebExtension WebKitWebExtension;

namespace mc::web_extension {

// From the module's initialisation: every window the engine announces takes every drop, and the
// module tells the view, when it asks, whether the top-level document, of an origin `granted`
// names, got a dragover since the view's last "clear".
void takeDrops(WebKitWebExtension* extension, std::function<bool(const std::string&)> granted);

}  // namespace mc::web_extension

#pragma once
// Drops onto the application's web views, in the web processes: see drop_guard.cpp.

#include <functional>
#include <string>

typedef struct _WebKitWebExtension WebKitWebExtension;

namespace mc::web_extension {

// From the module's initialisation: every window the engine announces takes every drop, and
// tells whether a document of an origin `granted` names took the drag's latest motion when the
// view asks.
void takeDrops(WebKitWebExtension* extension, std::function<bool(const std::string&)> granted);

}  // namespace mc::web_extension

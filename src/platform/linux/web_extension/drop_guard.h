#pragma once
// Drops onto the application's web views, in the web processes: see drop_guard.cpp.

namespace mc::web_extension {

// From the module's initialisation: every window the engine announces takes every drop.
void takeDrops();

}  // namespace mc::web_extension

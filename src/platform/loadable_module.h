#pragma once
// Modules of the application's own that it loads while it runs (a library the program need not
// map until it is used), and where they are found.

#include <string>

namespace mc {

// Opens the module at `path` (symbols kept local to it, resolved at once) and returns the
// address of its symbol `entry`; null with the reason in `why` when the module cannot be opened
// or lacks the symbol. A module that opened stays for the process's life (never unloaded), so
// what it handed out stays valid on every thread. Safe from any thread.
void* openResidentModule(const std::string& path, const char* entry, std::string& why);

// The path of the module `fileName` that ships with this program: in `fromProgramDir` (relative
// to the program's own folder) for an installed program, wherever its prefix was chosen; for a
// program of the build tree `buildTree` (the application, a test), `builtPath`, the build's own
// copy. No other copy is taken. When neither is there, the installed path (so that a failure
// names where the module was looked for); empty when this program's own path is not known.
std::string programModulePath(const std::string& fromProgramDir, const std::string& fileName,
                              const std::string& buildTree, const std::string& builtPath);

}  // namespace mc

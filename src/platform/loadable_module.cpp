#include "platform/loadable_module.h"

#include <gmodule.h>

#include <filesystem>
#include <system_error>

namespace mc {

void* openResidentModule(const std::string& path, const char* entry, std::string& why) {
    if (path.empty()) {
        why = "its path is not known (this program's own path could not be read)";
        return nullptr;
    }
    GError* error = nullptr;
    GModule* module = g_module_open_full(path.c_str(), G_MODULE_BIND_LOCAL, &error);
    if (!module) {
        why = error && error->message ? error->message : "it could not be opened";
        g_clear_error(&error);
        return nullptr;
    }
    // Never unloaded: what it handed out may be in use on any thread until the process ends.
    g_module_make_resident(module);
    gpointer symbol = nullptr;
    if (!g_module_symbol(module, entry, &symbol) || !symbol) {
        why = std::string("it has no entry point ") + entry;
        return nullptr;
    }
    return symbol;
}

std::string programModulePath(const std::string& fromProgramDir, const std::string& fileName,
                              const std::string& buildTree, const std::string& builtPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path installed = (program.parent_path() / fromProgramDir / fileName).lexically_normal();
    if (fs::is_regular_file(installed, ec)) return installed.string();
    const fs::path tree = fs::weakly_canonical(buildTree, ec);
    if (!ec) {
        const fs::path inTree = program.lexically_relative(tree);
        if (!inTree.empty() && *inTree.begin() != ".." && fs::is_regular_file(builtPath, ec)) return builtPath;
    }
    return installed.string();
}

}  // namespace mc

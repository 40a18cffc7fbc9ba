// Reads every #include "..." under a source folder and fails when its top-level folders include
// one another in a loop, directly (a -> b -> a) or through others (a -> b -> c -> a). Each
// include that takes part in a loop is printed as "file:line: from -> to (included header)".
// On success it prints the folders from the bottom layer up.
//
// An include is resolved as the compiler would: next to the including file first, then from the
// top of the source folder; system headers and headers not found are left out.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Include {
    std::string file;
    int line;
    std::string header;
};

// The top-level folder of `path` under `root`, or "" for a file directly in it.
std::string folderOf(const fs::path& root, const fs::path& path) {
    const fs::path relative = fs::relative(path, root);
    auto it = relative.begin();
    if (it == relative.end()) return {};
    const fs::path first = *it;
    return ++it == relative.end() ? std::string() : first.string();
}

bool isSource(const fs::path& p) {
    static const std::set<std::string> kinds{".h", ".hpp", ".c", ".cc", ".cpp"};
    return kinds.count(p.extension().string()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " SOURCE_FOLDER\n";
        return 2;
    }
    std::error_code error;
    const fs::path root = fs::canonical(argv[1], error);
    if (error || !fs::is_directory(root)) {
        std::cerr << "not a folder: " << argv[1] << "\n";
        return 2;
    }

    const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::map<std::string, std::map<std::string, std::vector<Include>>> edges;  // from -> to -> includes
    std::set<std::string> folders;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || !isSource(entry.path())) continue;
        ++files;
        const std::string from = folderOf(root, entry.path());
        if (!from.empty()) folders.insert(from);
        std::ifstream in(entry.path());
        std::string text;
        int number = 0;
        while (std::getline(in, text)) {
            ++number;
            std::smatch match;
            if (!std::regex_search(text, match, includeLine)) continue;
            const std::string header = match[1];
            fs::path target = entry.path().parent_path() / header;
            if (!fs::exists(target)) target = root / header;
            if (!fs::exists(target)) continue;
            const std::string to = folderOf(root, fs::canonical(target));
            if (from.empty() || to.empty() || from == to) continue;
            edges[from][to].push_back({fs::relative(entry.path(), root).string(), number, header});
        }
    }
    if (files == 0) {
        std::cerr << "no source files under " << root << "\n";
        return 2;
    }

    // Tarjan's strongly connected components: a component of more than one folder is a loop.
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> onStack;
    std::map<std::string, int> component;
    std::vector<std::vector<std::string>> components;  // in reverse topological order
    int counter = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        onStack.insert(v);
        for (const auto& [w, _] : edges[v]) {
            if (!index.count(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (onStack.count(w)) {
                low[v] = std::min(low[v], index[w]);
            }
        }
        if (low[v] != index[v]) return;
        components.emplace_back();
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            onStack.erase(w);
            component[w] = static_cast<int>(components.size()) - 1;
            components.back().push_back(w);
        } while (w != v);
    };
    for (const auto& f : folders)
        if (!index.count(f)) visit(f);

    bool loops = false;
    for (const auto& members : components) {
        if (members.size() < 2) continue;
        loops = true;
        std::vector<std::string> order = members;
        std::sort(order.begin(), order.end());
        std::cout << "These folders include one another in a loop:";
        for (const auto& m : order) std::cout << " " << m;
        std::cout << "\n";
        for (const auto& from : order)
            for (const auto& [to, includes] : edges[from])
                if (component[to] == component[from])
                    std::cout << "  " << from << " -> " << to << ": " << includes.size() << " include(s)\n";
        // The includes to undo: those that go up in the order of these folders that leaves the
        // fewest includes going up (every order is tried; a loop has few folders).
        auto upward = [&](const std::vector<std::string>& o) {
            size_t count = 0;
            for (size_t i = 0; i < o.size(); ++i)
                for (size_t j = i + 1; j < o.size(); ++j) {
                    auto it = edges[o[i]].find(o[j]);
                    if (it != edges[o[i]].end()) count += it->second.size();
                }
            return count;
        };
        std::vector<std::string> best = order;
        if (order.size() <= 9) {
            size_t fewest = upward(order);
            while (std::next_permutation(order.begin(), order.end())) {
                const size_t count = upward(order);
                if (count < fewest) {
                    fewest = count;
                    best = order;
                }
            }
        }
        std::cout << "The fewest includes that break the loop, those going up in the order (bottom first)";
        for (size_t i = 0; i < best.size(); ++i) std::cout << (i ? " < " : " ") << best[i];
        std::cout << ":\n";
        for (size_t i = 0; i < best.size(); ++i)
            for (size_t j = i + 1; j < best.size(); ++j) {
                auto it = edges[best[i]].find(best[j]);
                if (it == edges[best[i]].end()) continue;
                for (const auto& inc : it->second)
                    std::cout << "  " << inc.file << ":" << inc.line << ": " << best[i] << " -> " << best[j] << " ("
                              << inc.header << ")\n";
            }
    }
    if (loops) {
        std::cout << "Each folder may include only the folders below it: move what two folders share "
                     "below both, or forward-declare.\n";
        return 1;
    }
    std::cout << "The folders, each including only those before it:";
    for (const auto& members : components) std::cout << " " << members.front();
    std::cout << "\n";
    return 0;
}

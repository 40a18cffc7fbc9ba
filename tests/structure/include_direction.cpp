// Checks the includes of a source folder against the layer table of the developers' map.
//
//   check_include_direction SOURCE_FOLDER MAP.md
//
// The table is the first Markdown table of MAP.md whose header has the columns "folder" and
// "may include". Each row names one folder (the first `name/` in backticks of its "folder" cell,
// written from the project's top: `src/platform/linux/`) and, in "may include", the folders its
// files may include besides their own, as include paths in backticks separated by commas
// (`platform/`, `common/`), or the word "nothing". A file belongs to the row of the longest folder
// that holds it, so a sub-folder with a row of its own (`platform/linux/`) is a layer apart from
// its parent, and one without a row (a sub-folder of `device/`, say) belongs to its parent.
//
// It fails, printing what is at fault, when:
//   - an include reaches a folder its row does not list: "file:line: from -> to (header)";
//   - folders include one another in a loop (how many includes go each way, and those of them
//     the table does not allow);
//   - a source file lies in no folder of the table, or a row's folder does not exist;
//   - the table itself lets folders include one another in a loop.
// An include is resolved as the compiler would: "..." next to the including file first, then
// from the top of the source folder; <...> from the top of the source folder only. Headers found
// in neither (system and library headers) are left out.
//
// Exit status: 0 when the includes keep the table, 1 when something is at fault, 2 when the
// arguments or the table cannot be read.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Include {
    std::string file;  // from the project's top: src/speech/x.cpp
    int line;
    std::string header;
    std::string from, to;  // the layers of the file and of the header
};

struct Layer {
    std::string name;                 // as an include path names it: platform/linux
    std::set<std::string> mayInclude;  // layer names
    int mapLine;
};

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The cells of a Markdown table row ("| a | b |" -> {"a", "b"}).
std::vector<std::string> cellsOf(const std::string& row) {
    std::string text = trim(row);
    if (text.empty() || text.front() != '|') return {};
    text = text.substr(1);
    if (!text.empty() && text.back() == '|') text.pop_back();
    std::vector<std::string> cells;
    std::stringstream stream(text);
    std::string cell;
    while (std::getline(stream, cell, '|')) cells.push_back(trim(cell));
    return cells;
}

// "`platform/linux/`" -> "platform/linux"; nullopt unless the text is exactly one folder in backticks.
std::optional<std::string> folderName(const std::string& text) {
    static const std::regex folder(R"re(^`([A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*)/`$)re");
    std::smatch match;
    if (!std::regex_match(text, match, folder)) return std::nullopt;
    return match[1].str();
}

class MapError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the layer table of `map`; folder cells must start with `sourceName`/.
std::vector<Layer> readTable(const fs::path& map, const std::string& sourceName) {
    std::ifstream in(map);
    if (!in) throw MapError(map.string() + ": cannot be read");
    const std::string where = map.string() + ":";
    std::string text;
    int number = 0;
    int folderColumn = -1, includeColumn = -1;
    while (std::getline(in, text)) {
        ++number;
        const auto cells = cellsOf(text);
        for (size_t i = 0; i < cells.size(); ++i) {
            if (lowered(cells[i]) == "folder") folderColumn = static_cast<int>(i);
            if (lowered(cells[i]) == "may include") includeColumn = static_cast<int>(i);
        }
        if (folderColumn >= 0 && includeColumn >= 0) break;
        folderColumn = includeColumn = -1;
    }
    if (folderColumn < 0) throw MapError(where + " no table with the columns \"folder\" and \"may include\"");

    std::vector<Layer> layers;
    const std::regex firstTicked("`([^`]*)`");
    bool separator = true;
    while (std::getline(in, text)) {
        ++number;
        const auto cells = cellsOf(text);
        if (cells.empty()) break;
        if (separator) {  // the |---|---| line under the header
            separator = false;
            continue;
        }
        const std::string at = where + std::to_string(number) + ": ";
        if (cells.size() <= static_cast<size_t>(std::max(folderColumn, includeColumn)))
            throw MapError(at + "the row has too few cells");
        std::smatch match;
        const std::string& folderCell = cells[folderColumn];
        if (!std::regex_search(folderCell, match, firstTicked))
            throw MapError(at + "the folder cell names no folder in backticks");
        const auto folder = folderName("`" + match[1].str() + "`");
        const std::string prefix = sourceName + "/";
        if (!folder || folder->rfind(prefix, 0) != 0 || folder->size() == prefix.size())
            throw MapError(at + "the folder `" + match[1].str() + "` is not a folder under " + prefix);
        Layer layer{folder->substr(prefix.size()), {}, number};
        const std::string& includeCell = cells[includeColumn];
        if (lowered(includeCell) != "nothing") {
            std::stringstream items(includeCell);
            std::string item;
            while (std::getline(items, item, ',')) {
                const auto name = folderName(trim(item));
                if (!name)
                    throw MapError(at + "\"may include\" must be folders in backticks (`platform/`) separated "
                                        "by commas, or \"nothing\"; not \"" + trim(item) + "\"");
                layer.mayInclude.insert(*name);
            }
        }
        for (const auto& other : layers)
            if (other.name == layer.name) throw MapError(at + "the folder " + layer.name + "/ has a row already");
        layers.push_back(std::move(layer));
    }
    if (layers.empty()) throw MapError(where + " the layer table has no rows");
    for (const auto& layer : layers)
        for (const auto& name : layer.mayInclude)
            if (std::none_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.name == name; }))
                throw MapError(where + std::to_string(layer.mapLine) + ": " + name + "/ has no row of its own");
    return layers;
}

bool isSource(const fs::path& p) {
    static const std::set<std::string> kinds{".h", ".hpp", ".c", ".cc", ".cpp"};
    return kinds.count(p.extension().string()) > 0;
}

// The path of `path` under `root` with '/' separators, or nullopt when it is not under it.
std::optional<std::string> under(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative.generic_string();
}

// The layer of a file (its path under the source folder): the longest row folder that holds it.
std::optional<std::string> layerOf(const std::vector<Layer>& layers, const std::string& file) {
    std::optional<std::string> best;
    for (const auto& layer : layers)
        if (file.rfind(layer.name + "/", 0) == 0 && (!best || layer.name.size() > best->size())) best = layer.name;
    return best;
}

// Tarjan's strongly connected components of a graph; each component of more than one node is a
// loop. Components come in reverse topological order.
template <typename Edges>
std::vector<std::vector<std::string>> components(const std::set<std::string>& nodes, const Edges& edges) {
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> onStack;
    std::vector<std::vector<std::string>> result;
    int counter = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        onStack.insert(v);
        if (auto out = edges.find(v); out != edges.end())
            for (const auto& entry : out->second) {
                const std::string& w = entry.first;
                if (!index.count(w)) {
                    visit(w);
                    low[v] = std::min(low[v], low[w]);
                } else if (onStack.count(w)) {
                    low[v] = std::min(low[v], index[w]);
                }
            }
        if (low[v] != index[v]) return;
        result.emplace_back();
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            onStack.erase(w);
            result.back().push_back(w);
        } while (w != v);
    };
    for (const auto& n : nodes)
        if (!index.count(n)) visit(n);
    return result;
}

std::string listed(const std::set<std::string>& names) {
    if (names.empty()) return "nothing";
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n + "/";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " SOURCE_FOLDER MAP.md\n";
        return 2;
    }
    std::error_code error;
    const fs::path root = fs::canonical(argv[1], error);
    if (error || !fs::is_directory(root)) {
        std::cerr << "not a folder: " << argv[1] << "\n";
        return 2;
    }
    const fs::path top = root.parent_path();  // file names are printed from here: src/...
    const std::string sourceName = root.filename().string();

    std::vector<Layer> layers;
    try {
        layers = readTable(argv[2], sourceName);
    } catch (const MapError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    std::map<std::string, const Layer*> layerNamed;
    std::set<std::string> layerNames;
    for (const auto& layer : layers) {
        layerNamed[layer.name] = &layer;
        layerNames.insert(layer.name);
    }

    bool fault = false;
    // The table's file as printed: from the project's top where it lies there.
    const std::string map = [&] {
        const auto inTop = under(top, fs::weakly_canonical(argv[2], error));
        return inTop ? *inTop : std::string(argv[2]);
    }();

    // The table itself must be layers: no folder may reach itself through what it may include.
    std::map<std::string, std::map<std::string, int>> allowed;
    for (const auto& layer : layers)
        for (const auto& name : layer.mayInclude)
            if (name != layer.name) allowed[layer.name][name] = 1;
    for (const auto& members : components(layerNames, allowed))
        if (members.size() > 1) {
            fault = true;
            std::set<std::string> sorted(members.begin(), members.end());
            std::cout << map << ": the table lets these folders include one another in a loop: " << listed(sorted)
                      << "\n";
        }
    for (const auto& layer : layers)
        if (!fs::is_directory(root / layer.name)) {
            fault = true;
            std::cout << map << ":" << layer.mapLine << ": " << sourceName << "/" << layer.name
                      << "/ is not a folder\n";
        }

    const std::regex includeLine(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
    std::map<std::string, std::map<std::string, std::vector<Include>>> edges;  // from -> to -> includes
    std::vector<Include> forbidden;
    std::vector<std::string> homeless;
    size_t files = 0, between = 0;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && isSource(entry.path())) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        ++files;
        const std::string file = *under(top, path);
        const auto from = layerOf(layers, *under(root, path));
        if (!from) {
            homeless.push_back(file);
            continue;
        }
        std::ifstream in(path);
        std::string text;
        int number = 0;
        while (std::getline(in, text)) {
            ++number;
            std::smatch match;
            if (!std::regex_search(text, match, includeLine)) continue;
            const std::string header = match[2];
            fs::path target;
            if (match[1] == "\"" && fs::is_regular_file(path.parent_path() / header, error))
                target = path.parent_path() / header;
            else if (fs::is_regular_file(root / header, error))
                target = root / header;
            else
                continue;
            const auto inside = under(root, fs::weakly_canonical(target, error));
            if (!inside) continue;  // outside the source folder: no layer's business
            const auto to = layerOf(layers, *inside);
            if (!to || *to == *from) continue;  // a file in no layer is reported as such
            ++between;
            Include include{file, number, header, *from, *to};
            edges[*from][*to].push_back(include);
            if (!layerNamed[*from]->mayInclude.count(*to)) forbidden.push_back(include);
        }
    }
    if (files == 0) {
        std::cerr << "no source files under " << root << "\n";
        return 2;
    }

    if (!homeless.empty()) {
        fault = true;
        for (const auto& file : homeless)
            std::cout << file << ": in no folder of the layer table of " << map << "\n";
    }

    if (!forbidden.empty()) {
        fault = true;
        std::set<std::string> offenders;
        for (const auto& include : forbidden) {
            std::cout << include.file << ":" << include.line << ": " << include.from << " -> " << include.to << " ("
                      << include.header << ")\n";
            offenders.insert(include.from);
        }
        std::cout << "The layer table of " << map << " does not allow these includes. What each may include:\n";
        for (const auto& from : offenders)
            std::cout << "  " << from << "/ may include " << listed(layerNamed[from]->mayInclude) << "\n";
    }

    // Loops among the folders.
    for (const auto& members : components(layerNames, edges)) {
        if (members.size() < 2) continue;
        fault = true;
        std::vector<std::string> order = members;
        std::sort(order.begin(), order.end());
        std::cout << "These folders include one another in a loop:";
        for (const auto& m : order) std::cout << " " << m;
        std::cout << "\n";
        for (const auto& from : order)
            for (const auto& [to, includes] : edges[from])
                if (std::find(order.begin(), order.end(), to) != order.end())
                    std::cout << "  " << from << " -> " << to << ": " << includes.size() << " include(s)\n";
        // The table is layers, so each loop holds includes it does not allow: those are to undo.
        std::cout << "Of these, the layer table does not allow:\n";
        for (const auto& include : forbidden)
            if (std::find(order.begin(), order.end(), include.from) != order.end() &&
                std::find(order.begin(), order.end(), include.to) != order.end())
                std::cout << "  " << include.file << ":" << include.line << ": " << include.from << " -> "
                          << include.to << " (" << include.header << ")\n";
    }

    if (fault) {
        std::cout << "Each folder may include only the folders its row of the layer table lists: move what two "
                     "folders share below both, or forward-declare; a new folder gets a row.\n";
        return 1;
    }
    std::cout << files << " files in " << layers.size() << " folders; each of the " << between
              << " includes between folders is one the layer table of " << map << " allows.\n";
    return 0;
}

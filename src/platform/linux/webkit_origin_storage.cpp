#include "platform/linux/webkit_origin_storage.h"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/log.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

// An origin as the engine keeps it: scheme, host, port (0 for the scheme's own).
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};

int defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

std::optional<Origin> parseOrigin(const std::string& text) {
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    Origin o;
    o.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    o.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    const int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if (o.scheme.empty() || o.host.empty()) return std::nullopt;
    for (char& c : o.scheme) c = g_ascii_tolower(c);
    for (char& c : o.host) c = g_ascii_tolower(c);
    o.port = port < 0 || port == defaultPort(o.scheme) ? 0 : port;
    return o;
}

// The engine's name of an origin in its folders: "scheme_host_port".
std::string identifier(const Origin& o) { return o.scheme + "_" + o.host + "_" + std::to_string(o.port); }

// Whether a folder entry names an origin ("scheme_host_port", the port in digits).
bool namesAnOrigin(const std::string& name) {
    const size_t first = name.find('_'), last = name.rfind('_');
    if (first == std::string::npos || first == 0 || last <= first + 1 || last + 1 >= name.size()) return false;
    for (size_t i = last + 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// The two origins (top-level, framed) of the engine's "origin" file: for each, the scheme and the
// host (a 32-bit length, a byte telling 8-bit characters, the characters) and the port (a byte
// telling whether there is one, then 16 bits).
std::optional<std::pair<Origin, Origin>> readOriginFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t at = 0;
    auto text = [&](std::string& out) {
        if (at + 5 > bytes.size()) return false;
        uint32_t length = 0;
        std::memcpy(&length, &bytes[at], 4);
        const bool eightBit = bytes[at + 4] == 1;
        at += 5;
        if (!eightBit || length > 4096 || at + length > bytes.size()) return false;
        out.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
        at += length;
        return true;
    };
    auto origin = [&](Origin& o) {
        if (!text(o.scheme) || !text(o.host) || at >= bytes.size()) return false;
        const bool hasPort = bytes[at++] == 1;
        o.port = 0;
        if (hasPort) {
            if (at + 2 > bytes.size()) return false;
            o.port = bytes[at] | (bytes[at + 1] << 8);
            at += 2;
        }
        if (o.port == defaultPort(o.scheme)) o.port = 0;
        return true;
    };
    std::pair<Origin, Origin> both;
    if (!origin(both.first) || !origin(both.second) || at != bytes.size()) return std::nullopt;
    return both;
}

void removeEntry(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) log::warning("web views: %s could not be removed: %s", path.c_str(), error.message().c_str());
    else log::debug("web views: removed %s", path.c_str());
}

std::vector<fs::path> entries(const fs::path& directory) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        out.push_back(it->path());
    return out;
}

// localStorage: "<origin>.localstorage" and its "-shm" and "-wal".
void removeLocalStorage(const fs::path& directory, const std::string& kept) {
    for (const fs::path& entry : entries(directory)) {
        const std::string name = entry.filename().string();
        const size_t dot = name.find(".localstorage");
        if (dot == std::string::npos || !namesAnOrigin(name.substr(0, dot))) continue;
        if (name.substr(0, dot) != kept) removeEntry(entry);
    }
}

// IndexedDB: a folder per top-level origin; in the kept one, a folder per framed origin beside
// the folders of its own databases.
void removeIndexedDb(const fs::path& directory, const std::string& kept) {
    for (const fs::path& entry : entries(directory)) {
        const std::string name = entry.filename().string();
        if (!namesAnOrigin(name)) continue;
        if (name != kept) {
            removeEntry(entry);
            continue;
        }
        for (const fs::path& inner : entries(entry))
            if (namesAnOrigin(inner.filename().string())) removeEntry(inner);
    }
}

// Folders holding an "origin" file (at `depth` below `directory`): kept only for the kept
// origin at the top level.
void removeByOriginFile(const fs::path& directory, int depth, const Origin& kept) {
    for (const fs::path& entry : entries(directory)) {
        std::error_code error;
        if (!fs::is_directory(entry, error)) continue;
        if (depth > 0) {
            removeByOriginFile(entry, depth - 1, kept);
            if (entries(entry).empty()) removeEntry(entry);
            continue;
        }
        if (!fs::exists(entry / "origin", error)) continue;
        const auto origins = readOriginFile(entry / "origin");
        if (!origins) {
            log::warning("web views: the origin of %s could not be read; it is kept", entry.c_str());
            continue;
        }
        if (!(origins->first == kept && origins->second == kept)) removeEntry(entry);
    }
}

}  // namespace

void removeOtherOriginsStorage(const std::string& dataDirectory, const std::string& cacheDirectory,
                               const std::string& keptOrigin) {
    const std::optional<Origin> kept = parseOrigin(keptOrigin);
    if (!kept) {
        log::warning("web views: the web application's origin \"%s\" is not one; no origin's storage is removed",
                     keptOrigin.c_str());
        return;
    }
    // The engine escapes other characters of a host in its names: such an origin is not compared.
    for (char c : kept->host)
        if (!g_ascii_isalnum(c) && c != '.' && c != '-') {
            log::warning("web views: the web application's host %s is not a plain name; no origin's storage is "
                         "removed",
                         kept->host.c_str());
            return;
        }
    const fs::path data(dataDirectory), cache(cacheDirectory);
    removeLocalStorage(data / "localstorage", identifier(*kept));
    removeIndexedDb(data / "databases" / "indexeddb" / "v1", identifier(*kept));
    removeByOriginFile(data / "storage", 1, *kept);
    removeByOriginFile(cache / "CacheStorage", 0, *kept);
}

}  // namespace mc

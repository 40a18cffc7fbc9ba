#include "platform/workspace.h"

#include <algorithm>
#include <cctype>

namespace mc {

bool isWebUrl(const std::string& uri) {
    std::string lower(uri.size(), '\0');
    std::transform(uri.begin(), uri.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t rest;
    if (lower.rfind("http://", 0) == 0) rest = 7;
    else if (lower.rfind("https://", 0) == 0) rest = 8;
    else return false;
    if (rest >= uri.size()) return false;
    // A host must follow; no control characters or spaces anywhere.
    char first = uri[rest];
    if (first == '/' || first == '?' || first == '#') return false;
    for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace mc

#include "platform/web_view.h"

#include <algorithm>
#include <cctype>

namespace mc {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Length of the scheme of `url` (without ':'), or npos when it has none.
size_t schemeLength(const std::string& url) {
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::string::npos;
    for (size_t i = 1; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == ':') return i;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string::npos;
    }
    return std::string::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string originOf(const std::string& url) {
    size_t scheme = schemeLength(url);
    if (scheme == std::string::npos || url.compare(scheme, 3, "://") != 0) return {};
    const size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return {};
    std::string host = authority, port;
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return {};
    }
    if (host.empty()) return {};
    // Only a bracketed IPv6 address holds colons: any other colon would end the host.
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']')) return {};
    const std::string s = lower(url.substr(0, scheme));
    if ((s == "http" && port == "80") || (s == "https" && port == "443")) port.clear();
    return s + "://" + lower(host) + (port.empty() ? "" : ":" + port);
}

std::string pathOf(const std::string& url) {
    size_t scheme = schemeLength(url);
    size_t start = scheme == std::string::npos ? 0 : scheme + 1;
    if (url.compare(start, 2, "//") == 0) {
        start = url.find_first_of("/?#", start + 2);
        if (start == std::string::npos) return {};
    }
    size_t end = url.find_first_of("?#", start);
    if (end == std::string::npos) end = url.size();
    std::string path;
    for (size_t i = start; i < end; ++i) {
        if (url[i] == '%' && i + 2 < end) {
            int hi = hexValue(url[i + 1]), lo = hexValue(url[i + 2]);
            if (hi >= 0 && lo >= 0) {
                path.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        path.push_back(url[i]);
    }
    return path;
}

}  // namespace mc

#include "platform/key_events.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace mc {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool parseKeyChord(const std::string& text, std::string& key, Modifiers& modifiers) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t plus = text.find('+', start);
        parts.push_back(trimmed(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    Modifiers mods = modifier::NoModifiers;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name = lower(parts[i]);
        Modifiers m = name == "shift"                      ? modifier::Shift
                      : (name == "control" || name == "ctrl") ? modifier::Control
                      : name == "alt"                      ? modifier::Alt
                      : name == "super"                    ? modifier::Super
                                                           : modifier::NoModifiers;
        if (m == modifier::NoModifiers) return false;
        mods |= m;
    }
    const std::string& last = parts.back();
    if (last.empty() || last.find_first_of(" \t") != std::string::npos) return false;
    key = last;
    modifiers = mods;
    return true;
}

}  // namespace mc

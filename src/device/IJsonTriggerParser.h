#pragma once
// What the session controller asks of the voice-trigger list. Main thread only.

#include <optional>
#include <string>

namespace mc {

class IJsonTriggerParser {
public:
    virtual ~IJsonTriggerParser() = default;
    // The address of the first trigger that matches the recognised text, if any.
    virtual std::optional<std::string> isRegexData(const std::string& text) = 0;
};

}  // namespace mc

#pragma once
// What the session controller needs of the voice-trigger list: the address for a recognised
// sentence.

#include <optional>
#include <string>

namespace mc {

class IJsonTriggerParser {
public:
    virtual ~IJsonTriggerParser() = default;
    // Reads the trigger list anew from its resource; an unreadable list leaves it empty.
    virtual void setDataFromJsonFile() = 0;
    // The address of the first trigger whose expression matches `text`, or none.
    virtual std::optional<std::string> isRegexData(const std::string& text) const = 0;
};

}  // namespace mc

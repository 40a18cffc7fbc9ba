#pragma once
// The voice-trigger list: entries {"pattern": [regular expressions], "content": text,
// "url": address} read from the resource "trigger.v2.json". A recognised sentence is matched
// against every expression in order (ICU syntax, case-sensitive unless the expression says
// otherwise); the first expression that matches anywhere in the sentence decides, and its
// entry's "url" is the answer (none when the entry has no "url").

#include <string>

#include <nlohmann/json.hpp>

#include "device/IJsonTriggerParser.h"

namespace mc {

class Services;

class JsonTriggerParser final : public IJsonTriggerParser {
public:
    // Reads the list from `path` at once.
    explicit JsonTriggerParser(std::string path);

    // The parser of the installed Services, reading resourcePath("trigger.v2.json") when made.
    static JsonTriggerParser& shareInfo();
    // The parser of `services`.
    static JsonTriggerParser& shareInfo(Services& services);
    static constexpr const char* kResourceName = "trigger.v2.json";

    // (Re)reads the list from the file.
    void setDataFromJsonFile();
    // The address of the first entry whose expression matches the text, if any.
    std::optional<std::string> isRegexData(const std::string& text) override {
        return static_cast<const JsonTriggerParser*>(this)->isRegexData(text);
    }
    std::optional<std::string> isRegexData(const std::string& text) const;

    // The entries in resource order.
    const nlohmann::json& jsonArray() const { return jsonArray_; }

private:
    std::string path_;
    nlohmann::json jsonArray_ = nlohmann::json::array();
};

}  // namespace mc

/*
 * Loads a list of entries from a JSON file and finds the address that belongs to a text.
 * Construction reads the file once, and a later read replaces the whole list. A lookup walks
 * entries and their expressions in order, compiling each one anew on every call, and leaves the
 * list unchanged. Nothing locks the list, so a reload must not overlap a lookup.
 */
#include "app/JsonTriggerParser.h"

#include <fstream>
#include <iterator>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/services.h"
#include "platform/json_text.h"
#include "platform/settings.h"

namespace mc {

JsonTriggerParser::JsonTriggerParser(std::string path) : path_(std::move(path)) { setDataFromJsonFile(); }

JsonTriggerParser& JsonTriggerParser::shareInfo() { return shareInfo(Services::installed()); }

JsonTriggerParser& JsonTriggerParser::shareInfo(Services& services) {
    return services.get<JsonTriggerParser>(
        [](Services&) { return std::make_shared<JsonTriggerParser>(resourcePath(kResourceName)); });
}

void JsonTriggerParser::setDataFromJsonFile() {
    // Emptied before the file is opened, so a file that is missing or does not hold an array
    // leaves no entries instead of the previous ones.
    jsonArray_ = nlohmann::json::array();
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json parsed = parseJson(text);
    if (!parsed.is_array()) return;
    for (auto& entry : parsed) jsonArray_.push_back(std::move(entry));
}

std::optional<std::string> JsonTriggerParser::isRegexData(const std::string& text) const {
    // Converted once, outside the loops. A matcher refers to this string without copying it, so it
    // has to outlive them all.
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
    for (const auto& entry : jsonArray_) {
        if (!entry.is_object()) continue;
        auto patterns = entry.find("pattern");
        if (patterns == entry.end() || !patterns->is_array()) continue;
        for (const auto& pattern : *patterns) {
            if (!pattern.is_string()) continue;
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(pattern.get<std::string>()), 0, parseError, status));
            // A malformed expression costs only itself: the search goes on with the next one of
            // the same entry.
            if (U_FAILURE(status) || !compiled) continue;
            std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
            if (U_FAILURE(status) || !matcher) continue;
            const bool found = matcher->find(status);
            if (U_FAILURE(status) || !found) continue;
            // The first matching expression decides, with or without an address.
            auto url = entry.find("url");
            if (url == entry.end() || !url->is_string()) return std::nullopt;
            return url->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace mc

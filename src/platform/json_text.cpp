#include "platform/json_text.h"

#include <nlohmann/json.hpp>

namespace mc {

namespace {

// Whether no more than `limit` arrays and objects stand inside each other, counting brackets
// outside strings in one pass without recursion. For a JSON text that is exactly its depth;
// a text that is not JSON is refused by the parser whatever this says, and the parser stops
// at the first fault, having built no more than the part before it, which this counted alike.
bool nestsWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;  // the escaped character, a quotation mark among them
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

template <class Json>
Json parse(std::string_view text) {
    if (!nestsWithin(text, kJsonDepthLimit)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

nlohmann::json parseJson(std::string_view text) { return parse<nlohmann::json>(text); }

nlohmann::ordered_json parseOrderedJson(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

}  // namespace mc

#pragma once
// Reading values for the result models, shared by their constructors and the JSON mapper.
// A number read into an integer field drops its fraction and saturates at the field's range;
// a text read into a number field takes the number the text starts with (0 when none).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc::model {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

int64_t saturatingInteger(double value);
// The integer value of a number, a boolean or a text; nullopt for other kinds.
std::optional<int64_t> integerValue(const Json& value);
// The single-precision value of a number, a boolean or a text, widened to double.
std::optional<double> floatValue(const Json& value);
// The boolean value of a number, a boolean or a text.
std::optional<bool> boolValue(const Json& value);
// The value under key in an object; null when absent or when `object` is not an object.
const Json* member(const Json& object, const char* key);
// The value, or null, when it is present and not JSON null.
const Json* present(const Json& object, const char* key);

// Reading for the mapper: only numbers and booleans into numbers, texts or numbers into texts.
std::optional<int64_t> mappedInteger(const Json& value);
std::optional<std::string> mappedText(const Json& value);

// Ordered JSON of a plain JSON value (an array kept as it stands).
OrderedJson ordered(const Json& value);

}  // namespace mc::model

#pragma once
// Building the scripts sent to the web page and reading the values that come back from it.
// The page is outside input: nothing it sends is trusted to be well-formed, and nothing native
// code hands it can end a string literal or add code to a script.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mc::page {

// The text as one script string literal: a JSON string in double quotes with backslash, double
// quote, every control character, U+2028 and U+2029 escaped. Ill-formed UTF-8 is replaced by
// U+FFFD.
std::string literal(std::string_view text);

// A JSON value as compact JSON text (keys in their stored order, characters outside ASCII as
// they are, ill-formed UTF-8 replaced).
std::string compactJson(const nlohmann::ordered_json& value);
// compactJson with U+2028 and U+2029 escaped as well: a JSON text that is also a script
// expression in every engine.
std::string scriptJson(const nlohmann::ordered_json& value);

// The integer value of a text: leading white space skipped, an optional sign, decimal digits;
// 0 when the text does not begin with a number; saturated at the 32-bit limits.
int32_t integerOfText(std::string_view text);

// The integer value of a JSON value: a number truncated toward zero (saturated), a text by
// integerOfText; anything else (missing included) 0.
int32_t integerOfJson(const nlohmann::ordered_json* value);

// A value read from the page's local storage: a value stored as a JSON string is that string;
// any other text is taken as it is.
std::string storedText(const std::string& raw);

}  // namespace mc::page

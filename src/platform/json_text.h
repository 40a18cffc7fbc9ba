#pragma once
// The one way the system reads JSON text that comes from outside: replies of the speech service
// and the back end, page messages and values, keyring values, the trigger list, settings files.
//
// The JSON library parses any depth without recursing, but copying, writing and comparing a
// value recurse once per level: a reply of 200,000 nested arrays overflows the stack. So a text
// nested deeper than kJsonDepthLimit is refused before it is parsed, and every reader handles
// it exactly as it handles a text that is not JSON.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mc {

// The deepest nesting of arrays and objects accepted ([] and {} are one level, [[]] two).
// The deepest text the system reads has fewer than ten levels. At 256 levels copying or writing
// a value takes at most about 1.4 MB of stack in the heaviest build measured here (clang -O0
// with AddressSanitizer and UndefinedBehaviorSanitizer: 5.5 KB a level) and under 40 KB in an
// optimised one: safe on the 8 MB main thread, where every reader runs, and even on a 2 MB
// thread stack. The corpus of every fuzz target that reads JSON holds the seeds
// nested_at_depth_limit and nested_beyond_depth_limit, made for this value.
inline constexpr int kJsonDepthLimit = 256;

// The value of a JSON text; a discarded value (is_discarded()) when the text is not JSON or is
// nested deeper than kJsonDepthLimit. Never throws.
nlohmann::json parseJson(std::string_view text);
// The same, keeping the order of object keys.
nlohmann::ordered_json parseOrderedJson(std::string_view text);

}  // namespace mc

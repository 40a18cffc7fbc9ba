#pragma once
// JSON texts nested to a chosen depth, for the tests of the readers of outside JSON.
#include <string>
#include <string_view>

namespace mc::test {

// `depth` arrays inside each other around `core`: "[[[core]]]" for a depth of 3.
inline std::string nestedArrays(int depth, std::string_view core = "") {
    std::string text(static_cast<size_t>(depth), '[');
    text += core;
    text.append(static_cast<size_t>(depth), ']');
    return text;
}

// The texts of the issue-sized case: far deeper than any limit, deep enough that copying or
// writing the value recursively overflows an 8 MB stack.
inline constexpr int kStackBreakingDepth = 200000;

}  // namespace mc::test

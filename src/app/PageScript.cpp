/*
 * Turns native values into script text and page values back into integers and strings. Outgoing
 * text is wrapped in a JSON value and passes through scriptJson, which adds its own escapes to the
 * output of compactJson. Incoming values that do not fit fall back to 0, a 32-bit limit or the raw
 * text.
 */
#include "app/PageScript.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/json_text.h"

namespace mc::page {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text. The searched text must not be empty, or the
    // loop would insert forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

std::string compactJson(const nlohmann::ordered_json& value) {
    // The replace handler is needed because dump throws on ill-formed UTF-8 by default.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string scriptJson(const nlohmann::ordered_json& value) {
    std::string out = compactJson(value);
    // JSON leaves the two line separators raw (they can only stand inside its strings); older
    // script engines end a literal at them.
    replaceAll(out, "\xE2\x80\xA8", "\\u2028");
    replaceAll(out, "\xE2\x80\xA9", "\\u2029");
    return out;
}

std::string literal(std::string_view text) {
    return scriptJson(nlohmann::ordered_json(std::string(text)));
}

int32_t integerOfText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    // One past the largest int32_t, so the magnitude of the smallest still fits: "-2147483648"
    // comes out exactly, while "2147483648" ends at 2147483647.
    constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps the next multiplication inside 64 bits, however long the
        // text.
        if (value > limit) value = limit;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

int32_t integerOfJson(const nlohmann::ordered_json* value) {
    if (!value) return 0;
    if (value->is_number_integer()) {
        // Tested apart because a value above the int64_t range would turn negative if read as
        // signed.
        if (value->is_number_unsigned()) {
            auto u = value->get<uint64_t>();
            return u > uint64_t{std::numeric_limits<int32_t>::max()} ? std::numeric_limits<int32_t>::max()
                                                                     : static_cast<int32_t>(u);
        }
        auto v = value->get<int64_t>();
        if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(v);
    }
    if (value->is_number_float()) {
        double d = std::trunc(value->get<double>());
        // NaN would pass both limit checks below, and casting it to an integer is undefined.
        if (std::isnan(d)) return 0;
        if (d >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
        if (d <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(d);
    }
    if (value->is_string()) return integerOfText(value->get_ref<const std::string&>());
    return 0;
}

std::string storedText(const std::string& raw) {
    // A stored "12" with its quotes gives 12 as text; a bare 12 parses as a number, so the raw
    // text is returned.
    auto value = parseOrderedJson(raw);
    if (!value.is_discarded() && value.is_string()) return value.get<std::string>();
    return raw;
}

}  // namespace mc::page

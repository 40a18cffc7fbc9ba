#include "common/ModelValues.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json_text.h"

namespace mc::model {

namespace {

size_t skipSpace(const std::string& s, size_t i = 0) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

int64_t leadingInteger(const std::string& s) {
    size_t i = skipSpace(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int digit = s[i] - '0';
        if (value > (max - digit) / 10) return negative ? std::numeric_limits<int64_t>::min() : max;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

float leadingFloat(const std::string& s) {
    size_t i = skipSpace(s);
    if (i < s.size() && s[i] == '+') ++i;
    float value = 0.0f;
    auto result = std::from_chars(s.data() + i, s.data() + s.size(), value, std::chars_format::general);
    return result.ec == std::errc() ? value : 0.0f;
}

bool leadingBool(const std::string& s) {
    size_t i = skipSpace(s);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

int64_t saturatingInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

std::optional<int64_t> mappedInteger(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) return saturatingInteger(value.get<double>());
    return std::nullopt;
}

std::optional<int64_t> integerValue(const Json& value) {
    if (value.is_string()) return leadingInteger(value.get_ref<const std::string&>());
    return mappedInteger(value);
}

std::optional<double> floatValue(const Json& value) {
    if (value.is_string()) return static_cast<double>(leadingFloat(value.get_ref<const std::string&>()));
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return static_cast<double>(static_cast<float>(value.get<double>()));
    return std::nullopt;
}

std::optional<bool> boolValue(const Json& value) {
    if (value.is_string()) return leadingBool(value.get_ref<const std::string&>());
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* present(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

std::optional<std::string> mappedText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
        return value.dump();
    }
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

OrderedJson ordered(const Json& value) {
    return parseOrderedJson(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace mc::model

#include "speech/KeyedCoder.h"

#include <cmath>

#include "common/ModelValues.h"
#include "platform/json_text.h"

namespace mc {

std::optional<KeyedCoder> KeyedCoder::unarchive(std::string_view data) {
    Value table = parseJson(data);
    if (table.is_discarded() || !table.is_object()) return std::nullopt;
    return KeyedCoder(std::move(table));
}

std::string KeyedCoder::archivedData() const { return table_.dump(-1, ' ', false, Value::error_handler_t::replace); }

KeyedCoder::Value KeyedCoder::number(double value) {
    if (std::isfinite(value)) return value;
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

KeyedCoder::Value KeyedCoder::plainValue(const nlohmann::json& plain) {
    if (plain.is_object()) return Value{{kDictionaryTag, plain}};
    if (plain.is_array()) {
        Value out = Value::array();
        for (const auto& element : plain) out.push_back(plainValue(element));
        return out;
    }
    return plain;
}

nlohmann::json KeyedCoder::plain(const Value& value) {
    if (value.is_object()) {
        auto it = value.find(kDictionaryTag);
        if (value.size() == 1 && it != value.end() && it->is_object()) return *it;
        return nullptr;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(plain(element));
        return out;
    }
    return value;
}

bool KeyedCoder::isObject(const Value& value) {
    if (!value.is_object() || value.size() != 1) return false;
    auto it = value.find(kObjectTag);
    return it != value.end() && it->is_object();
}

const KeyedCoder::Value* KeyedCoder::decodeObjectForKey(const std::string& key) const {
    return model::member(table_, key.c_str());
}

int64_t KeyedCoder::decodeIntegerForKey(const std::string& key) const {
    const Value* value = decodeObjectForKey(key);
    return value ? model::integerValue(*value).value_or(0) : 0;
}

double KeyedCoder::decodeFloatForKey(const std::string& key) const {
    const Value* value = decodeObjectForKey(key);
    return value ? model::floatValue(*value).value_or(0.0) : 0.0;
}

bool KeyedCoder::decodeBoolForKey(const std::string& key) const {
    const Value* value = decodeObjectForKey(key);
    return value ? model::boolValue(*value).value_or(false) : false;
}

std::optional<std::string> KeyedCoder::decodeTextForKey(const std::string& key) const {
    const Value* value = decodeObjectForKey(key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

std::optional<nlohmann::json> KeyedCoder::decodeListForKey(const std::string& key) const {
    const Value* value = decodeObjectForKey(key);
    if (value && value->is_array()) return plain(*value);
    return std::nullopt;
}

}  // namespace mc

#pragma once
// A keyed archive of value objects (the recognition result models), and the coder they write
// their fields into and are made again from.
//
// An archive is a table of values under text keys. A value is a number (an integer, a
// floating-point number or a boolean, kept as written), a text, a list of values, a dictionary
// (kept as it stands), or an encoded object: the nested table of another model. An object field
// that is not set is simply not written. A model writes its fields with
// `encodeWithCoder(KeyedCoder&)` and is made again by its constructor from a `KeyedCoder`.
// `archivedData()` turns the table into bytes (JSON text; a text that is not valid UTF-8 is
// written with U+FFFD in place of its bad bytes) and `unarchive()` reads such bytes back.
//
// In the table an encoded object is {"$object": {...}} and a dictionary {"$dictionary": {...}},
// so that neither is mistaken for the other; a floating-point number that is not finite is
// kept as its text ("inf", "-inf", "nan"), which reads back as the same number.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc {

class KeyedCoder {
public:
    using Value = nlohmann::json;

    // An empty archive to encode into.
    KeyedCoder() = default;

    // The archive written by archivedData(); nullopt when the bytes are not one.
    static std::optional<KeyedCoder> unarchive(std::string_view data);
    std::string archivedData() const;

    // --- encoding: each call replaces what the key held
    void encodeInteger(int64_t value, const std::string& forKey) { table_[forKey] = value; }
    void encodeDouble(double value, const std::string& forKey) { table_[forKey] = number(value); }
    void encodeBool(bool value, const std::string& forKey) { table_[forKey] = value; }
    void encodeObject(const std::string& text, const std::string& forKey) { table_[forKey] = text; }
    void encodeObject(const char* text, const std::string& forKey) { encodeObject(std::string(text), forKey); }
    // A plain value (a list such as a replacement range, a dictionary), kept as it stands.
    void encodeObject(const nlohmann::json& plain, const std::string& forKey) { table_[forKey] = plainValue(plain); }
    // A nested model; nothing is written for none.
    template <class Model>
    void encodeObject(const std::shared_ptr<Model>& model, const std::string& forKey) {
        if (model) table_[forKey] = objectValue(*model);
    }
    // A list of models, in order; an empty element is written as JSON null.
    template <class Model>
    void encodeObject(const std::vector<std::shared_ptr<Model>>& list, const std::string& forKey) {
        Value out = Value::array();
        for (const auto& element : list) out.push_back(element ? objectValue(*element) : Value());
        table_[forKey] = std::move(out);
    }
    // A value made with plainValue() or objectValue(), for lists that mix both.
    void encodeValue(Value value, const std::string& forKey) { table_[forKey] = std::move(value); }

    static Value plainValue(const nlohmann::json& plain);
    template <class Model>
    static Value objectValue(const Model& model) {
        KeyedCoder nested;
        model.encodeWithCoder(nested);
        return Value{{kObjectTag, std::move(nested.table_)}};
    }

    // --- decoding
    bool containsValueForKey(const std::string& key) const { return table_.contains(key); }
    // The value under the key as archived; null when there is none.
    const Value* decodeObjectForKey(const std::string& key) const;

    // Numbers by their integer, single-precision or boolean value: from a number, a boolean or
    // a text; 0 (NO) when the key holds nothing or another kind of value.
    int64_t decodeIntegerForKey(const std::string& key) const;
    double decodeFloatForKey(const std::string& key) const;
    bool decodeBoolForKey(const std::string& key) const;
    // A text field: only a text.
    std::optional<std::string> decodeTextForKey(const std::string& key) const;
    // A list field kept as it stands (a replacement range): only a list.
    std::optional<nlohmann::json> decodeListForKey(const std::string& key) const;

    // Whether an archived value is an encoded object, and the object made from it.
    static bool isObject(const Value& value);
    template <class Model>
    static std::shared_ptr<Model> object(const Value& value) {
        if (!isObject(value)) return nullptr;
        return std::make_shared<Model>(KeyedCoder(value.at(kObjectTag)));
    }
    // The plain value that plainValue() archived (an encoded object gives null).
    static nlohmann::json plain(const Value& value);

    // A nested model: only from an encoded object.
    template <class Model>
    std::shared_ptr<Model> decodeModelForKey(const std::string& key) const {
        const Value* value = decodeObjectForKey(key);
        return value ? object<Model>(*value) : nullptr;
    }
    // A list of models: only from a list; an element that is no encoded object is empty.
    template <class Model>
    std::optional<std::vector<std::shared_ptr<Model>>> decodeModelListForKey(const std::string& key) const {
        const Value* value = decodeObjectForKey(key);
        if (!value || !value->is_array()) return std::nullopt;
        std::vector<std::shared_ptr<Model>> out;
        out.reserve(value->size());
        for (const auto& element : *value) out.push_back(object<Model>(element));
        return out;
    }

private:
    static constexpr const char* kObjectTag = "$object";
    static constexpr const char* kDictionaryTag = "$dictionary";

    explicit KeyedCoder(Value table) : table_(std::move(table)) {}
    static Value number(double value);

    Value table_ = Value::object();
};

}  // namespace mc

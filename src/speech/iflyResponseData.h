#pragma once
// One reply of the dictation interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/Data.h"
#include "speech/KeyedCoder.h"

namespace mc {

class iflyResponseData {
public:
    iflyResponseData() = default;
    // Reads "code" (integer), "data" (a Data, also from an absent key; JSON null leaves it
    // unset), "message" and "sid" (texts).
    explicit iflyResponseData(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key, numbers by their value (integer).
    explicit iflyResponseData(const KeyedCoder& coder);
    // Writes every field under its key: numbers always; message, sid and the data (as an encoded
    // object) only when set.
    void encodeWithCoder(KeyedCoder& coder) const;
    // The JSON mapper: each field from the key of its name, nested models from nested objects;
    // null when `json` is not an object.
    static std::shared_ptr<iflyResponseData> modelWithJSON(const nlohmann::json& json);

    int64_t code() const { return code_; }
    void setCode(int64_t value) { code_ = value; }
    const std::shared_ptr<Data>& data() const { return data_; }
    void setData(std::shared_ptr<Data> value) { data_ = std::move(value); }
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> value) { message_ = std::move(value); }
    const std::optional<std::string>& sid() const { return sid_; }
    void setSid(std::optional<std::string> value) { sid_ = std::move(value); }

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<iflyResponseData> copy() const;

private:
    int64_t code_ = 0;
    std::shared_ptr<Data> data_;
    std::optional<std::string> message_;
    std::optional<std::string> sid_;
};

}  // namespace mc

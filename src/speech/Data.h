#pragma once
// The result part of a dictation reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/KeyedCoder.h"
#include "speech/Result.h"

namespace mc {

class Data {
public:
    Data() = default;
    // Reads "result" (a Result, also from an absent key; JSON null leaves it unset), "status"
    // (integer) and "audio" (text).
    explicit Data(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key, numbers by their value (integer).
    explicit Data(const KeyedCoder& coder);
    // Writes every field under its key: numbers always; audio and the result (as an encoded object)
    // only when set.
    void encodeWithCoder(KeyedCoder& coder) const;
    // The JSON mapper; null when `json` is not an object.
    static std::shared_ptr<Data> modelWithJSON(const nlohmann::json& json);

    const std::shared_ptr<Result>& result() const { return result_; }
    void setResult(std::shared_ptr<Result> value) { result_ = std::move(value); }
    // The status of the last reply of an utterance (0 first, 1 continued).
    static constexpr int64_t kStatusLast = 2;
    int64_t status() const { return status_; }
    void setStatus(int64_t value) { status_ = value; }
    const std::optional<std::string>& audio() const { return audio_; }
    void setAudio(std::optional<std::string> value) { audio_ = std::move(value); }

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<Data> copy() const;

private:
    std::shared_ptr<Result> result_;
    int64_t status_ = 0;
    std::optional<std::string> audio_;
};

}  // namespace mc

#pragma once
// One candidate of a recognised word.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/KeyedCoder.h"

namespace mc {

class Cw {
public:
    Cw() = default;
    // Reads "sc" (integer, fraction dropped) and "w" (text).
    explicit Cw(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key, numbers by their value (integer).
    explicit Cw(const KeyedCoder& coder);
    // Writes every field under its key: numbers always; the text only when set.
    void encodeWithCoder(KeyedCoder& coder) const;

    int64_t sc() const { return sc_; }
    void setSc(int64_t value) { sc_ = value; }
    const std::optional<std::string>& w() const { return w_; }
    void setW(std::optional<std::string> value) { w_ = std::move(value); }

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<Cw> copy() const { return std::make_shared<Cw>(*this); }

private:
    int64_t sc_ = 0;
    std::optional<std::string> w_;
};

}  // namespace mc

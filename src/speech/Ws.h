#pragma once
// One recognised word with its candidates.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/Cw.h"
#include "speech/KeyedCoder.h"

namespace mc {

class Ws {
public:
    Ws() = default;
    // Reads "bg", "ed" (integers), "eg" (single precision), "cw" (a list of Cw, only when an array).
    explicit Ws(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key, numbers by their value (integers; eg at single precision).
    explicit Ws(const KeyedCoder& coder);
    // Writes every field under its key: numbers always; the candidate list (as encoded objects)
    // only when set.
    void encodeWithCoder(KeyedCoder& coder) const;

    int64_t bg() const { return bg_; }
    void setBg(int64_t value) { bg_ = value; }
    int64_t ed() const { return ed_; }
    void setEd(int64_t value) { ed_ = value; }
    double eg() const { return eg_; }
    void setEg(double value) { eg_ = value; }
    const std::optional<std::vector<std::shared_ptr<Cw>>>& cw() const { return cw_; }
    void setCw(std::optional<std::vector<std::shared_ptr<Cw>>> value) { cw_ = std::move(value); }

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<Ws> copy() const;

private:
    int64_t bg_ = 0;
    int64_t ed_ = 0;
    double eg_ = 0.0;
    std::optional<std::vector<std::shared_ptr<Cw>>> cw_;
};

}  // namespace mc

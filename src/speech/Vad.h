#pragma once
// A list of words (no other code refers to it).

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/KeyedCoder.h"
#include "speech/Ws.h"

namespace mc {

class Vad {
public:
    Vad() = default;
    // Reads "ws" (a list of Ws, only when an array).
    explicit Vad(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key.
    explicit Vad(const KeyedCoder& coder);
    // Writes the word list (as encoded objects) under its key when it is set.
    void encodeWithCoder(KeyedCoder& coder) const;

    const std::optional<std::vector<std::shared_ptr<Ws>>>& ws() const { return ws_; }
    void setWs(std::optional<std::vector<std::shared_ptr<Ws>>> value) { ws_ = std::move(value); }

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<Vad> copy() const { return std::make_shared<Vad>(*this); }

private:
    std::optional<std::vector<std::shared_ptr<Ws>>> ws_;
};

}  // namespace mc

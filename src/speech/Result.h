#pragma once
// One transcript piece of a dictation reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/KeyedCoder.h"
#include "speech/Ws.h"

namespace mc {

// An element of a word list: a Ws built by the dictionary constructor, or, when the reply
// came through the JSON mapper, the word's dictionary as it stands.
using WsEntry = std::variant<std::shared_ptr<Ws>, nlohmann::json>;

class Result {
public:
    Result() = default;
    // Reads "bg", "ed" (integers), "ls" (boolean), "pgs" (text), "rg" (array), "sn" (integer),
    // "ws" (a list of Ws, only when an array).
    explicit Result(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key, numbers by their value (integers, ls as a boolean).
    explicit Result(const KeyedCoder& coder);
    // Writes every field under its key: numbers always; pgs, rg and the word list (words as encoded
    // objects) only when set.
    void encodeWithCoder(KeyedCoder& coder) const;
    // The JSON mapper: same-named keys; "ws" and "rg" kept as they stand; null when `json` is
    // not an object.
    static std::shared_ptr<Result> modelWithJSON(const nlohmann::json& json);

    int64_t bg() const { return bg_; }
    void setBg(int64_t value) { bg_ = value; }
    int64_t ed() const { return ed_; }
    void setEd(int64_t value) { ed_ = value; }
    bool ls() const { return ls_; }
    void setLs(bool value) { ls_ = value; }
    const std::optional<std::string>& pgs() const { return pgs_; }
    void setPgs(std::optional<std::string> value) { pgs_ = std::move(value); }
    const std::optional<nlohmann::json>& rg() const { return rg_; }
    void setRg(std::optional<nlohmann::json> value) { rg_ = std::move(value); }
    int64_t sn() const { return sn_; }
    void setSn(int64_t value) { sn_ = value; }
    const std::optional<std::vector<WsEntry>>& ws() const { return ws_; }
    void setWs(std::optional<std::vector<WsEntry>> value) { ws_ = std::move(value); }

    // The words as Ws models, in order: dictionaries are built with the Ws constructor.
    std::vector<std::shared_ptr<Ws>> words() const;

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<Result> copy() const { return std::make_shared<Result>(*this); }

private:
    int64_t bg_ = 0;
    int64_t ed_ = 0;
    bool ls_ = false;
    std::optional<std::string> pgs_;
    std::optional<nlohmann::json> rg_;
    int64_t sn_ = 0;
    std::optional<std::vector<WsEntry>> ws_;
};

}  // namespace mc

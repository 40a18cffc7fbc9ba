#pragma once
// One result of the second recognition service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/KeyedCoder.h"

namespace mc {

class TolvaneInfo {
public:
    TolvaneInfo() = default;
    // Reads "Begin" into begin, "End" into end (integers), "errCode", "result", "sid" (texts).
    explicit TolvaneInfo(const nlohmann::json& dictionary);
    // Made again from a keyed archive written by encodeWithCoder(): every field from the value
    // under its key, numbers by their value (integers, under "Begin" and "End").
    explicit TolvaneInfo(const KeyedCoder& coder);
    // Writes every field under its key: numbers always; the texts only when set.
    void encodeWithCoder(KeyedCoder& coder) const;
    // The JSON mapper: keys named like the fields ("begin", "end", ...); null when `json` is
    // not an object.
    static std::shared_ptr<TolvaneInfo> modelWithJSON(const nlohmann::json& json);

    int64_t begin() const { return begin_; }
    void setBegin(int64_t value) { begin_ = value; }
    int64_t end() const { return end_; }
    void setEnd(int64_t value) { end_ = value; }
    const std::optional<std::string>& errCode() const { return errCode_; }
    void setErrCode(std::optional<std::string> value) { errCode_ = std::move(value); }
    const std::optional<std::string>& result() const { return result_; }
    void setResult(std::optional<std::string> value) { result_ = std::move(value); }
    const std::optional<std::string>& sid() const { return sid_; }
    void setSid(std::optional<std::string> value) { sid_ = std::move(value); }

    nlohmann::ordered_json toDictionary() const;
    std::shared_ptr<TolvaneInfo> copy() const { return std::make_shared<TolvaneInfo>(*this); }

private:
    int64_t begin_ = 0;
    int64_t end_ = 0;
    std::optional<std::string> errCode_;
    std::optional<std::string> result_;
    std::optional<std::string> sid_;
};

}  // namespace mc

#pragma once
// One transcript piece as the session controller keeps it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mc {

class iFlyText {
public:
    int32_t sn() const { return sn_; }
    void setSn(int32_t value) { sn_ = value; }
    int32_t bg() const { return bg_; }
    void setBg(int32_t value) { bg_ = value; }
    int32_t ed() const { return ed_; }
    void setEd(int32_t value) { ed_ = value; }
    const std::optional<std::string>& text() const { return text_; }
    void setText(std::optional<std::string> value) { text_ = std::move(value); }
    const std::optional<std::string>& pgs() const { return pgs_; }
    void setPgs(std::optional<std::string> value) { pgs_ = std::move(value); }
    const std::optional<nlohmann::json>& rg() const { return rg_; }
    void setRg(std::optional<nlohmann::json> value) { rg_ = std::move(value); }
    bool deleted() const { return deleted_; }
    void setDeleted(bool value) { deleted_ = value; }
    bool ls() const { return ls_; }
    void setLs(bool value) { ls_ = value; }

private:
    int32_t sn_ = 0;
    int32_t bg_ = 0;
    int32_t ed_ = 0;
    std::optional<std::string> text_;
    std::optional<std::string> pgs_;
    std::optional<nlohmann::json> rg_;
    bool deleted_ = false;
    bool ls_ = false;
};

}  // namespace mc

#pragma once
// The business parameters of a dictation frame, as a value (no other code refers to it).

#include <cstdint>
#include <optional>
#include <string>

namespace mc {

class iflyBusiness {
public:
    const std::optional<std::string>& language() const { return language_; }
    void setLanguage(std::optional<std::string> value) { language_ = std::move(value); }
    const std::optional<std::string>& domain() const { return domain_; }
    void setDomain(std::optional<std::string> value) { domain_ = std::move(value); }
    const std::optional<std::string>& accent() const { return accent_; }
    void setAccent(std::optional<std::string> value) { accent_ = std::move(value); }
    const std::optional<std::string>& dwa() const { return dwa_; }
    void setDwa(std::optional<std::string> value) { dwa_ = std::move(value); }
    int32_t ptt() const { return ptt_; }
    void setPtt(int32_t value) { ptt_ = value; }

private:
    std::optional<std::string> language_;
    std::optional<std::string> domain_;
    std::optional<std::string> accent_;
    std::optional<std::string> dwa_;
    int32_t ptt_ = 0;
};

}  // namespace mc

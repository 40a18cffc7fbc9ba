#pragma once
// A plain record of one back-end log entry: times, error and result. Texts start unset,
// integers at 0. Not shared between threads.

#include <cstdint>
#include <optional>
#include <string>

namespace mc {

class BackRecordDataInfo {
public:
    int32_t end_time() const { return end_time_; }
    void setEnd_time(int32_t v) { end_time_ = v; }
    const std::optional<std::string>& err_msg() const { return err_msg_; }
    void setErr_msg(std::optional<std::string> v) { err_msg_ = std::move(v); }
    int32_t err_no() const { return err_no_; }
    void setErr_no(int32_t v) { err_no_ = v; }
    const std::optional<std::string>& log_id() const { return log_id_; }
    void setLog_id(std::optional<std::string> v) { log_id_ = std::move(v); }
    const std::optional<std::string>& result() const { return result_; }
    void setResult(std::optional<std::string> v) { result_ = std::move(v); }
    const std::optional<std::string>& sn() const { return sn_; }
    void setSn(std::optional<std::string> v) { sn_ = std::move(v); }
    int32_t start_time() const { return start_time_; }
    void setStart_time(int32_t v) { start_time_ = v; }
    const std::optional<std::string>& type() const { return type_; }
    void setType(std::optional<std::string> v) { type_ = std::move(v); }

private:
    int32_t end_time_ = 0;
    std::optional<std::string> err_msg_;
    int32_t err_no_ = 0;
    std::optional<std::string> log_id_;
    std::optional<std::string> result_;
    std::optional<std::string> sn_;
    int32_t start_time_ = 0;
    std::optional<std::string> type_;
};

}  // namespace mc

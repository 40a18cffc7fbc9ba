#pragma once
// The recognition result models as the session controller consumes them: the dictation reply
// (iflyResponseData -> Data -> Result, whose words are still JSON objects as the reply mapper
// leaves them), the word models built from those objects (Ws, Cw) and the transcript piece
// (iFlyText). Only the fields the controller reads or writes are here; the speech subsystem
// owns the full models and their JSON mapping.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc {

class Cw {
public:
    // Built from one candidate object: "w" is taken when it is text.
    static std::shared_ptr<Cw> initWithDictionary(const nlohmann::json& dictionary) {
        auto cw = std::make_shared<Cw>();
        if (dictionary.is_object()) {
            auto it = dictionary.find("w");
            if (it != dictionary.end() && it->is_string()) cw->w_ = it->get<std::string>();
        }
        return cw;
    }
    const std::optional<std::string>& w() const { return w_; }
    void setW(std::optional<std::string> w) { w_ = std::move(w); }

private:
    std::optional<std::string> w_;
};

class Ws {
public:
    // Built from one word object: "cw" becomes a list of candidates only when it is an array.
    static std::shared_ptr<Ws> initWithDictionary(const nlohmann::json& dictionary) {
        auto ws = std::make_shared<Ws>();
        if (dictionary.is_object()) {
            auto it = dictionary.find("cw");
            if (it != dictionary.end() && it->is_array()) {
                std::vector<std::shared_ptr<Cw>> list;
                for (const auto& element : *it) list.push_back(Cw::initWithDictionary(element));
                ws->cw_ = std::move(list);
            }
        }
        return ws;
    }
    const std::optional<std::vector<std::shared_ptr<Cw>>>& cw() const { return cw_; }

private:
    std::optional<std::vector<std::shared_ptr<Cw>>> cw_;
};

class Result {
public:
    int64_t sn() const { return sn_; }
    void setSn(int64_t sn) { sn_ = sn; }
    const std::optional<std::string>& pgs() const { return pgs_; }
    void setPgs(std::optional<std::string> pgs) { pgs_ = std::move(pgs); }
    // The replaced range as the reply gives it (elements as they stand); nullopt when absent.
    const std::optional<std::vector<nlohmann::json>>& rg() const { return rg_; }
    void setRg(std::optional<std::vector<nlohmann::json>> rg) { rg_ = std::move(rg); }
    // The words as JSON objects; nullopt when absent.
    const std::optional<std::vector<nlohmann::json>>& ws() const { return ws_; }
    void setWs(std::optional<std::vector<nlohmann::json>> ws) { ws_ = std::move(ws); }

private:
    int64_t sn_ = 0;
    std::optional<std::string> pgs_;
    std::optional<std::vector<nlohmann::json>> rg_;
    std::optional<std::vector<nlohmann::json>> ws_;
};

class Data {
public:
    int64_t status() const { return status_; }
    void setStatus(int64_t status) { status_ = status; }
    const std::shared_ptr<Result>& result() const { return result_; }
    void setResult(std::shared_ptr<Result> result) { result_ = std::move(result); }

private:
    int64_t status_ = 0;
    std::shared_ptr<Result> result_;
};

class iflyResponseData {
public:
    const std::shared_ptr<Data>& data() const { return data_; }
    void setData(std::shared_ptr<Data> data) { data_ = std::move(data); }

private:
    std::shared_ptr<Data> data_;
};

// One transcript piece.
class iFlyText {
public:
    int32_t sn() const { return sn_; }
    void setSn(int32_t sn) { sn_ = sn; }
    const std::optional<std::string>& text() const { return text_; }
    void setText(std::optional<std::string> text) { text_ = std::move(text); }
    bool deleted() const { return deleted_; }
    void setDeleted(bool deleted) { deleted_ = deleted; }

private:
    int32_t sn_ = 0;
    std::optional<std::string> text_;
    bool deleted_ = false;
};

}  // namespace mc

#include "speech/TolvaneInfo.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

namespace {
std::optional<std::string> textAt(const nlohmann::json& dictionary, const char* key) {
    const auto* v = model::present(dictionary, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}
}  // namespace

TolvaneInfo::TolvaneInfo(const nlohmann::json& dictionary) {
    if (const auto* v = model::present(dictionary, "Begin")) begin_ = model::integerValue(*v).value_or(0);
    if (const auto* v = model::present(dictionary, "End")) end_ = model::integerValue(*v).value_or(0);
    errCode_ = textAt(dictionary, "errCode");
    result_ = textAt(dictionary, "result");
    sid_ = textAt(dictionary, "sid");
}

std::shared_ptr<TolvaneInfo> TolvaneInfo::modelWithJSON(const nlohmann::json& json) {
    using namespace model;
    if (!json.is_object()) return nullptr;
    auto out = std::make_shared<TolvaneInfo>();
    if (const auto* v = present(json, "begin")) out->begin_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "end")) out->end_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "errCode")) out->errCode_ = mappedText(*v);
    if (const auto* v = present(json, "result")) out->result_ = mappedText(*v);
    if (const auto* v = present(json, "sid")) out->sid_ = mappedText(*v);
    return out;
}

TolvaneInfo::TolvaneInfo(const KeyedCoder& coder) {
    begin_ = coder.decodeIntegerForKey("Begin");
    end_ = coder.decodeIntegerForKey("End");
    errCode_ = coder.decodeTextForKey("errCode");
    result_ = coder.decodeTextForKey("result");
    sid_ = coder.decodeTextForKey("sid");
}

void TolvaneInfo::encodeWithCoder(KeyedCoder& coder) const {
    coder.encodeInteger(begin_, "Begin");
    coder.encodeInteger(end_, "End");
    if (errCode_) coder.encodeObject(*errCode_, "errCode");
    if (result_) coder.encodeObject(*result_, "result");
    if (sid_) coder.encodeObject(*sid_, "sid");
}

nlohmann::ordered_json TolvaneInfo::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["Begin"] = begin_;
    out["End"] = end_;
    if (errCode_) out["errCode"] = *errCode_;
    if (result_) out["result"] = *result_;
    if (sid_) out["sid"] = *sid_;
    return out;
}

}  // namespace mc

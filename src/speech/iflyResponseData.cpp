#include "speech/iflyResponseData.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

iflyResponseData::iflyResponseData(const nlohmann::json& dictionary) {
    using namespace model;
    if (const auto* v = present(dictionary, "code")) code_ = integerValue(*v).value_or(0);
    const auto* data = member(dictionary, "data");
    if (!data || !data->is_null()) data_ = std::make_shared<Data>(data ? *data : nlohmann::json());
    if (const auto* v = present(dictionary, "message"); v && v->is_string()) message_ = v->get<std::string>();
    if (const auto* v = present(dictionary, "sid"); v && v->is_string()) sid_ = v->get<std::string>();
}

std::shared_ptr<iflyResponseData> iflyResponseData::modelWithJSON(const nlohmann::json& json) {
    using namespace model;
    if (!json.is_object()) return nullptr;
    auto out = std::make_shared<iflyResponseData>();
    if (const auto* v = present(json, "code")) out->code_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "data")) out->data_ = Data::modelWithJSON(*v);
    if (const auto* v = present(json, "message")) out->message_ = mappedText(*v);
    if (const auto* v = present(json, "sid")) out->sid_ = mappedText(*v);
    return out;
}

iflyResponseData::iflyResponseData(const KeyedCoder& coder) {
    code_ = coder.decodeIntegerForKey("code");
    data_ = coder.decodeModelForKey<Data>("data");
    message_ = coder.decodeTextForKey("message");
    sid_ = coder.decodeTextForKey("sid");
}

void iflyResponseData::encodeWithCoder(KeyedCoder& coder) const {
    coder.encodeInteger(code_, "code");
    coder.encodeObject(data_, "data");
    if (message_) coder.encodeObject(*message_, "message");
    if (sid_) coder.encodeObject(*sid_, "sid");
}

nlohmann::ordered_json iflyResponseData::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code_;
    if (data_) out["data"] = data_->toDictionary();
    if (message_) out["message"] = *message_;
    if (sid_) out["sid"] = *sid_;
    return out;
}

std::shared_ptr<iflyResponseData> iflyResponseData::copy() const {
    auto out = std::make_shared<iflyResponseData>(*this);
    if (data_) out->data_ = data_->copy();
    return out;
}

}  // namespace mc

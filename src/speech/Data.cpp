#include "speech/Data.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

Data::Data(const nlohmann::json& dictionary) {
    using namespace model;
    const auto* result = member(dictionary, "result");
    if (!result || !result->is_null()) result_ = std::make_shared<Result>(result ? *result : nlohmann::json());
    if (const auto* v = present(dictionary, "status")) status_ = integerValue(*v).value_or(0);
    if (const auto* v = present(dictionary, "audio"); v && v->is_string()) audio_ = v->get<std::string>();
}

std::shared_ptr<Data> Data::modelWithJSON(const nlohmann::json& json) {
    using namespace model;
    if (!json.is_object()) return nullptr;
    auto out = std::make_shared<Data>();
    if (const auto* v = present(json, "result")) out->result_ = Result::modelWithJSON(*v);
    if (const auto* v = present(json, "status")) out->status_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "audio")) out->audio_ = mappedText(*v);
    return out;
}

Data::Data(const KeyedCoder& coder) {
    result_ = coder.decodeModelForKey<Result>("result");
    status_ = coder.decodeIntegerForKey("status");
    audio_ = coder.decodeTextForKey("audio");
}

void Data::encodeWithCoder(KeyedCoder& coder) const {
    coder.encodeObject(result_, "result");
    coder.encodeInteger(status_, "status");
    if (audio_) coder.encodeObject(*audio_, "audio");
}

nlohmann::ordered_json Data::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (result_) out["result"] = result_->toDictionary();
    out["status"] = status_;
    if (audio_) out["audio"] = *audio_;
    return out;
}

std::shared_ptr<Data> Data::copy() const {
    auto out = std::make_shared<Data>(*this);
    if (result_) out->result_ = result_->copy();
    return out;
}

}  // namespace mc

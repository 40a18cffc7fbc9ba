#include "speech/Cw.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

Cw::Cw(const nlohmann::json& dictionary) {
    if (const auto* v = model::present(dictionary, "sc")) sc_ = model::integerValue(*v).value_or(0);
    if (const auto* v = model::present(dictionary, "w"); v && v->is_string()) w_ = v->get<std::string>();
}

Cw::Cw(const KeyedCoder& coder) {
    sc_ = coder.decodeIntegerForKey("sc");
    w_ = coder.decodeTextForKey("w");
}

void Cw::encodeWithCoder(KeyedCoder& coder) const {
    coder.encodeInteger(sc_, "sc");
    if (w_) coder.encodeObject(*w_, "w");
}

nlohmann::ordered_json Cw::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sc"] = sc_;
    if (w_) out["w"] = *w_;
    return out;
}

}  // namespace mc

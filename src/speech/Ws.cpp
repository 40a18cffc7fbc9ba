#include "speech/Ws.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

Ws::Ws(const nlohmann::json& dictionary) {
    if (const auto* v = model::present(dictionary, "bg")) bg_ = model::integerValue(*v).value_or(0);
    if (const auto* v = model::present(dictionary, "ed")) ed_ = model::integerValue(*v).value_or(0);
    if (const auto* v = model::present(dictionary, "eg")) eg_ = model::floatValue(*v).value_or(0.0);
    if (const auto* v = model::member(dictionary, "cw"); v && v->is_array()) {
        std::vector<std::shared_ptr<Cw>> list;
        list.reserve(v->size());
        for (const auto& element : *v) list.push_back(std::make_shared<Cw>(element));
        cw_ = std::move(list);
    }
}

Ws::Ws(const KeyedCoder& coder) {
    bg_ = coder.decodeIntegerForKey("bg");
    ed_ = coder.decodeIntegerForKey("ed");
    eg_ = coder.decodeFloatForKey("eg");
    cw_ = coder.decodeModelListForKey<Cw>("cw");
}

void Ws::encodeWithCoder(KeyedCoder& coder) const {
    coder.encodeInteger(bg_, "bg");
    coder.encodeInteger(ed_, "ed");
    coder.encodeDouble(eg_, "eg");
    if (cw_) coder.encodeObject(*cw_, "cw");
}

nlohmann::ordered_json Ws::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bg"] = bg_;
    out["ed"] = ed_;
    out["eg"] = eg_;
    if (cw_) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& c : *cw_) list.push_back(c ? c->toDictionary() : nlohmann::ordered_json());
        out["cw"] = std::move(list);
    }
    return out;
}

std::shared_ptr<Ws> Ws::copy() const {
    auto out = std::make_shared<Ws>(*this);  // the candidates are shared, as a copied list's elements are
    return out;
}

}  // namespace mc

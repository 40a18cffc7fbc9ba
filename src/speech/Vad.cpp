#include "speech/Vad.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

Vad::Vad(const nlohmann::json& dictionary) {
    if (const auto* v = model::member(dictionary, "ws"); v && v->is_array()) {
        std::vector<std::shared_ptr<Ws>> list;
        for (const auto& element : *v) list.push_back(std::make_shared<Ws>(element));
        ws_ = std::move(list);
    }
}

Vad::Vad(const KeyedCoder& coder) { ws_ = coder.decodeModelListForKey<Ws>("ws"); }

void Vad::encodeWithCoder(KeyedCoder& coder) const {
    if (ws_) coder.encodeObject(*ws_, "ws");
}

nlohmann::ordered_json Vad::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (ws_) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& w : *ws_) list.push_back(w ? w->toDictionary() : nlohmann::ordered_json());
        out["ws"] = std::move(list);
    }
    return out;
}

}  // namespace mc

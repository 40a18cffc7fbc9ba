#include "speech/Result.h"

#include "common/ModelValues.h"
#include "speech/KeyedCoder.h"

namespace mc {

Result::Result(const nlohmann::json& dictionary) {
    using namespace model;
    if (const auto* v = present(dictionary, "bg")) bg_ = integerValue(*v).value_or(0);
    if (const auto* v = present(dictionary, "ed")) ed_ = integerValue(*v).value_or(0);
    if (const auto* v = present(dictionary, "ls")) ls_ = boolValue(*v).value_or(false);
    if (const auto* v = present(dictionary, "pgs"); v && v->is_string()) pgs_ = v->get<std::string>();
    if (const auto* v = present(dictionary, "rg"); v && v->is_array()) rg_ = *v;
    if (const auto* v = present(dictionary, "sn")) sn_ = integerValue(*v).value_or(0);
    if (const auto* v = member(dictionary, "ws"); v && v->is_array()) {
        std::vector<WsEntry> list;
        list.reserve(v->size());
        for (const auto& element : *v) list.emplace_back(std::make_shared<Ws>(element));
        ws_ = std::move(list);
    }
}

std::shared_ptr<Result> Result::modelWithJSON(const nlohmann::json& json) {
    using namespace model;
    if (!json.is_object()) return nullptr;
    auto out = std::make_shared<Result>();
    if (const auto* v = present(json, "bg")) out->bg_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "ed")) out->ed_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "ls")) out->ls_ = mappedInteger(*v).value_or(0) != 0;
    if (const auto* v = present(json, "pgs")) out->pgs_ = mappedText(*v);
    if (const auto* v = present(json, "rg"); v && v->is_array()) out->rg_ = *v;
    if (const auto* v = present(json, "sn")) out->sn_ = mappedInteger(*v).value_or(0);
    if (const auto* v = present(json, "ws"); v && v->is_array()) {
        std::vector<WsEntry> list;
        list.reserve(v->size());
        for (const auto& element : *v) list.emplace_back(element);
        out->ws_ = std::move(list);
    }
    return out;
}

std::vector<std::shared_ptr<Ws>> Result::words() const {
    std::vector<std::shared_ptr<Ws>> out;
    if (!ws_) return out;
    out.reserve(ws_->size());
    for (const auto& entry : *ws_) {
        if (const auto* model = std::get_if<std::shared_ptr<Ws>>(&entry))
            out.push_back(*model ? *model : std::make_shared<Ws>());
        else
            out.push_back(std::make_shared<Ws>(std::get<nlohmann::json>(entry)));
    }
    return out;
}

Result::Result(const KeyedCoder& coder) {
    bg_ = coder.decodeIntegerForKey("bg");
    ed_ = coder.decodeIntegerForKey("ed");
    ls_ = coder.decodeBoolForKey("ls");
    pgs_ = coder.decodeTextForKey("pgs");
    rg_ = coder.decodeListForKey("rg");
    sn_ = coder.decodeIntegerForKey("sn");
    if (const auto* v = coder.decodeObjectForKey("ws"); v && v->is_array()) {
        // Words encoded as models come back as models; dictionaries kept from the mapper stay
        // dictionaries.
        std::vector<WsEntry> list;
        list.reserve(v->size());
        for (const auto& element : *v) {
            if (KeyedCoder::isObject(element))
                list.emplace_back(KeyedCoder::object<Ws>(element));
            else
                list.emplace_back(KeyedCoder::plain(element));
        }
        ws_ = std::move(list);
    }
}

void Result::encodeWithCoder(KeyedCoder& coder) const {
    coder.encodeInteger(bg_, "bg");
    coder.encodeInteger(ed_, "ed");
    coder.encodeBool(ls_, "ls");
    if (pgs_) coder.encodeObject(*pgs_, "pgs");
    if (rg_) coder.encodeObject(*rg_, "rg");
    coder.encodeInteger(sn_, "sn");
    if (ws_) {
        KeyedCoder::Value list = KeyedCoder::Value::array();
        for (const auto& entry : *ws_) {
            if (const auto* model = std::get_if<std::shared_ptr<Ws>>(&entry))
                list.push_back(*model ? KeyedCoder::objectValue(**model) : KeyedCoder::Value());
            else
                list.push_back(KeyedCoder::plainValue(std::get<nlohmann::json>(entry)));
        }
        coder.encodeValue(std::move(list), "ws");
    }
}

nlohmann::ordered_json Result::toDictionary() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bg"] = bg_;
    out["ed"] = ed_;
    out["ls"] = ls_;
    if (pgs_) out["pgs"] = *pgs_;
    if (rg_) out["rg"] = model::ordered(*rg_);
    out["sn"] = sn_;
    if (ws_) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& entry : *ws_) {
            if (const auto* model = std::get_if<std::shared_ptr<Ws>>(&entry))
                list.push_back(*model ? (*model)->toDictionary() : nlohmann::ordered_json());
            else
                list.push_back(model::ordered(std::get<nlohmann::json>(entry)));
        }
        out["ws"] = std::move(list);
    }
    return out;
}

}  // namespace mc

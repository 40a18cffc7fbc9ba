// Outside input of the speech path: back-end replies (reply rules, credential reading) and
// dictation result frames (JSON mapper, dictionary constructors, word lists).

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "services/HttpManager.h"
#include "speech/TolvaneInfo.h"
#include "speech/iflyResponseData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mc;
    static const char* const types[] = {"application/json", "text/html; charset=iso-8859-1",
                                        "text/plain; charset=utf-16", "image/png"};
    const std::string type = size ? types[data[0] % 4] : types[0];
    HttpResponse response{size > 1 && data[1] % 2 ? 500 : 200, type, std::vector<uint8_t>(data, data + size)};
    HttpReply reply = HttpManager::readReply(response);
    (void)HttpManager::credentialsFromReply(reply.object);

    nlohmann::json frame = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (frame.is_discarded()) return 0;
    if (auto model = iflyResponseData::modelWithJSON(frame)) {
        if (model->data() && model->data()->result()) (void)model->data()->result()->words();
        (void)model->toDictionary().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    iflyResponseData built(frame);
    if (built.data() && built.data()->result()) (void)built.data()->result()->words();
    (void)built.copy()->toDictionary();
    (void)TolvaneInfo(frame).toDictionary();
    return 0;
}

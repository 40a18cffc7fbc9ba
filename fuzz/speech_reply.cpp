// Outside input of the speech path: back-end replies (reply rules, credential reading) and
// dictation result frames (JSON mapper, dictionary constructors, word lists).
//
// Input: byte 0 picks the reply's content type, byte 1 its status; the rest is the body, which
// is also read as one dictation result frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "services/HttpManager.h"
#include "speech/TolvaneInfo.h"
#include "speech/iflyResponseData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mc;
    static const char* const types[] = {"application/json", "text/html; charset=iso-8859-1",
                                        "text/plain; charset=utf-16", "image/png"};
    if (size < 2) return 0;
    const std::string type = types[data[0] % 4];
    const int status = data[1] % 2 ? 500 : 200;
    const uint8_t* body = data + 2;
    const size_t length = size - 2;

    HttpResponse response{status, type, std::vector<uint8_t>(body, body + length)};
    HttpReply reply = HttpManager::readReply(response);
    if (reply.error && reply.object) __builtin_trap();
    if (auto credentials = HttpManager::credentialsFromReply(reply.object)) {
        // Credentials come only from a JSON object accepted by the reply rules.
        if (reply.error || !reply.object || !reply.object->is_object()) __builtin_trap();
    }

    // Read as the speech client reads a dictation reply.
    nlohmann::json frame = parseJson(std::string_view(reinterpret_cast<const char*>(body), length));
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

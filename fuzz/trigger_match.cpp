// A recognised sentence of any bytes matched against the shipped trigger list; the answer is one
// of the list's addresses or none. The list must load: a target matching against an empty list
// would test nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/JsonTriggerParser.h"
#include "platform/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mc::JsonTriggerParser parser(mc::resourcePath(mc::JsonTriggerParser::kResourceName));
    if (parser.jsonArray().empty()) std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto url = parser.isRegexData(text);
    if (url) {
        bool listed = false;
        for (const auto& entry : parser.jsonArray())
            listed |= entry.is_object() && entry.value("url", std::string()) == *url;
        if (!listed) std::abort();
    }
    return 0;
}

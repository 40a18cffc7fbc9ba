// The trigger list file of any content, read from disk as the application reads it, then a
// sentence matched against it: reading never fails loudly, the list is the file's array (or
// empty, also when the file is nested too deep to be read), reading again gives the same list,
// and an answer is an address of the list.
//
// Input: the list file, then a NUL byte and the sentence (no NUL: the sentence is empty).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/JsonTriggerParser.h"
#include "platform/json_text.h"

namespace {

std::string listPath() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return (dir / ("mc-fuzz-trigger-list-" + std::to_string(getpid()) + ".json")).string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = listPath();
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* nul = size ? static_cast<const char*>(std::memchr(bytes, 0, size)) : nullptr;
    const size_t fileSize = nul ? static_cast<size_t>(nul - bytes) : size;
    const std::string sentence = nul ? std::string(nul + 1, bytes + size) : std::string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes, static_cast<std::streamsize>(fileSize));
        if (!out) std::abort();
    }

    mc::JsonTriggerParser parser(path);
    if (!parser.jsonArray().is_array()) std::abort();
    const nlohmann::json first = parser.jsonArray();
    const auto expected = mc::parseJson(std::string_view(bytes, fileSize));
    if (first != (expected.is_array() ? expected : nlohmann::json::array())) std::abort();
    parser.setDataFromJsonFile();
    if (parser.jsonArray() != first) std::abort();

    auto url = parser.isRegexData(sentence);
    if (url) {
        bool listed = false;
        for (const auto& entry : parser.jsonArray())
            listed |= entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
                      entry["url"].get<std::string>() == *url;
        if (!listed) std::abort();
    }
    std::remove(path.c_str());
    return 0;
}

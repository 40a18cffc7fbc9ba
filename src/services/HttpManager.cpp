/*
 * Builds HTTP requests, sends them through the platform's client and turns the replies into JSON
 * or an error. The public request operations only fill in an HttpRequest; perform sends it, and a
 * shared Flight record lets just the first of reply, deadline and cancel settle the outcome.
 * Replies other than downloads go through readReply, which checks type and status, decodes the
 * text and parses it. The client, the main loop and the settings come from the installed Services
 * at the time of the call, so Services must be installed before a request is made.
 */
#include "services/HttpManager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/ModelValues.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "services/TimeOperateTools.h"

namespace mc {

using nlohmann::json;

namespace {

// Compared with the output of mediaType, so entries must be lower case and without parameters. The
// HTML and plain text types are accepted as labels only: readReply still requires the body to
// parse as a JSON object or array.
const char* const kAcceptedTypes[] = {"application/json", "text/json", "text/javascript", "text/html",
                                      "text/plain"};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F can be in a plain char.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only. A text of nothing else returns early, since there is no first or
// last character to cut at.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(const std::string& contentType) {
    // Without a semicolon find gives npos and the whole value is kept. "Text/HTML; charset=GBK"
    // becomes "text/html".
    return lower(trim(contentType.substr(0, contentType.find(';'))));
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charsetOf(const std::string& contentType) {
    size_t pos = 0;
    // Each round starts behind a semicolon, so the media type itself is never taken for a
    // parameter. The first charset found wins: for application/json; Charset="GBK" the name
    // matches in lower case and the result is GBK, with its own case kept.
    while ((pos = contentType.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t end = contentType.find(';', pos);
        std::string param = trim(contentType.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        auto eq = param.find('=');
        if (eq != std::string::npos && lower(trim(param.substr(0, eq))) == "charset") {
            std::string value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// The body as UTF-16 in the named character set (UTF-8 when none is named or the name is
// unknown); nullopt when the bytes do not decode.
std::optional<icu::UnicodeString> decodeBody(const std::vector<uint8_t>& body, const std::string& charset) {
    const char* data = reinterpret_cast<const char*>(body.data());
    const auto size = static_cast<int32_t>(body.size());
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = nullptr;
    if (!charset.empty()) {
        converter = ucnv_open(charset.c_str(), &status);
        // A name ICU does not know is treated like no name at all: both take the UTF-8 branch
        // below.
        if (U_FAILURE(status)) converter = nullptr;
    }
    if (!converter) {
        // Checked first because fromUTF8 puts U+FFFD in place of bad bytes and reports nothing,
        // while callers need to learn that the body did not decode.
        if (!isValidUtf8(std::string_view(data, body.size()))) return std::nullopt;
        return icu::UnicodeString::fromUTF8(icu::StringPiece(data, size));
    }
    status = U_ZERO_ERROR;
    // ICU's default is to substitute bad bytes and carry on. With the stop callback they become a
    // failing status, which matches the strict UTF-8 branch.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    icu::UnicodeString text;
    if (size > 0) {
        // Room for two UTF-16 units per byte plus 16, so a body of 100 bytes gets 216 units and
        // the second pass below is rarely needed.
        std::vector<UChar> buffer(static_cast<size_t>(size) * 2 + 16);
        status = U_ZERO_ERROR;
        int32_t length = ucnv_toUChars(converter, buffer.data(), static_cast<int32_t>(buffer.size()), data, size, &status);
        // On overflow ICU still returns the full length needed, so one retry with that length plus
        // a terminator is enough. The status has to be reset first, because ICU calls do nothing
        // when they are given a failing one.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            buffer.resize(static_cast<size_t>(length) + 1);
            status = U_ZERO_ERROR;
            length = ucnv_toUChars(converter, buffer.data(), static_cast<int32_t>(buffer.size()), data, size, &status);
        }
        // The converter is owned by this function and has to be closed on this path as well as on
        // the normal one.
        if (U_FAILURE(status)) {
            ucnv_close(converter);
            return std::nullopt;
        }
        text = icu::UnicodeString(buffer.data(), length);
    }
    ucnv_close(converter);
    return text;
}

// The text without its control (Cc) and format (Cf) characters, as UTF-8.
std::string withoutControls(const icu::UnicodeString& text) {
    icu::UnicodeString kept;
    // Steps by code point, not by unit, so a surrogate pair is classified and kept as a whole. A
    // byte order mark (U+FEFF) is a format character and goes too, as do tabs and line breaks,
    // which JSON needs only as spacing between tokens.
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        int8_t type = u_charType(c);
        if (type != U_CONTROL_CHAR && type != U_FORMAT_CHAR) kept.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// Texts are returned as they are because dump would put them in quotes. Booleans become 1 and 0;
// numbers keep their JSON form, such as 2.5.
std::string scalarText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return value.dump();
}

// (name, value) pairs of the parameters, sorted by key; nested objects as key[sub], arrays as
// key[]; a null value is a pair without a value.
void flatten(const std::string& name, const json& value, std::vector<std::pair<std::string, std::optional<std::string>>>& out) {
    // Each level adds its own bracket to the name: {"a":{"b":[1,2]},"c":null} gives a[b][] with 1,
    // a[b][] with 2, and c without a value. An empty object or array adds no pair.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)  // nlohmann::json keeps keys sorted
            flatten(name.empty() ? it.key() : name + "[" + it.key() + "]", it.value(), out);
    } else if (value.is_array()) {
        for (const auto& element : value) flatten(name + "[]", element, out);
    } else if (value.is_null()) {
        out.emplace_back(name, std::nullopt);
    } else {
        out.emplace_back(name, scalarText(value));
    }
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// With the default handler dump throws on bytes that are not UTF-8; replacing them lets the
// request go out.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An address that already has a query is extended with an ampersand. Parameters that give no pairs
// leave it unchanged, without a trailing question mark.
std::string withQuery(const std::string& url, const json& parameters) {
    std::string query = HttpManager::queryString(parameters);
    if (query.empty()) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// Callers append the path directly and no slash is added between, so the setting or the path has
// to bring it.
std::string backEndRoot() { return Services::installed().settings().string("backend_root_url"); }

// Copies what the handlers may need from both sides. A result without a response leaves the status
// at 0 and the content type empty.
HttpOperation operationFor(const HttpRequest& request, const HttpResult& result) {
    HttpOperation op;
    op.method = request.method;
    op.url = request.url;
    if (result.response) {
        op.status = result.response->status;
        op.contentType = result.response->contentType;
    }
    return op;
}

// Rules sends the body through readReply. Download judges the status alone, because the body
// belongs in the file and is not there to be parsed.
enum class ReplyMode { Rules, Download };

// What a log line may name of a request: its method and its address without the query.
std::string described(const HttpRequest& request) {
    return request.method + " " + request.url.substr(0, request.url.find_first_of("?#"));
}

// The kinds under default add the status only when there is one, as in "unacceptable content type:
// image/png (status 200)". A Status error is worded from its code alone, since its message says
// the same.
std::string reasonOf(const HttpError& error) {
    switch (error.kind) {
    case HttpError::Kind::Status:
        return "HTTP status " + std::to_string(error.code);
    case HttpError::Kind::Timeout:
        return "timed out: " + error.message;
    case HttpError::Kind::Tls:
        return "TLS error: " + error.message;
    case HttpError::Kind::Transport:
        return "transport error: " + error.message;
    default:
        return error.message + (error.code ? " (status " + std::to_string(error.code) + ")" : std::string());
    }
}

// One request in flight as the wrapper sees it: its outcome is handed on once, or not at all
// once the caller cancelled it.
struct Flight {
    bool over = false;                              // a handler was called, or the caller cancelled
    std::shared_ptr<HttpCancellation> client;       // the handle the HTTP client stops the request by
    std::shared_ptr<Timer> deadline;
    // Callers test over first and run this before calling a handler. A handler that cancels its
    // own request then finds the flight finished, and the timer can no longer fire for it.
    void end() {
        over = true;
        if (deadline) deadline->cancel();
        deadline.reset();
    }
};

// Sends one request and hands its outcome to exactly one of the handlers, on the main thread.
// With a deadline (seconds), a request still without its outcome then is stopped and fails with
// a Timeout error. The returned handle cancels it: no handler is called after that.
std::shared_ptr<HttpCancellation> perform(HttpRequest request, ReplyMode mode, HttpSuccess success,
                                          HttpFailure failure, HttpProgress progress = {},
                                          std::optional<double> deadline = std::nullopt,
                                          log::Level failureLevel = log::Level::Warning) {
    auto& services = Services::installed();
    HttpClient* client = services.platform().http;
    auto flight = std::make_shared<Flight>();
    auto handle = std::make_shared<HttpCancellation>();
    std::weak_ptr<Flight> weakFlight = flight;
    // The flight is ended before the client is told to stop, so a result the client still delivers
    // during or after cancel finds over set and is dropped.
    handle->setOnCancel([flight] {
        if (flight->over) return;
        flight->end();
        if (flight->client) flight->client->cancel();
    });
    const std::string what = described(request);
    // Wraps the caller's handler so that each way of failing below writes its log line once, even
    // when the caller passed no handler. The description is taken beforehand because the request
    // is later moved into the client.
    failure = [what, failureLevel, failure = std::move(failure)](const HttpOperation& op, const HttpError& error) {
        log::write(failureLevel, "back-end request " + what + " failed: " + reasonOf(error));
        if (failure) failure(op, error);
    };
    if (!client) {
        HttpOperation op{request.method, request.url, 0, {}};
        HttpError error{HttpError::Kind::Unavailable, 0, "no HTTP client"};
        // Posted to the main loop instead of called here, so the caller already holds the handle
        // when the failure arrives and can still cancel it.
        services.mainLoop().post([flight, op, error, failure] {
            if (flight->over) return;
            flight->end();
            failure(op, error);
        });
        return handle;
    }
    // The client gets a handle of its own. The caller's handle has to mark the flight as over
    // first, which cancelling the client directly would skip.
    flight->client = std::make_shared<HttpCancellation>();
    request.cancellation = flight->client;
    if (deadline) {
        HttpOperation op{request.method, request.url, 0, {}};
        const double seconds = *deadline;
        // The callback holds the flight weakly because the flight holds the timer; a strong
        // pointer here could keep both alive through each other.
        flight->deadline = services.mainLoop().schedule(seconds, false, [weakFlight, op, seconds, failure] {
            auto flight = weakFlight.lock();
            if (!flight || flight->over) return;
            // Same order as in a cancel: end the flight, then stop the client, so that a late
            // reply cannot call a second handler after the timeout.
            flight->end();
            if (flight->client) flight->client->cancel();
            char text[64];
            std::snprintf(text, sizeof text, "no reply within %.1f s", seconds);
            failure(op, HttpError{HttpError::Kind::Timeout, 0, text});
        });
    }
    HttpClient::Progress onProgress;
    if (progress)
        onProgress = [progress](int64_t received, int64_t expected) {
            // 50 of 200 bytes give 0.25. An expected size of 0 or less means the length is
            // unknown, and the test also keeps the division from dividing by zero.
            progress(expected > 0 ? static_cast<float>(static_cast<double>(received) / static_cast<double>(expected))
                                  : 0.0f);
        };
    // A copy for the completion, which needs the method, the address and the download path after
    // the request itself has been moved into the client.
    auto shared = std::make_shared<HttpRequest>(request);
    if (onProgress)
        onProgress = [flight, onProgress = std::move(onProgress)](int64_t received, int64_t expected) {
            // Progress that arrives after a cancel, the deadline or the final outcome is dropped,
            // so the caller's progress function does not run for a finished request.
            if (!flight->over) onProgress(received, expected);
        };
    client->send(std::move(request), std::move(onProgress),
                 [flight, shared, mode, success = std::move(success), failure = std::move(failure)](HttpResult result) {
                     // Cancelled or past its deadline: the outcome was handed on, or is not wanted.
                     if (flight->over) return;
                     flight->end();
                     HttpOperation op = operationFor(*shared, result);
                     // Has to come before the code below, which reads result.response without a
                     // test and so relies on a result without an error having one.
                     if (result.error) {
                         if (failure) failure(op, *result.error);
                         return;
                     }
                     if (mode == ReplyMode::Download) {
                         int status = result.response->status;
                         if (status < 200 || status > 299) {
                             if (failure)
                                 failure(op, HttpError{HttpError::Kind::Status, status,
                                                       "status " + std::to_string(status)});
                         } else if (success) {
                             success(op, json(shared->downloadPath.value_or("")));
                         }
                         return;
                     }
                     // A reply may hold neither an object nor an error, for example with an empty
                     // body. That counts as success, so success handlers have to expect no object.
                     HttpReply reply = HttpManager::readReply(*result.response);
                     if (reply.error) {
                         if (failure) failure(op, *reply.error);
                     } else if (success) {
                         success(op, reply.object);
                     }
                 });
    return handle;
}

HttpRequest jsonPost(const std::string& url, const json& parameters) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.contentType = "application/json";
    request.body = bytesOf(dumpJson(parameters));
    return request;
}

// How many UTF-16 units the UTF-8 sequence starting with this byte stands for.
int utf16Units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

}  // namespace

HttpReply HttpManager::readReply(const HttpResponse& response) {
    HttpReply reply;
    const std::string type = mediaType(response.contentType);
    bool accepted = std::any_of(std::begin(kAcceptedTypes), std::end(kAcceptedTypes),
                                [&](const char* t) { return type == t; });
    // The type is tested before the status, so an image/png body with status 500 is reported as a
    // content type error that carries the 500. An empty body has nothing to misread and passes
    // with any type or none.
    if (!accepted && !response.body.empty()) {
        reply.error = HttpError{HttpError::Kind::ContentType, response.status,
                                "unacceptable content type: " + (type.empty() ? std::string("none") : type)};
        return reply;
    }
    if (response.status < 200 || response.status > 299) {
        reply.error = HttpError{HttpError::Kind::Status, response.status, "status " + std::to_string(response.status)};
        return reply;
    }
    auto text = decodeBody(response.body, charsetOf(response.contentType));
    // Bytes that do not decode and a body of exactly one space are treated as no reply, not as an
    // error. The same goes for text that is empty once its control characters are removed.
    if (!text || *text == icu::UnicodeString(u" ")) return reply;
    std::string cleaned = withoutControls(*text);
    if (cleaned.empty()) return reply;
    json parsed = parseJson(cleaned);
    // Bare values are refused although they are valid JSON: a body of 5 or null ends as a Parse
    // error.
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        reply.error = HttpError{HttpError::Kind::Parse, response.status, "reply is not a JSON object or array"};
        return reply;
    }
    reply.object = std::move(parsed);
    return reply;
}

std::optional<SpeechCredentials> HttpManager::credentialsFromReply(const std::optional<json>& reply, std::string* why) {
    // Each step below ends through this helper, so the first part that cannot be read is the one
    // named. The reasons are fixed wording and do not quote the reply; why is left untouched on
    // success.
    auto none = [why](std::string reason) -> std::optional<SpeechCredentials> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (!reply) return none("the reply is empty or not readable text");
    if (!reply->is_object()) return none("the reply is not a JSON object");
    // A number or a text read as an integer, as the result models read them: fractions dropped,
    // values beyond 64 bits saturated, a text giving the integer it starts with. Other kinds: 0.
    int64_t code = 0;
    auto codeIt = reply->find("code");
    if (codeIt != reply->end() && (codeIt->is_number() || codeIt->is_string()))
        code = model::integerValue(*codeIt).value_or(0);
    if (code == 0) return none("its code is missing or 0");
    auto dataIt = reply->find("data");
    if (dataIt == reply->end() || !dataIt->is_object()) return none("its data is not an object");
    auto innerIt = dataIt->find("data");
    if (innerIt == dataIt->end() || !innerIt->is_string()) return none("its data.data is not a text");
    const std::string& text = innerIt->get_ref<const std::string&>();
    // Skip 32 characters (UTF-16 units, as the back end counts them).
    size_t pos = 0;
    int units = 0;
    // Counts UTF-16 units while stepping over UTF-8 bytes, so characters are never split. 32 ASCII
    // characters move pos by 32 bytes, while 16 four-byte characters count two units each and move
    // it by 64. The min keeps pos inside the text when the last sequence is cut short, which the
    // substr below needs.
    while (pos < text.size() && units < 32) {
        unsigned char lead = static_cast<unsigned char>(text[pos]);
        units += utf16Units(lead);
        size_t step = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        pos = std::min(text.size(), pos + step);
    }
    // A text of exactly 32 units passes and leaves an empty rest to decode. The count can also end
    // at 33, when a two-unit character begins at unit 31.
    if (units < 32) return none("its data.data is shorter than 32 characters");
    auto decoded = DataOperateTools::base64decode(std::string_view(text).substr(pos));
    if (!decoded) return none("its data.data is not Base64 after its first 32 characters");
    json config = parseJson(*decoded);
    if (config.is_discarded() || !config.is_object()) return none("its configuration is not a JSON object");
    auto valueIt = config.find("value");
    if (valueIt == config.end() || !valueIt->is_object()) return none("its configuration has no value object");
    const json& value = *valueIt;
    // All three are checked before any is read, because operator[] on a const JSON object requires
    // the key to exist.
    for (const char* key : {"appId", "apiSecret", "apiKey"}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string())
            return none(std::string("its configuration's value.") + key + " is not a text");
    }
    return SpeechCredentials{value["appId"].get<std::string>(), value["apiSecret"].get<std::string>(),
                             value["apiKey"].get<std::string>()};
}

// The application id is placed between two copies of the time: time 100 and id app give 100app100
// as the text to encode. The time must be the one sent in the timeStamp field.
std::string HttpManager::signFor(const std::string& timeStamp, const std::string& appId) {
    return DataOperateTools::base64encode(timeStamp + appId + timeStamp);
}

std::string HttpManager::queryString(const json& parameters) {
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
    // Anything but an object gives an empty string, which withQuery takes as no query.
    if (parameters.is_object()) flatten("", parameters, pairs);
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += HttpManager::percentEncode(name);
        // A null value writes the bare name, while an empty text writes the name with an equals
        // sign. {"a":{"b":1},"c":null} becomes a%5Bb%5D=1&c, with the brackets encoded as part of
        // the name.
        if (value) out += "=" + HttpManager::percentEncode(*value);
    }
    return out;
}

std::shared_ptr<HttpCancellation> HttpManager::postSignUrl(const std::string& path, const json& parameters,
                                                           HttpSuccess success, HttpFailure failure,
                                                           log::Level failureLevel) {
    const std::string appId = Services::installed().settings().string("backend_app_id");
    // The time stamp and its sign are taken when the request goes out: one that waited for a
    // connection still carries the time it was sent, as the back end expects.
    auto stamp = [appId] {
        // The time is read once and used for both fields, so the sign and the time stamp cannot
        // differ by a tick. The id is captured by value because this function may run after
        // postSignUrl has returned.
        const std::string ts = TimeOperateTools::getCurrentTimeUnix();
        return std::vector<HttpHeader>{{"timeStamp", ts}, {"sign", signFor(ts, appId)}};
    };
    HttpRequest request = jsonPost(backEndRoot() + path, parameters);
    request.headers = stamp();
    // The stamp holds timeStamp and sign; inserting at index 1 gives the order timeStamp, appId,
    // sign.
    request.headers.insert(request.headers.begin() + 1, HttpHeader{"appId", appId});
    // Hands over the function itself, so both time-dependent fields can be taken anew at sending.
    // The id does not depend on the time and is left out of it.
    request.freshHeaders = stamp;
    // It fetches and changes nothing: it reuses the connection the previous one left open (no
    // TCP and TLS handshake before a dictation) and is safe to send again.
    request.idempotent = true;
    return perform(std::move(request), ReplyMode::Rules, std::move(success), std::move(failure), {},
                   kSignedRequestDeadline, failureLevel);
}

void HttpManager::postUrl(const std::string& path, const json& parameters, HttpSuccess success, HttpFailure failure) {
    // The returned handle is dropped and no deadline is passed, so the caller cannot cancel this
    // request and only the client can time it out. The same holds for the requests below.
    perform(jsonPost(backEndRoot() + path, parameters), ReplyMode::Rules, std::move(success), std::move(failure));
}

void HttpManager::postUrl(const std::string& path, const json& parameters, const std::vector<Bytes>& imageArray,
                          HttpSuccess success, HttpFailure failure) {
    HttpRequest request;
    request.method = "POST";
    request.url = backEndRoot() + path;
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
    if (parameters.is_object()) flatten("", parameters, pairs);
    std::vector<HttpFormPart> parts;
    // Names are built as for a query string but are not percent-encoded, since each part carries
    // its bytes as they are. A null value becomes a part with an empty body.
    for (const auto& [name, value] : pairs) parts.push_back({name, std::nullopt, {}, bytesOf(value.value_or("")), {}});
    (void)imageArray.size();  // the images are counted; no part is added for them
    request.multipart = std::move(parts);
    perform(std::move(request), ReplyMode::Rules, std::move(success), std::move(failure));
}

void HttpManager::getUrl(const std::string& path, const json& parameters, HttpSuccess success, HttpFailure failure) {
    getNoHostUrl(backEndRoot() + path, parameters, std::move(success), std::move(failure));
}

void HttpManager::getNoHostUrl(const std::string& url, const json& parameters, HttpSuccess success,
                               HttpFailure failure) {
    HttpRequest request;
    request.method = "GET";
    request.url = withQuery(url, parameters);
    perform(std::move(request), ReplyMode::Rules, std::move(success), std::move(failure));
}

void HttpManager::postUrl(const std::string& url, const HttpFormat& format, HttpSuccess success, HttpFailure failure) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    std::vector<HttpFormPart> parts;
    for (const auto& [key, value] : format) {
        // The type is tested before the key, so bytes under the key "file" still become an image
        // part. A text under another key and a URL value match neither branch.
        if (const auto* bytes = std::get_if<Bytes>(&value)) {
            parts.push_back({key, key, "image/png", *bytes, {}});
        } else if (const auto* path = std::get_if<std::string>(&value); path && key == "file") {
            // With an error code argument the check returns false for a missing or unreachable
            // path instead of throwing. The request is still sent, without that part.
            std::error_code ec;
            if (std::filesystem::is_regular_file(*path, ec))  // a file that cannot be read adds no part
                parts.push_back({"file", std::string("file"), "application/octet-stream", {}, *path});
        }
    }
    request.multipart = std::move(parts);
    perform(std::move(request), ReplyMode::Rules, std::move(success), std::move(failure));
}

void HttpManager::downloadFileWithOption(const json& option, const std::string& withInferface,
                                         const std::string& savedPath, HttpSuccess downloadSuccess,
                                         HttpFailure downloadFailure, HttpProgress progress) {
    HttpRequest request;
    request.method = "POST";
    request.url = withInferface;
    request.contentType = "application/x-www-form-urlencoded";
    request.body = bytesOf(queryString(option));
    // The path goes together with Download mode below: it is also what the success handler gets
    // back, and the JSON rules would look for a body in the reply.
    request.downloadPath = savedPath;
    perform(std::move(request), ReplyMode::Download, std::move(downloadSuccess), std::move(downloadFailure),
            std::move(progress));
}

void HttpManager::getWeatherUrl(const std::string& url, const json& parameters, HttpSuccess success,
                                HttpFailure failure) {
    const auto& settings = Services::installed().settings();
    HttpRequest request;
    request.method = "GET";
    request.url = withQuery(url, parameters);
    // Both values are read from the settings for each request. The reply goes through the same
    // rules as a back-end reply.
    request.headers = {{"Authorization", "APPCODE " + settings.string("weather_app_code")},
                       {"X-Ca-Key", settings.string("weather_app_key")}};
    perform(std::move(request), ReplyMode::Rules, std::move(success), std::move(failure));
}

bool HttpManager::haveNetwork() { return DataOperateTools::haveNetwork(); }

std::string HttpManager::percentEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, not characters, and the unsigned type keeps c >> 4 between 0 and 15 as an
    // index into hex. The two bytes C3 A9 of é become %C3%A9, and a space becomes %20, not a plus
    // sign.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace mc

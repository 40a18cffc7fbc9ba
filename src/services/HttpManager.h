#pragma once
// The client of the maker's back end: the signed credential request and the other request
// operations, each with its own request, and the reply rules every JSON reply goes through.
// Class operations only; no state is kept between requests.
//
// Operations are called on the main thread. Each request completes by calling exactly one of
// its two handlers, once, on the main thread, unless it is cancelled first (then neither is
// called); several requests may be in flight and complete in the order their replies arrive.
// A request that fails leaves one warning in the log with its path and its HTTP status or
// transport error (never its header fields, its body or its reply).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DataOperateTools.h"
#include "platform/http_client.h"
#include "platform/log.h"

namespace mc {

// What a handler learns about the request it answers.
struct HttpOperation {
    std::string method;
    std::string url;
    int status = 0;  // 0 when no reply arrived
    std::string contentType;
};

using HttpSuccess = std::function<void(const HttpOperation& operation, const std::optional<nlohmann::json>& reply)>;
using HttpFailure = std::function<void(const HttpOperation& operation, const HttpError& error)>;
using HttpProgress = std::function<void(float fraction)>;

// A value of a multipart dictionary (postUrl with a format): bytes, a text, or a URL.
struct HttpUrlValue {
    std::string url;
};
using HttpFormValue = std::variant<Bytes, std::string, HttpUrlValue>;
using HttpFormat = std::vector<std::pair<std::string, HttpFormValue>>;

// The three credentials of the speech service that the back end hands out.
struct SpeechCredentials {
    std::string appId;
    std::string apiSecret;
    std::string apiKey;
};

// What the reply rules make of a reply: an object (JSON object or array), nothing, or an error.
struct HttpReply {
    std::optional<nlohmann::json> object;
    std::optional<HttpError> error;
};

class HttpManager {
public:
    // The deadline of a signed request, for the whole exchange: connecting, sending and reading
    // the reply. A request still without its reply then fails with a Timeout error.
    static constexpr double kSignedRequestDeadline = 5.0;

    // POST of the parameters as JSON to the back-end root + path, with the header fields
    // timeStamp, appId and sign, taken when the request goes out (not when it is made).
    // Fails at kSignedRequestDeadline. The handle cancels the request: neither handler is
    // called after cancel(). A failure writes one line with the path and the reason: a warning,
    // or a debug line when `failureLevel` says so (a caller that says why in its own warning).
    static std::shared_ptr<HttpCancellation> postSignUrl(const std::string& path, const nlohmann::json& parameters,
                                                         HttpSuccess success, HttpFailure failure,
                                                         log::Level failureLevel = log::Level::Warning);
    // POST of the parameters as JSON to root + path.
    static void postUrl(const std::string& path, const nlohmann::json& parameters, HttpSuccess success,
                        HttpFailure failure);
    // POST of multipart form data (the parameters as form fields) to root + path; the images
    // are counted and nothing is added for them.
    static void postUrl(const std::string& path, const nlohmann::json& parameters,
                        const std::vector<Bytes>& imageArray, HttpSuccess success, HttpFailure failure);
    // GET of root + path with the parameters in the query string.
    static void getUrl(const std::string& path, const nlohmann::json& parameters, HttpSuccess success,
                       HttpFailure failure);
    // GET of the full address with the parameters in the query string.
    static void getNoHostUrl(const std::string& url, const nlohmann::json& parameters, HttpSuccess success,
                             HttpFailure failure);
    // POST of multipart form data built from `format`, entry by entry in order, to the full
    // address: bytes become an "image/png" file part named by the key; a text under "file" is
    // the path of a file streamed as the part "file"; other entries add nothing.
    static void postUrl(const std::string& url, const HttpFormat& format, HttpSuccess success, HttpFailure failure);
    // POST of the form-encoded option to the address; the reply body replaces the file at
    // savedPath. Any content type; a status outside 200 to 299 fails. Progress gets the
    // fraction received (0 while the length is unknown). Success gets the saved path as the
    // reply object.
    static void downloadFileWithOption(const nlohmann::json& option, const std::string& withInferface,
                                       const std::string& savedPath, HttpSuccess downloadSuccess,
                                       HttpFailure downloadFailure, HttpProgress progress);
    // GET of the full address with the weather gateway's AppCode and key as header fields.
    static void getWeatherUrl(const std::string& url, const nlohmann::json& parameters, HttpSuccess success,
                              HttpFailure failure);
    // True when the network is reachable now.
    static bool haveNetwork();

    // The reply rules, applied to one reply.
    static HttpReply readReply(const HttpResponse& response);
    // The credentials in a reply of "appapi/system/getAppConfig", or none; then `why`, when
    // given, says which part of the reply could not be read (never what the reply holds).
    static std::optional<SpeechCredentials> credentialsFromReply(const std::optional<nlohmann::json>& reply,
                                                                 std::string* why = nullptr);
    // The sign header field for a Unix time text and the back-end application id.
    static std::string signFor(const std::string& timeStamp, const std::string& appId);
    // Parameters form-encoded (key=value pairs sorted by key, nested objects as key[sub],
    // arrays as key[]), for a query string or a form body.
    static std::string queryString(const nlohmann::json& parameters);
    // Percent-encoding of every byte but the unreserved characters of RFC 3986.
    static std::string percentEncode(const std::string& text);
};

}  // namespace mc

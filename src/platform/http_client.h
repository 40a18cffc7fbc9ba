#pragma once
// The HTTP client seam: one request in, one outcome out, on the main thread.
//
// The client validates the server's certificate chain and host name on every https request
// (nothing is pinned), applies its I/O timeout, and never follows a redirect from https to
// http. It reads no reply rules of its own: whatever status and content type came back is
// handed to the caller, who decides. Real: src/platform/linux/soup_http_client.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mc {

struct HttpHeader {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body. A part without a file name is a plain form field
// whose value is `data`; a part with one is a file part whose contents are `data`, or the
// file at `filePath` when that is set (read when the request is sent; a file that cannot be
// read, or that changes while it is read, fails the request with a File error).
struct HttpFormPart {
    std::string name;
    std::optional<std::string> fileName;
    std::string contentType;
    std::vector<uint8_t> data;
    std::optional<std::string> filePath;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // the full address, query included
    std::vector<HttpHeader> headers;
    // The body and its Content-Type; ignored when `multipart` is set (the client then writes
    // the boundary and the Content-Type itself).
    std::optional<std::string> contentType;
    std::vector<uint8_t> body;
    std::optional<std::vector<HttpFormPart>> multipart;
    // When set, a reply with a 2xx status streams its body into this file (replacing it only
    // once the whole body arrived); the response then carries no body.
    std::optional<std::string> downloadPath;
};

struct HttpResponse {
    int status = 0;
    std::string contentType;  // the Content-Type header as received, empty when absent
    std::vector<uint8_t> body;
};

struct HttpError {
    enum class Kind {
        Transport,    // connection refused, reset, name resolution, ...
        Tls,          // certificate chain or host name failed validation, handshake failed
        Timeout,
        InvalidUrl,
        File,         // a local file could not be read or written
        Redirect,     // a redirect the client refuses (https to http)
        Status,       // a status outside 200 to 299 (set by callers that apply reply rules)
        ContentType,  // an unaccepted content type (set by callers)
        Parse,        // a reply body that does not parse (set by callers)
        Unavailable,  // no client in this process
    };
    Kind kind = Kind::Transport;
    int code = 0;
    std::string message;
};

// Exactly one of the two is set.
struct HttpResult {
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
};

class HttpClient {
public:
    using Progress = std::function<void(int64_t received, int64_t expected)>;  // expected -1: unknown
    using Completion = std::function<void(HttpResult)>;

    virtual ~HttpClient() = default;

    // Starts the request and returns at once (main thread). `done` is called exactly once, on
    // the main thread, never from inside send(). `progress` (may be empty) is called on the main
    // thread while a download's body arrives.
    virtual void send(HttpRequest request, Progress progress, Completion done) = 0;
};

}  // namespace mc

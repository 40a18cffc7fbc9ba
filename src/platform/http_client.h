#pragma once
// The HTTP client seam: one request in, one outcome out, on the main thread.
//
// The client validates the server's certificate chain and host name on every https request
// (nothing is pinned), applies its I/O timeout, and never follows a redirect from https to
// http. It reads no reply rules of its own: whatever status and content type came back is
// handed to the caller, who decides. A request never waits for another one to the same host
// (each may have a connection of its own). Real: src/platform/linux/soup_http_client.h.

#include <cstdint>
#include <functional>
#include <memory>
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

// The cancel handle of one request, made by the caller and handed over with the request.
// cancel() (main thread) ends the request: the client stops it, frees its connection, and
// never calls its completion or progress. Cancelling a request that has completed, or one
// that was cancelled, does nothing.
class HttpCancellation {
public:
    void cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        if (auto action = std::move(onCancel_)) action();
    }
    bool cancelled() const { return cancelled_; }
    // The client's way to stop the request (called at once when it is cancelled already).
    void setOnCancel(std::function<void()> action) {
        if (cancelled_) {
            if (action) action();
            return;
        }
        onCancel_ = std::move(action);
    }

private:
    bool cancelled_ = false;
    std::function<void()> onCancel_;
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
    // Header fields that must be fresh when the request goes out (a time stamp and what signs
    // it): called on the main thread just before the request is sent (again before each
    // resend, as after a redirect); the fields it returns replace those of the same name.
    std::function<std::vector<HttpHeader>()> freshHeaders;
    // When set, cancel() on it ends the request without a completion.
    std::shared_ptr<HttpCancellation> cancellation;
    // The request only reads (whatever its method): it may go over a connection an earlier
    // request to the host left open, and be sent again when that connection turns out closed.
    // A request that is not marked so and whose method may change something (POST) gets a
    // connection of its own.
    bool idempotent = false;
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
    // the main thread, never from inside send(), unless the request is cancelled first: then it
    // is never called. `progress` (may be empty) is called on the main thread while a
    // download's body arrives.
    virtual void send(HttpRequest request, Progress progress, Completion done) = 0;
};

}  // namespace mc

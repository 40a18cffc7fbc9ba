#pragma once
// The HTTP client on libsoup 3, on the GLib main context of the thread that makes it (which
// must be the main thread). Certificate chain and host name are validated by GnuTLS against
// the system's CA store, or against the PEM bundle at `caFile` when one is given (an absolute
// path; a bundle that cannot be loaded makes every https request fail). Redirects are followed
// except from https to http. `timeoutSeconds` is the I/O timeout of each request (a peer that
// sends a byte now and then never trips it: callers that need a deadline for the whole exchange
// cancel the request at it). A host gets up to 16 connections, so a request never waits behind
// others that a peer holds; a request marked idempotent goes over a connection left idle when
// there is one, and idle connections close after kIdleSeconds. A request's fresh header fields are set on libsoup's `starting`
// signal, just before it goes out; its cancel handle cancels the request's GCancellable.
// A request that ends without a reply leaves a debug line with its host and the reason (the
// caller reports the failure); a CA bundle that does not load leaves a warning.
//
// Every request carries the client's default header fields: User-Agent (`userAgent`, or when
// that is empty defaultUserAgent()) and Accept-Language, made from the user's languages
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) when the client is made.

#include <memory>
#include <mutex>
#include <string>

#include "platform/http_client.h"

typedef struct _GTlsDatabase GTlsDatabase;
typedef struct _SoupSession SoupSession;

namespace mc {

class SoupHttpClient final : public HttpClient {
public:
    explicit SoupHttpClient(const std::string& caFile = {}, const std::string& userAgent = {},
                            unsigned timeoutSeconds = 60);
    ~SoupHttpClient() override;
    SoupHttpClient(const SoupHttpClient&) = delete;
    SoupHttpClient& operator=(const SoupHttpClient&) = delete;

    void send(HttpRequest request, Progress progress, Completion done) override;

    // Seconds an idle connection is kept for the next request to its host before it is closed:
    // long enough for the next sentence of a user who dictates in bursts.
    static constexpr unsigned kIdleSeconds = 30;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// "<application>/<version> (<system>; <kernel> <release> <machine>)", the system being the
// PRETTY_NAME of os-release: "mousecompanion/0.1.0 (Debian GNU/Linux 12 (bookworm); Linux
// 6.1.0-18-amd64 x86_64)".
std::string defaultUserAgent();

// The TLS database for a CA bundle path: null and `error` set when the path is not absolute or
// the file does not load; null and `error` empty for an empty path (the system's store).
// The caller owns the returned reference.
GTlsDatabase* loadTlsDatabase(const std::string& caFile, std::string& error);

// A CA bundle read when the first request needs it: loading one brings the TLS library into
// the process (a few MiB), which a client that is made at start and asked nothing by an idle
// application need not carry. A path that is not absolute, or a file that cannot be read, is
// found (and said) when the client is made; a file that does not parse, at the first use.
class DeferredTlsDatabase {
public:
    explicit DeferredTlsDatabase(std::string caFile);
    // Sets the bundle on the session once (the first call); "" or why every request fails.
    const std::string& applyTo(SoupSession* session);

private:
    std::string caFile_;
    std::mutex mutex_;  // requests may be sent from any thread
    std::string error_;
    bool applied_ = false;
};

}  // namespace mc

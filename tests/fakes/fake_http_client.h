#pragma once
// An HTTP client that records every request and completes it when the test says so. A request
// goes out at once (its fresh header fields are taken in send()) unless the test says it went
// out later (start()); a cancelled request is never completed.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace mc::test {

class FakeHttpClient final : public HttpClient {
public:
    struct Call {
        HttpRequest request;
        Progress progress;
        Completion done;
    };
    std::vector<Call> calls;

    void send(HttpRequest request, Progress progress, Completion done) override {
        calls.push_back({std::move(request), std::move(progress), std::move(done)});
        start(calls.size() - 1);
    }

    // Request `index` goes out now (again): its fresh header fields are taken anew.
    void start(size_t index) {
        HttpRequest& request = calls.at(index).request;
        if (!request.freshHeaders) return;
        for (auto& fresh : request.freshHeaders()) {
            auto it = std::find_if(request.headers.begin(), request.headers.end(),
                                   [&](const HttpHeader& h) { return h.name == fresh.name; });
            if (it != request.headers.end())
                it->value = fresh.value;
            else
                request.headers.push_back(fresh);
        }
    }
    // Whether request `index` was cancelled by its caller.
    bool cancelled(size_t index) const {
        const auto& cancellation = calls.at(index).request.cancellation;
        return cancellation && cancellation->cancelled();
    }
    // Requests neither completed nor cancelled.
    size_t inFlight() const {
        size_t n = 0;
        for (size_t i = 0; i < calls.size(); ++i) n += calls[i].done && !cancelled(i);
        return n;
    }

    // Completes request `index` with a reply (main thread, as the real client would).
    void reply(size_t index, int status, const std::string& contentType, const std::string& body) {
        HttpResult result;
        result.response = HttpResponse{status, contentType, std::vector<uint8_t>(body.begin(), body.end())};
        complete(index, std::move(result));
    }
    void fail(size_t index, HttpError error) {
        HttpResult result;
        result.error = std::move(error);
        complete(index, std::move(result));
    }
    void complete(size_t index, HttpResult result) {
        auto done = std::move(calls.at(index).done);
        calls.at(index).done = nullptr;
        if (done && !cancelled(index)) done(std::move(result));
    }
    // The value of a request header field, empty when absent.
    static std::string header(const HttpRequest& request, const std::string& name) {
        for (const auto& h : request.headers)
            if (h.name == name) return h.value;
        return {};
    }
    static std::string body(const HttpRequest& request) { return {request.body.begin(), request.body.end()}; }
};

}  // namespace mc::test

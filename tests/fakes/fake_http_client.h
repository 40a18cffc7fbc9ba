#pragma once
// An HTTP client that records every request and completes it when the test says so.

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
        if (done) done(std::move(result));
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
